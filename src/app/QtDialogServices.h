#pragma once
// The modal boxes of the dialog on Qt: the open-file dialog, the message box and the question
// box, each over the dialog's window.

#include <QString>

#include "dialoglogic/DialogServices.h"

class QWidget;

namespace kestro::app {

class QtDialogServices : public dialog::IDialogServices {
public:
    explicit QtDialogServices(QWidget* parent) : m_parent(parent) {}
    std::optional<dialog::ChosenFile> AskFile(const dialog::FileRequest& request) override;
    void ShowMessage(const std::u16string& text) override;
    bool Question(const std::u16string& text) override;

private:
    QWidget* m_parent;
};

// "desc|pattern|desc|pattern||" → Qt's "desc (pattern);;desc (pattern)". A description that
// already names its patterns in parentheses is kept as it stands.
QString QtFilterFromPairs(const QString& pairs);

// The caption of every message box: the program's name.
QString MessageCaption();

}  // namespace kestro::app
