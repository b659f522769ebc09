#pragma once
// The modal pieces the dialog asks the user through: the open-file dialog, the message box and
// the question box.
// The dialog reaches them only through this interface, so tests can answer them without
// showing anything.

#include <QString>
#include <optional>

class QWidget;

namespace kestro::app {

struct FileRequest {
    QString title;          // empty: the platform's default title
    QString defaultSuffix;  // without the dot
    QString initialName;    // empty: none
    QString filter;         // in the framework notation, "desc|pattern|...|"
};

class IDialogServices {
public:
    virtual ~IDialogServices() = default;
    // An open-file dialog (also used for saving: it asks nothing when the file exists). The
    // confirmed path, or nothing when the dialog was cancelled.
    virtual std::optional<QString> AskFile(QWidget* parent, const FileRequest& request) = 0;
    // A modal message box with an OK button only and the program's name as caption.
    virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
    // A modal question box with Yes and No and the program's name as caption: true for Yes.
    virtual bool Question(QWidget* parent, const QString& text) = 0;
};

// The real dialogs of Qt.
class QtDialogServices : public IDialogServices {
public:
    std::optional<QString> AskFile(QWidget* parent, const FileRequest& request) override;
    void ShowMessage(QWidget* parent, const QString& text) override;
    bool Question(QWidget* parent, const QString& text) override;
};

// "desc|pattern|desc|pattern||" → Qt's "desc (pattern);;desc (pattern)". A description that
// already names its patterns in parentheses is kept as it stands.
QString QtFilterFromPairs(const QString& pairs);

// The caption of every message box: the program's name.
QString MessageCaption();

}  // namespace kestro::app
