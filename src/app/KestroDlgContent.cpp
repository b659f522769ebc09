// The ExImage content commands of the dialog: the two logo buttons with their previews (a
// picture that is no logo file is offered for conversion), and
// "Modify Config"/"Save Config", "Load Config"/"Cancel" and "Update ExImage".

#include <QFile>
#include <QPixmap>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/KestroDlg.h"
#include "app/LogoDecoder.h"
#include "common/FileAccess.h"
#include "eximage/ConfigFile.h"
#include "eximage/LogoConvert.h"
#include "eximage/LogoFile.h"
#include "picture/PictureReader.h"

namespace kestro::app {

struct CKestroDlg::LogoKind {
    const char* filter;  // the logo's own pair, first in the file dialog
    std::size_t expectedLength;
    std::uint32_t side;
    std::size_t configOffset;
    const char* message;
};

namespace {

const char* const kConfigFilter = "kestro (*.elg)|*.elg||";

std::filesystem::path ToPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// The text of the file-error box of a save that failed.
QString SaveErrorText(const QString& path, const std::string& reason) {
    return QStringLiteral("An error occurred while writing %1.\n%2")
        .arg(path, QString::fromLocal8Bit(reason.c_str()));
}

}  // namespace

void CKestroDlg::OnSelectBigLogo() {
    static const LogoKind big = {"BiglLogo (*.bmp)|*.bmp|", BIG_LOGO_SIZE, BIG_LOGO_SIDE,
                                 CONFIG_OFF_BIG_LOGO, "file format error for big logo"};
    SelectLogo(big);
}

void CKestroDlg::OnSelectSmallLogo() {
    static const LogoKind small = {"SmallLogo (*.bmp)|*.bmp|", SMALL_LOGO_SIZE, SMALL_LOGO_SIDE,
                                   CONFIG_OFF_SMALL_LOGO, "file format error for small logo"};
    SelectLogo(small);
}

void CKestroDlg::SelectLogo(const LogoKind& kind) {
    // The logo's own filter first, then every picture format that can be converted.
    const QString filter = QString::fromUtf8(kind.filter) + QStringLiteral("All pictures|") +
                           picture::PicturePatterns() + QStringLiteral("||");
    const std::optional<QString> chosen =
        m_services->AskFile(this, FileRequest{QString(), QStringLiteral("bmp"), QString(), filter});
    if (!chosen) {
        return;
    }
    const QString message = QString::fromUtf8(kind.message);
    const std::filesystem::path path = ToPath(*chosen);
    if (!CheckLogoFile(path, kind.expectedLength, kind.side)) {
        // Not a logo file: a picture is offered for conversion, anything else is refused.
        const picture::PictureResult picture = picture::ReadPicture(*chosen);
        if (!picture.isPicture) {
            m_services->ShowMessage(this, message);
            return;
        }
        if (picture.image.isNull()) {
            m_services->ShowMessage(this, message + QLatin1Char('\n') + picture.error);
            return;
        }
        const QString question =
            QStringLiteral("Convert it to a %1×%1 RGB565 logo?").arg(kind.side);
        if (!m_services->Question(this, question)) {
            m_services->ShowMessage(this, message);
            return;
        }
        const std::vector<std::uint8_t> logo =
            picture::ConvertImageToLogo(picture.image, kind.side, LogoConvertOptions{});
        if (logo.size() != kind.expectedLength) {
            m_services->ShowMessage(this, message);
            return;
        }
        std::memcpy(m_config.bytes + kind.configOffset, logo.data(), logo.size());
        RefreshLogoPreviews();
        return;
    }
    ReadOnlyFile file;
    if (!file.Open(path)) {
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

void CKestroDlg::RefreshLogoPreviews() {
    const QImage big = DecodeLogoImage(m_config.BigLogo());
    if (!big.isNull()) {
        m_picBigLogo.setPixmap(QPixmap::fromImage(big));
    }
    const QImage small = DecodeLogoImage(m_config.SmallLogo());
    if (!small.isNull()) {
        m_picSmallLogo.setPixmap(QPixmap::fromImage(small));
    }
}

void CKestroDlg::OnModifyConfig() {
    if (!m_bEditMode) {
        SetEditMode(true);
        return;
    }
    // "Save Config": edit mode ends whatever happens next, and the settings are captured even
    // when no file is written.
    SetEditMode(false);
    const QString text = m_editEmail.text();
    CaptureSettings(m_config, text.toStdU16String(), m_comboFontSize.currentIndex());
    const std::optional<QString> chosen =
        m_services->AskFile(this, FileRequest{QStringLiteral("Select File"), QStringLiteral("elg"),
                                              QStringLiteral("kestro.elg"), kConfigFilter});
    if (!chosen) {
        return;
    }
    const WriteResult result = SaveConfigFile(ToPath(*chosen), m_config);
    if (!result.ok) {
        m_services->ShowMessage(this, SaveErrorText(*chosen, result.reason));
    }
}

void CKestroDlg::OnLoadConfig() {
    if (m_bEditMode) {
        // "Cancel": nothing is restored.
        SetEditMode(false);
        return;
    }
    const std::optional<QString> chosen = m_services->AskFile(
        this, FileRequest{QStringLiteral("选择打开的配置文件"), QStringLiteral("elg"),
                          QStringLiteral("kestro.elg"), kConfigFilter});
    if (!chosen) {
        return;
    }
    m_editEmail.setText(QString());
    m_picSmallLogo.clear();
    m_picBigLogo.clear();
    switch (LoadConfigFile(ToPath(*chosen), m_config)) {
        case LoadResult::LoadCannotOpen:
            m_services->ShowMessage(this, QStringLiteral("Don't open file !!"));
            return;
        case LoadResult::LoadSizeMismatch:
            m_services->ShowMessage(this, QStringLiteral("File size mismatch !!"));
            return;
        case LoadResult::LoadFormatMismatch:
            m_services->ShowMessage(this, QStringLiteral("File format mismatch !!"));
            return;
        case LoadResult::LoadOk:
            break;
    }
    const QString text = QString::fromStdU16String(DecodeOwnerText(m_config));
    // A position without an item leaves the combo box without a selection.
    const int index = m_config.FontIndex();
    m_comboFontSize.setCurrentIndex(index < m_comboFontSize.count() ? index : -1);
    m_editEmail.setText(text);
    RefreshLogoPreviews();
}

void CKestroDlg::OnUpdateExImage() {
    const std::unique_ptr<ExImageBlock> block = BuildExImageBlock(m_config);
    if (!block) {
        return;
    }
    // Empties the job buffer, appends the block and sets the request flag, all under the
    // job-buffer lock, so a running job never sees its buffer change.
    (void)m_worker.RequestWrite(*block);
}

}  // namespace kestro::app
