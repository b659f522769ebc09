// The ExImage content commands of the dialog: the two logo buttons with their previews (a
// picture that is no logo file is offered for conversion), and
// "Modify Config"/"Save Config", "Load Config"/"Cancel" and "Update ExImage".

#include <cstring>
#include <string>
#include <vector>

#include "common/FileAccess.h"
#include "common/Utf16.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/DialogTemplate.h"
#include "dialoglogic/KestroDialogLogic.h"
#include "eximage/ConfigFile.h"
#include "eximage/LogoConvert.h"
#include "eximage/LogoFile.h"

namespace kestro::dialog {

struct KestroDialogLogic::LogoKind {
    const char16_t* filter;  // the logo's own pair, first in the file dialog
    std::size_t expectedLength;
    std::uint32_t side;
    std::size_t configOffset;
    const char16_t* message;
};

namespace {

const char16_t* const kConfigFilter = u"kestro (*.elg)|*.elg||";

// The text of the file-error box of a save that failed.
std::u16string SaveErrorText(const std::u16string& shown, const std::string& reason) {
    return u"An error occurred while writing " + shown + u".\n" + Utf16FromUtf8(reason);
}

std::u16string Number(std::uint32_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

void KestroDialogLogic::OnSelectBigLogo() {
    static const LogoKind big = {u"BiglLogo (*.bmp)|*.bmp|", BIG_LOGO_SIZE, BIG_LOGO_SIDE,
                                 CONFIG_OFF_BIG_LOGO, u"file format error for big logo"};
    SelectLogo(big);
}

void KestroDialogLogic::OnSelectSmallLogo() {
    static const LogoKind small = {u"SmallLogo (*.bmp)|*.bmp|", SMALL_LOGO_SIZE, SMALL_LOGO_SIDE,
                                   CONFIG_OFF_SMALL_LOGO, u"file format error for small logo"};
    SelectLogo(small);
}

void KestroDialogLogic::SelectLogo(const LogoKind& kind) {
    // The logo's own filter first, then every picture format that can be converted.
    const std::u16string filter = std::u16string(kind.filter) + u"All pictures|" +
                                  Utf16FromUtf8(m_pictures.Patterns()) + u"||";
    const std::optional<ChosenFile> chosen =
        m_services.AskFile(FileRequest{{}, u"bmp", {}, filter});
    if (!chosen) {
        return;
    }
    const std::u16string message = kind.message;
    if (!CheckLogoFile(chosen->path, kind.expectedLength, kind.side)) {
        // Not a logo file: a picture is offered for conversion, anything else is refused.
        const picture::PictureRead picture = m_pictures.ReadFile(chosen->path);
        if (!picture.isPicture) {
            m_services.ShowMessage(message);
            return;
        }
        if (picture.image.IsNull()) {
            m_services.ShowMessage(message + u"\n" + Utf16FromUtf8(picture.error));
            return;
        }
        const std::u16string side = Number(kind.side);
        if (!m_services.Question(u"Convert it to a " + side + u"×" + side + u" RGB565 logo?")) {
            m_services.ShowMessage(message);
            return;
        }
        const RgbaPicture rgba{std::span(picture.image.pixels), picture.image.width,
                               picture.image.height, std::size_t{picture.image.width} * 4};
        const std::vector<std::uint8_t> logo =
            ConvertPictureToLogo(rgba, kind.side, LogoConvertOptions{});
        if (logo.size() != kind.expectedLength) {
            m_services.ShowMessage(message);
            return;
        }
        std::memcpy(m_config.bytes + kind.configOffset, logo.data(), logo.size());
        RefreshLogoPreviews();
        return;
    }
    ReadOnlyFile file;
    if (!file.Open(chosen->path)) {
        return;
    }
    // The area is replaced only by a whole file: one that shrank since the check leaves the
    // area as it was.
    std::vector<std::uint8_t> bytes(kind.expectedLength);
    const std::size_t got = file.Read(bytes.data(), bytes.size());
    file.Close();
    if (got != bytes.size()) {
        return;
    }
    std::memcpy(m_config.bytes + kind.configOffset, bytes.data(), bytes.size());
    RefreshLogoPreviews();
}

void KestroDialogLogic::RefreshLogoPreviews() {
    const picture::RgbaImage big = m_pictures.DecodeLogo(m_config.BigLogo());
    if (!big.IsNull()) {
        m_controls.SetPreview(IDC_PIC_BIG_LOGO, big);
    }
    const picture::RgbaImage small = m_pictures.DecodeLogo(m_config.SmallLogo());
    if (!small.IsNull()) {
        m_controls.SetPreview(IDC_PIC_SMALL_LOGO, small);
    }
}

void KestroDialogLogic::OnModifyConfig() {
    if (!m_bEditMode) {
        SetEditMode(true);
        return;
    }
    // "Save Config". An owner text the device cannot store changes nothing: the box says which
    // character, and edit mode stays so the text can be put right.
    const std::u16string text = m_controls.ControlText(IDC_EDIT_EMAIL);
    const std::string problem = OwnerTextProblem(text);
    if (!problem.empty()) {
        m_services.ShowMessage(u"The owner text was not saved.\n" + Utf16FromUtf8(problem) + u".");
        return;
    }
    // Otherwise edit mode ends whatever happens next, and the settings are captured even when
    // no file is written.
    SetEditMode(false);
    CaptureSettings(m_config, text, m_controls.ComboSelection(IDC_COMBO_FONT_SIZE));
    const std::optional<ChosenFile> chosen =
        m_services.AskFile(FileRequest{u"Select File", u"elg", u"kestro.elg", kConfigFilter});
    if (!chosen) {
        return;
    }
    const WriteResult result = SaveConfigFile(chosen->path, m_config);
    if (!result.ok) {
        m_services.ShowMessage(SaveErrorText(chosen->shown, result.reason));
    }
}

void KestroDialogLogic::OnLoadConfig() {
    if (m_bEditMode) {
        // "Cancel": nothing is restored.
        SetEditMode(false);
        return;
    }
    const std::optional<ChosenFile> chosen = m_services.AskFile(
        FileRequest{u"选择打开的配置文件", u"elg", u"kestro.elg", kConfigFilter});
    if (!chosen) {
        return;
    }
    m_controls.SetControlText(IDC_EDIT_EMAIL, std::u16string());
    m_controls.SetPreview(IDC_PIC_SMALL_LOGO, picture::RgbaImage{});
    m_controls.SetPreview(IDC_PIC_BIG_LOGO, picture::RgbaImage{});
    switch (LoadConfigFile(chosen->path, m_config)) {
        case LoadResult::LoadCannotOpen:
            m_services.ShowMessage(u"Don't open file !!");
            return;
        case LoadResult::LoadSizeMismatch:
            m_services.ShowMessage(u"File size mismatch !!");
            return;
        case LoadResult::LoadFormatMismatch:
            m_services.ShowMessage(u"File format mismatch !!");
            return;
        case LoadResult::LoadOk:
            break;
    }
    const std::u16string text = DecodeOwnerText(m_config);
    // A position without an item leaves the combo box without a selection.
    const int index = m_config.FontIndex();
    const int count = static_cast<int>(KestroDialogTemplate().comboItems.size());
    m_controls.SetComboSelection(IDC_COMBO_FONT_SIZE, index < count ? index : -1);
    m_controls.SetControlText(IDC_EDIT_EMAIL, text);
    RefreshLogoPreviews();
}

void KestroDialogLogic::OnUpdateExImage() {
    const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(m_config);
    if (!block) {
        return;
    }
    // Empties the job buffer, appends the block and sets the request flag, all under the
    // job-buffer lock. A running job works on its own copy and the worker holds the lock only
    // to take a request: this never waits for a job, and a block handed over during one is
    // written after it.
    (void)m_worker.RequestWrite(*block);
}

}  // namespace kestro::dialog
