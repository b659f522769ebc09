/*
 * Turns the pipe-separated filter notation into Qt's before the open-file dialog shows it, and
 * gives each message and question box the application's name as caption.
 */
#include "app/DialogServices.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace kestro::app {

QString QtFilterFromPairs(const QString& pairs) {
    const QStringList parts = pairs.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are taken two at a time, and a last part without a partner is dropped. For example,
    // "Images|*.png;*.bmp||" splits into "Images", "*.png;*.bmp", "", "": the first pair becomes
    // "Images (*.png *.bmp)", and the next pair stops at its empty description.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& desc = parts[i];
        if (desc.isEmpty()) {
            break;  // the closing "||"
        }
        QString pattern = parts[i + 1];
        // Qt separates the patterns of one filter by spaces.
        pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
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

std::optional<QString> QtDialogServices::AskFile(QWidget* parent, const FileRequest& request) {
    QFileDialog dialog(parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);  // a name that does not exist yet is taken
    dialog.setNameFilter(QtFilterFromPairs(request.filter));
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.initialName.isEmpty()) {
        dialog.selectFile(request.initialName);
    }
    // A cancelled dialog gives nothing, as does an accepted one with no file selected.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return std::nullopt;
    }
    return files.front();
}

void QtDialogServices::ShowMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, MessageCaption(), text, QMessageBox::Ok, parent);
    box.exec();
}

bool QtDialogServices::Question(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, MessageCaption(), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    // Enter answers Yes.
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace kestro::app
