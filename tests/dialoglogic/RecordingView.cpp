/*
 * Stands in for the dialog's window in tests. Each control setter appends a Call to `calls` and
 * updates the shown state. The file and question boxes answer from queues the test fills.
 * Notifications posted from any thread wait in a mutex-guarded queue until Pump hands them to the
 * logic on the test thread. The picture reader answers from a map and a tiny logo decoder.
 */
#include "RecordingView.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "dialoglogic/ControlIds.h"
#include "common/Utf16.h"

namespace kestro::dialogtest {

using namespace kestro::dialog;

std::ostream& operator<<(std::ostream& out, const Call& call) {
    // Indexed by the enum's value, so the order here must match Call::Kind; a kind added to the
    // enum needs its name here at the same place.
    static const char* const kinds[] = {"Enable", "Text",    "Limit", "Progress",
                                        "Lamp",   "Preview", "Combo", "Title"};
    return out << kinds[static_cast<int>(call.kind)] << "(" << call.id << ", " << call.value
               << ", \"" << Utf8FromUtf16(call.text) << "\")";
}

Call En(int id, bool on) {
    return {Call::Kind::Enable, id, on ? 1 : 0, {}};
}
Call Tx(int id, const std::u16string& text) {
    return {Call::Kind::Text, id, 0, text};
}
Call Pg(int percent) {
    return {Call::Kind::Progress, IDC_PROGRESS, percent, {}};
}
Call Lamp(int id, std::uint32_t color) {
    return {Call::Kind::Lamp, id, static_cast<int>(color), {}};
}

bool RecordingView::Pump(KestroDialogLogic& logic, const std::function<bool()>& until,
                         int limitMs) {
    // The deadline is fixed once, so limitMs bounds the whole pump rather than each wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!until()) {
        std::pair<std::int32_t, std::int32_t> next;
        {
            std::unique_lock lock(m_mutex);
            // If the deadline passes with the queue still empty, the result is whatever `until`
            // says now; with limitMs 0 and nothing queued this is a single check.
            if (!m_posted.wait_until(lock, deadline, [&] { return !m_queue.empty(); })) {
                return until();
            }
            next = m_queue.front();
            m_queue.pop_front();
        }
        // Delivered after the lock is released, so a PostNotify made while the logic runs can take
        // the non-recursive mutex instead of deadlocking, and posting threads are not held up.
        logic.DeliverNotify(next.first, next.second);
    }
    return true;
}

void RecordingView::EnableControl(int id, bool enable) {
    calls.push_back(En(id, enable));
    enabled[id] = enable;
}

void RecordingView::SetControlText(int id, const std::u16string& text) {
    calls.push_back(Tx(id, text));
    // Only the e-mail field is cut, by the last limit set through SetTextLimit for any control,
    // and a limit of 0 leaves it whole. With a limit of 5, "abcdefg" is recorded in full in
    // `calls` but shown as "abcde".
    texts[id] = id == IDC_EDIT_EMAIL && m_limit > 0 ? text.substr(0, m_limit) : text;
}

std::u16string RecordingView::ControlText(int id) const {
    const auto it = texts.find(id);
    return it != texts.end() ? it->second : std::u16string();
}

void RecordingView::SetTextLimit(int id, int chars) {
    calls.push_back({Call::Kind::Limit, id, chars, {}});
    m_limit = chars;
}

void RecordingView::SetProgressPos(int percent) {
    calls.push_back(Pg(percent));
    // The call keeps the raw percent while the shown position is clamped: 150 records Pg(150) and
    // shows 100, and -5 shows 0.
    progress = std::clamp(percent, 0, 100);
}

void RecordingView::SetLampColor(int id, std::uint32_t colorRef) {
    calls.push_back(Lamp(id, colorRef));
    lamps[id] = colorRef;
}

void RecordingView::SetPreview(int id, const picture::RgbaImage& image) {
    calls.push_back({Call::Kind::Preview, id, static_cast<int>(image.width), {}});
    previews[id] = image;
}

void RecordingView::SetComboSelection(int id, int index) {
    calls.push_back({Call::Kind::Combo, id, index, {}});
    combo = index;
}

// Every combo shares one selection, so the id is ignored.
int RecordingView::ComboSelection(int) const {
    return combo;
}

void RecordingView::SetWindowTitle(const std::u16string& text) {
    calls.push_back({Call::Kind::Title, 0, 0, text});
    title = text;
}

std::optional<ChosenFile> RecordingView::AskFile(const FileRequest& request) {
    fileRequests.push_back(request);
    // An empty queue and a queued nullopt both act as a cancelled box; the request is recorded
    // either way.
    if (fileAnswers.empty()) {
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> answer = fileAnswers.front();
    fileAnswers.pop_front();
    if (!answer) {
        return std::nullopt;
    }
    return ChosenFile{*answer, Utf16FromUtf8(answer->string())};
}

void RecordingView::ShowMessage(const std::u16string& text) {
    messages.push_back(text);
}

bool RecordingView::Question(const std::u16string& text) {
    questions.push_back(text);
    if (questionAnswers.empty()) {
        return false;
    }
    const bool yes = questionAnswers.front();
    questionAnswers.pop_front();
    return yes;
}

void RecordingView::PostNotify(std::int32_t code, std::int32_t value) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.emplace_back(code, value);
    }
    m_posted.notify_all();
}

picture::PictureRead RecordingView::ReadFile(const std::filesystem::path& path) {
    const auto it = pictureFiles.find(path);
    return it != pictureFiles.end() ? it->second : picture::PictureRead{};
}

picture::RgbaImage RecordingView::DecodeLogo(std::span<const std::uint8_t> bytes) {
    // An empty span also counts as all zero, so bytes[0] below is only read when at least one byte
    // exists.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        return {};
    }
    // A first byte of 0 still gives width 1. Bytes {0, 7} decode to one pixel of four zero bytes,
    // and bytes {3} to three pixels of twelve bytes, all 3.
    const std::uint32_t width = std::max<std::uint32_t>(bytes[0], 1);
    return {width, 1, std::vector<std::uint8_t>(std::size_t{width} * 4, bytes[0])};
}

}  // namespace kestro::dialogtest
