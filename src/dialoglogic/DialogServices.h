#pragma once
// The modal pieces the dialog asks the user through: the open-file dialog, the message box and
// the question box. The dialog logic reaches them only through this interface, so tests can
// answer them without showing anything. Every call is made on the user-interface thread, and
// notifications go on being handled while a box is open.

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::dialog {

struct FileRequest {
    std::u16string title;          // empty: the platform's default title
    std::u16string defaultSuffix;  // without the dot
    std::u16string initialName;    // empty: none
    std::u16string filter;         // "desc|pattern|...|", patterns separated by ';'
    bool operator==(const FileRequest&) const = default;
};

struct ChosenFile {
    std::filesystem::path path;  // as the file system knows it
    std::u16string shown;        // as the user saw it, for messages
};

class IDialogServices {
public:
    virtual ~IDialogServices() = default;
    // An open-file dialog (also used for saving: it asks nothing when the file exists). The
    // confirmed file, or nothing when the dialog was cancelled.
    virtual std::optional<ChosenFile> AskFile(const FileRequest& request) = 0;
    // A modal message box with an OK button only and the program's name as caption.
    virtual void ShowMessage(const std::u16string& text) = 0;
    // A modal question box with Yes and No and the program's name as caption: true for Yes.
    virtual bool Question(const std::u16string& text) = 0;
};

}  // namespace kestro::dialog
