#pragma once
// A window for the dialog logic without any toolkit: it records every call on the controls,
// keeps what a window would show, answers the boxes from queues, queues the posted
// notifications for the test's thread, and decodes logos with a stand-in reader.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialoglogic/DialogControls.h"
#include "dialoglogic/DialogServices.h"
#include "dialoglogic/KestroDialogLogic.h"
#include "dialoglogic/NotifyPort.h"
#include "picture/IPictureReader.h"

namespace kestro::dialogtest {

struct Call {
    enum class Kind { Enable, Text, Limit, Progress, Lamp, Preview, Combo, Title };
    Kind kind;
    int id;
    int value;            // enable 0/1, limit, percent, colour, combo index, preview width
    std::u16string text;  // Text and Title
    bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Call& call);

Call En(int id, bool on);
Call Tx(int id, const std::u16string& text);
Call Pg(int percent);
Call Lamp(int id, std::uint32_t color);

class RecordingView : public dialog::IDialogControls,
                      public dialog::IDialogServices,
                      public dialog::INotifyTarget,
                      public picture::IPictureReader {
public:
    // --- what the window shows
    std::vector<Call> calls;
    std::map<int, bool> enabled;
    std::map<int, std::u16string> texts;
    std::map<int, std::uint32_t> lamps;
    std::map<int, picture::RgbaImage> previews;
    int progress = 0;
    int combo = -1;
    std::u16string title;

    // --- the boxes
    std::deque<std::optional<std::filesystem::path>> fileAnswers;  // empty: cancelled
    std::vector<dialog::FileRequest> fileRequests;
    std::vector<std::u16string> messages;
    std::deque<bool> questionAnswers;  // empty: No
    std::vector<std::u16string> questions;

    // --- the picture reader
    std::map<std::filesystem::path, picture::PictureRead> pictureFiles;  // unknown: no picture

    // The user types into a field or picks a font size.
    void Type(int id, const std::u16string& text) { texts[id] = text; }

    // Hands every queued notification to `logic` on this thread; waits up to `limitMs` until
    // `until` holds (checked after each one). False when it did not.
    bool Pump(dialog::KestroDialogLogic& logic, const std::function<bool()>& until, int limitMs);

    // IDialogControls
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::u16string& text) override;
    std::u16string ControlText(int id) const override;
    void SetTextLimit(int id, int chars) override;
    void SetProgressPos(int percent) override;
    void SetLampColor(int id, std::uint32_t colorRef) override;
    void SetPreview(int id, const picture::RgbaImage& image) override;
    void SetComboSelection(int id, int index) override;
    int ComboSelection(int id) const override;
    void SetWindowTitle(const std::u16string& text) override;
    // IDialogServices
    std::optional<dialog::ChosenFile> AskFile(const dialog::FileRequest& request) override;
    void ShowMessage(const std::u16string& text) override;
    bool Question(const std::u16string& text) override;
    // INotifyTarget: any thread.
    void PostNotify(std::int32_t code, std::int32_t value) override;
    // IPictureReader: a logo decodes to a 1-pixel-high image as wide as its first byte, all
    // zero bytes to nothing.
    picture::PictureRead ReadFile(const std::filesystem::path& path) override;
    picture::RgbaImage DecodeLogo(std::span<const std::uint8_t> bytes) override;
    std::string Patterns() override { return "*.png;*.jpg"; }

private:
    int m_limit = 0;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::pair<std::int32_t, std::int32_t>> m_queue;
};

}  // namespace kestro::dialogtest
