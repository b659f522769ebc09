; The Windows installer of Kestro: the programs, LICENSE and README.txt for all users of the
; computer into Program Files\Kestro, a Start-menu entry, an entry in "Apps & features", and an
; uninstaller that removes exactly what the installer put there (files the user added to the
; folder stay, and so does the folder then). /S installs and uninstalls silently.
;
; Nothing is changed while a Kestro program of the folder runs: the user is asked to close it,
; and /S gives up at once with the exit code 32. An installation over an installed version
; runs that version's uninstaller first, so that files the new version no longer has do not
; stay behind. The uninstall key goes only when the files went.
;
; The same script makes two programs. With UNINSTALLER defined it makes uninstall.exe: a program
; of its own that runs where it is and ends with its real exit code (an NSIS uninstaller proper
; copies itself to %TEMP%, returns at once and always with 0, so `uninstall.exe /S` could not
; report a refusal). Without, it makes the installer, which carries that uninstall.exe.
;
; makensis gets from the build (packaging/windows/CMakeLists.txt):
;   VERSION         the project's version, e.g. 1.0
;   FILE_VERSION    the same with four numbers, e.g. 1.0.0.0
;   FILES           an include that defines the macro KESTRO_FILES: the file names in STAGE
;   OUTFILE         the program to write
;   DIALOG          defined when the dialog kestro.exe is among the files
;   ICON            the program's .ico: the installer's and the uninstaller's icon
;   WIZARD_BITMAP   the picture of the welcome and finish pages (164 x 314, 24-bit .bmp)
;   HEADER_BITMAP   the picture in the other pages' header (150 x 57, 24-bit .bmp)
;                   (without these three, NSIS's own)
;   UNINSTALLER     defined to make uninstall.exe; else the installer, with
;   STAGE           the folder with the files to install
;   UNINSTALL_EXE   the uninstall.exe made before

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

; The exit code when a Kestro program runs (or a file of the installation stays in use):
; ERROR_SHARING_VIOLATION.
!define EXIT_IN_USE 32

Name "Kestro ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true
ShowInstDetails show
BrandingText "Kestro ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=0 ProductName "Kestro"
VIAddVersionKey /LANG=0 ProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 FileVersion "${VERSION}"
!ifdef UNINSTALLER
  VIAddVersionKey /LANG=0 FileDescription "Kestro ${VERSION} Uninstall"
!else
  VIAddVersionKey /LANG=0 FileDescription "Kestro ${VERSION} Setup"
!endif
VIAddVersionKey /LANG=0 CompanyName "${PUBLISHER}"
VIAddVersionKey /LANG=0 LegalCopyright "Copyright (c) 2026 ${PUBLISHER} (MIT licence)"

!ifdef ICON
  !define MUI_ICON "${ICON}"
!else ifdef UNINSTALLER
  !define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!endif
!ifdef WIZARD_BITMAP
  !define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!endif
!ifdef HEADER_BITMAP
  !define MUI_HEADERIMAGE
  !define MUI_HEADERIMAGE_RIGHT
  !define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!endif
!define MUI_ABORTWARNING
!ifdef UNINSTALLER
  Caption "Kestro ${VERSION} Uninstall"
  !define MUI_PAGE_HEADER_TEXT "Uninstalling"
  !define MUI_PAGE_HEADER_SUBTEXT "Please wait while Kestro is being uninstalled."
  !define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Uninstallation Complete"
  !define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "Uninstall was completed successfully."
  !define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Uninstallation Aborted"
  !define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "Uninstall was not completed successfully."
  !insertmacro MUI_PAGE_INSTFILES
!else
  !insertmacro MUI_PAGE_WELCOME
  !insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE"
  !insertmacro MUI_PAGE_DIRECTORY
  !insertmacro MUI_PAGE_INSTFILES
  ; No "run Kestro now": the installer runs as administrator, and so would the program.
  !insertmacro MUI_PAGE_FINISH
!endif
!insertmacro MUI_LANGUAGE "English"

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

; Whether a program of the installation in folder $R8 runs: $R9 is then its file name, else
; empty. Windows does not let a running program's .exe be opened for writing (sharing
; violation), and Wine does the same, so opening each installed .exe for writing, without
; writing, finds a running one; that needs no plugin and no list of processes, and sees the
; program whoever started it. (Renaming is no test: Windows renames a running .exe.)
!macro KestroFindRunning NAME
  StrCpy $R7 "${NAME}" "" -4
  ${If} $R9 == ""
  ${AndIf} $R7 == ".exe"
  ${AndIf} ${FileExists} "$R8\${NAME}"
    ClearErrors
    FileOpen $R7 "$R8\${NAME}" a
    ${If} ${Errors}
      StrCpy $R9 "${NAME}"
    ${Else}
      FileClose $R7
    ${EndIf}
  ${EndIf}
!macroend

; Returns once no Kestro program of the folder on the stack runs. While one does, the user is
; asked to close it (Retry) or gives up (Cancel; /S gives up at once): the program then ends
; with EXIT_IN_USE, and nothing has been changed.
Function KestroWaitUntilClosed
  Exch $R8
  find:
    StrCpy $R9 ""
    !insertmacro KESTRO_FILES KestroFindRunning
    ${If} $R9 != ""
      DetailPrint "$R8\$R9 is in use."
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Kestro is running ($R8\$R9).$\r$\n$\r$\nClose every Kestro program, then choose Retry." \
        /SD IDCANCEL IDRETRY find
      SetErrorLevel ${EXIT_IN_USE}
      Quit
    ${EndIf}
  Pop $R8
