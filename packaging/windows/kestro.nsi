; The Windows installer of Kestro: the programs, LICENSE and README.txt for all users of the
; computer into Program Files\Kestro, a Start-menu entry, an entry in "Apps & features", and an
; uninstaller that removes exactly what the installer put there (files the user added to the
; folder stay, and so does the folder then). /S installs and uninstalls silently.
;
; makensis gets from the build (packaging/windows/CMakeLists.txt):
;   VERSION       the project's version, e.g. 1.0
;   FILE_VERSION  the same with four numbers, e.g. 1.0.0.0
;   STAGE         the folder with the files to install
;   FILES         an include that defines the macro KESTRO_FILES: the file names in STAGE
;   OUTFILE       the installer to write
;   DIALOG        defined when the dialog kestro.exe is among the files
;   ICON          the program's .ico, when there is one

; A 64-bit installer: it runs under wine64, and a 64-bit process sees the 64-bit
; Program Files and registry without redirection.
Target amd64-unicode

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestro"
!define PUBLISHER "The Kestro developers"
; The Start-menu entry: the dialog, or, in a build without it, the read-me.
!define START_MENU_LINK "$SMPROGRAMS\Kestro.lnk"
!ifdef DIALOG
  !define START_MENU_TARGET "$INSTDIR\kestro.exe"
  !define DISPLAY_ICON "$INSTDIR\kestro.exe"
!else
  !define START_MENU_TARGET "$INSTDIR\README.txt"
  !define DISPLAY_ICON "$INSTDIR\uninstall.exe"
!endif

Name "Kestro ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kestro"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" InstallLocation
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true
ShowInstDetails show
ShowUninstDetails show
BrandingText "Kestro ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=0 ProductName "Kestro"
VIAddVersionKey /LANG=0 ProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 FileVersion "${VERSION}"
VIAddVersionKey /LANG=0 FileDescription "Kestro ${VERSION} Setup"
VIAddVersionKey /LANG=0 CompanyName "${PUBLISHER}"
VIAddVersionKey /LANG=0 LegalCopyright "Copyright (c) 2026 ${PUBLISHER} (MIT licence)"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "run Kestro now": the installer runs as administrator, and so would the program.
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; What KESTRO_FILES does with each file name, installing and uninstalling.
!macro KestroInstallFile NAME
  File "${STAGE}/${NAME}"
!macroend
!macro KestroRemoveFile NAME
  Delete "$INSTDIR\${NAME}"
!macroend

; Installing for all users needs an administrator; without one, say so instead of failing
; half-way.
!macro KestroRequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP \
      "Kestro is installed for all users of this computer, which needs administrator rights." \
      /SD IDOK
    SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro KestroRequireAdmin
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro KestroRequireAdmin
FunctionEnd

Section "Kestro"
  SetOutPath "$INSTDIR"
  !insertmacro KESTRO_FILES KestroInstallFile
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "${START_MENU_LINK}" "${START_MENU_TARGET}" "" "" 0 SW_SHOWNORMAL "" \
    "Write an owner text and two logos into a hand-held device"

  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayName "Kestro"
  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayVersion "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" Publisher "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" InstallLocation "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayIcon "${DISPLAY_ICON}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" UninstallString '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" QuietUninstallString '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoModify 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoRepair 1
  ; In KiB, as "Apps & features" shows it: everything in the folder, the uninstaller too.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" EstimatedSize $0
SectionEnd

; Removes what the section above made, by name: nothing else in the folder is touched, and
; the folder goes only when it is empty then.
Section "Uninstall"
  !insertmacro KESTRO_FILES KestroRemoveFile
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${START_MENU_LINK}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
