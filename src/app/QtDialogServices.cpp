/*
 * Implements the dialog logic's services with Qt modal boxes, each parented to the window given at
 * construction. AskFile runs an open-mode file dialog and returns the first selected name both as
 * a filesystem path and as UTF-16 text, or nothing when the user cancels. ShowMessage and Question
 * run message boxes captioned with the application's name. QtFilterFromPairs turns the
 * pipe-separated filter text of a request into Qt's name-filter syntax before the dialog sees it.
 */
#include "app/QtDialogServices.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace kestro::app {

QString QtFilterFromPairs(const QString& pairs) {
    const QStringList parts = pairs.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are read two at a time, and a lone trailing part is never read. Example:
    // "Images|*.bmp;*.png||" splits into "Images", "*.bmp;*.png", "", "", which yields "Images
    // (*.bmp *.png)"; the empty third part stops the loop.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& desc = parts[i];
        if (desc.isEmpty()) {
            break;  // the closing "||"
        }
        QString pattern = parts[i + 1];
        pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
        // The comparison uses the pattern after ';' has become ' ', so "Logos (*.bmp)" with the
        // pattern "*.bmp" is kept as it stands.
        if (desc.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))) {
            filters.append(desc);
        } else {
            filters.append(desc + QStringLiteral(" (") + pattern + QLatin1Char(')'));
        }
    }
    return filters.join(QStringLiteral(";;"));
}

QString MessageCaption() {
    return QCoreApplication::applicationName();
}

std::optional<dialog::ChosenFile> QtDialogServices::AskFile(const dialog::FileRequest& request) {
    QFileDialog dialog(m_parent, QString::fromStdU16String(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);  // a name that does not exist yet is taken
    dialog.setNameFilter(QtFilterFromPairs(QString::fromStdU16String(request.filter)));
    dialog.setDefaultSuffix(QString::fromStdU16String(request.defaultSuffix));
    if (!request.initialName.empty()) {
        dialog.selectFile(QString::fromStdU16String(request.initialName));
    }
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return std::nullopt;
    }
    // The path is built from the name encoded for the file system, while the second member keeps
    // the same name as UTF-16 text.
    return dialog::ChosenFile{std::filesystem::path(QFile::encodeName(files.front()).toStdString()),
                              files.front().toStdU16String()};
}

void QtDialogServices::ShowMessage(const std::u16string& text) {
    QMessageBox box(QMessageBox::NoIcon, MessageCaption(), QString::fromStdU16String(text),
                    QMessageBox::Ok, m_parent);
    box.exec();
}

bool QtDialogServices::Question(const std::u16string& text) {
    QMessageBox box(QMessageBox::Question, MessageCaption(), QString::fromStdU16String(text),
                    QMessageBox::Yes | QMessageBox::No, m_parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace kestro::app