FunctionEnd

!ifdef UNINSTALLER
; ---------------------------------------------------------------- uninstall.exe
;
;   uninstall.exe [/S]            removes the installation in its own folder
;   uninstall.exe /S /UPGRADE     the same, for the installer of a new version: it leaves
;                                 uninstall.exe and the folder, which that installer removes
;   uninstall.exe /S /CLEANUP /D=FOLDER
;                                 (a copy in %TEMP%, started by uninstall.exe at its end) waits
;                                 until FOLDER\uninstall.exe has ended, removes it and the
;                                 folder when empty

Var upgrade

; Removes one file of the installation, by name.
!macro KestroRemoveFile NAME
  Delete "$INSTDIR\${NAME}"
!macroend
; $R9: the first file of the installation that is still there.
!macro KestroFindLeft NAME
  ${If} $R9 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${NAME}"
    StrCpy $R9 "${NAME}"
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/CLEANUP" $R1
  ${IfNot} ${Errors}
    ; Until the uninstall.exe that started this copy has ended (it is gone in a moment; a minute
    ; only if it hangs).
    StrCpy $R1 0
    ${Do}
      Delete "$INSTDIR\uninstall.exe"
      ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
      ${OrIf} $R1 >= 600
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $R1 $R1 + 1
    ${Loop}
    RMDir "$INSTDIR"
    ; This copy itself, at the next start of Windows (as an NSIS uninstaller does with its).
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPGRADE" $R1
  ${If} ${Errors}
    StrCpy $upgrade 0
  ${Else}
    StrCpy $upgrade 1
  ${EndIf}
  ; The installation is the one in this program's folder.
  StrCpy $INSTDIR $EXEDIR
  !insertmacro KestroRequireAdmin
  MessageBox MB_YESNO|MB_ICONQUESTION "Remove Kestro ${VERSION} from $INSTDIR?" /SD IDYES \
    IDYES confirmed
  SetErrorLevel 1223  ; ERROR_CANCELLED
  Quit
  confirmed:
FunctionEnd

; Removes what the installer made, by name: nothing else in the folder is touched, and the
; folder goes only when it is empty then.
Section "Kestro"
  Push $INSTDIR
  Call KestroWaitUntilClosed
  !insertmacro KESTRO_FILES KestroRemoveFile
  ; The entry in "Apps & features" and the link stay while a file stays (a program started in
  ; the meantime), so that Kestro can be uninstalled again once it is closed.
  StrCpy $R9 ""
  !insertmacro KESTRO_FILES KestroFindLeft
  ${If} $R9 != ""
    DetailPrint "$INSTDIR\$R9 could not be removed."
    MessageBox MB_OK|MB_ICONSTOP \
      "$INSTDIR\$R9 could not be removed.$\r$\n$\r$\nClose every Kestro program and uninstall Kestro again." \
      /SD IDOK
    SetErrorLevel ${EXIT_IN_USE}
    Abort
  ${EndIf}
  Delete "${START_MENU_LINK}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $upgrade == 0
    ; A running program cannot remove its own file: a copy of it in %TEMP% removes
    ; uninstall.exe and the folder once this one has ended.
    GetTempFileName $R0
    Delete "$R0"
    CreateDirectory "$R0"
    CopyFiles /SILENT "$EXEPATH" "$R0\kestro-uninstall.exe"
    Exec '"$R0\kestro-uninstall.exe" /S /CLEANUP /D=$INSTDIR'
  ${EndIf}
SectionEnd

!else
; ---------------------------------------------------------------- the installer

InstallDir "$PROGRAMFILES64\Kestro"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" InstallLocation

!macro KestroInstallFile NAME
  File "${STAGE}/${NAME}"
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro KestroRequireAdmin
FunctionEnd

Section "Kestro"
  ; Where the installed version is, if one is.
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" InstallLocation
  ; Nothing is changed while a Kestro program runs, there or where this version goes.
  ${If} $R0 != ""
    Push $R0
    Call KestroWaitUntilClosed
  ${EndIf}
  Push $INSTDIR
  Call KestroWaitUntilClosed
  ; The installed version is uninstalled by its own uninstaller, which knows its files.
  ; `_?=` makes an uninstaller of NSIS's own (versions before this one) run in place, so that
  ; ExecWait waits for it; this version's ignores it.
  ${If} $R0 != ""
  ${AndIf} ${FileExists} "$R0\uninstall.exe"
    DetailPrint "Uninstalling the installed version in $R0"
    ClearErrors
    ExecWait '"$R0\uninstall.exe" /S /UPGRADE _?=$R0' $R1
    ${If} ${Errors}
    ${OrIf} $R1 != 0
      ${If} $R1 == ""
      ${OrIf} $R1 == 0
        StrCpy $R1 2
      ${EndIf}
      DetailPrint "The uninstaller of the installed version ended with $R1."
      MessageBox MB_OK|MB_ICONSTOP \
        "The installed Kestro in $R0 could not be uninstalled (exit code $R1). Nothing was installed." \
        /SD IDOK
      SetErrorLevel $R1
      Quit
    ${EndIf}
    Delete "$R0\uninstall.exe"
    RMDir "$R0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  !insertmacro KESTRO_FILES KestroInstallFile
  File "/oname=uninstall.exe" "${UNINSTALL_EXE}"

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
!endif
