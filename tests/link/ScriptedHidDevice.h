#pragma once
// A simulated device of the hand-held for the link tests, plugged into kestro::SimHidPlatform.
// It answers the reply report (3) from a script of raw report buffers, the poll report (1)
// with a settable answer, records every output report and the order of all report calls, and
// can hold a poll until the test releases it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "link/SimHidPlatform.h"

namespace kestro::test {

using Bytes = std::vector<std::uint8_t>;

// A reply report: status byte, one byte that is not examined, then the payload.
inline Bytes StatusReply(std::uint8_t status, const Bytes& payload = {}) {
    Bytes r{status, 0xEE};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

class ScriptedHidDevice : public SimHidDevice {
public:
    explicit ScriptedHidDevice(HidAttributes attributes = {0x16C0, 0x06F5},
                               HidReportLengths lengths = {36, 36})
        : m_attributes(attributes), m_lengths(lengths) {}

    HidAttributes Attributes() const override { return m_attributes; }
    HidReportLengths ReportLengths() const override { return m_lengths; }

    bool OnOutputReport(const std::uint8_t* report, std::size_t length) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back('W');
        if (m_refuseWrites) {
            return false;
        }
        m_outputs.emplace_back(report, report + length);
        return true;
    }

    bool OnGetInputReport(std::uint8_t* report, std::size_t length) override {
        std::unique_lock lock(m_mutex);
        const std::uint8_t id = report[0];
        m_requestedIds.push_back(id);
        if (id == 1) {
            m_events.push_back('P');
            ++m_polls;
            if (m_holdNextPoll) {
                m_holdNextPoll = false;
                m_pollHeld = true;
                m_cv.notify_all();
                m_cv.wait(lock, [this] { return !m_pollHeld; });
            }
            m_cv.notify_all();
            if (m_failPolls || length < 2) {
                return false;
            }
            report[0] = static_cast<std::uint8_t>(m_pollAnswer >> 8);
            report[1] = static_cast<std::uint8_t>(m_pollAnswer);
            return true;
        }
        m_events.push_back('R');
        ++m_replyReads;
        if (m_refuseReads) {
            return false;
        }
        Bytes reply = m_defaultReply;
        if (!m_script.empty()) {
            reply = m_script.front();
            m_script.pop_front();
        }
        for (std::size_t i = 0; i < length; ++i) {
            report[i] = i < reply.size() ? reply[i] : 0;
        }
        return true;
    }

    // Raw report buffers answered to reads of report 3, one per read; when the script has run
    // out, the default reply (status 2, no payload) is given.
    void Script(std::vector<Bytes> replies) {
        std::lock_guard lock(m_mutex);
        m_script.assign(replies.begin(), replies.end());
    }
    void ScriptStatuses(const std::vector<std::uint8_t>& statuses) {
        std::vector<Bytes> replies;
        for (auto s : statuses) {
            replies.push_back(StatusReply(s));
        }
        Script(replies);
    }
    void SetPollAnswer(std::uint16_t answer) {
        std::lock_guard lock(m_mutex);
        m_pollAnswer = answer;
    }
    void SetFailPolls(bool fail) {
        std::lock_guard lock(m_mutex);
        m_failPolls = fail;
    }
    void SetRefuseWrites(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuseWrites = refuse;
    }
    void SetRefuseReads(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuseReads = refuse;
    }

    // The next poll blocks inside the device until ReleasePoll.
    void HoldNextPoll() {
        std::lock_guard lock(m_mutex);
        m_holdNextPoll = true;
    }
    bool WaitPollHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_pollHeld; });
    }
    void ReleasePoll() {
        std::lock_guard lock(m_mutex);
        m_pollHeld = false;
        m_cv.notify_all();
    }
    bool WaitPolls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_polls >= count; });
    }

    std::vector<Bytes> Outputs() const {
        std::lock_guard lock(m_mutex);
        return m_outputs;
    }
    std::string Events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::uint8_t> RequestedIds() const {
        std::lock_guard lock(m_mutex);
        return m_requestedIds;
    }
    int Polls() const {
        std::lock_guard lock(m_mutex);
        return m_polls;
    }
    int ReplyReads() const {
        std::lock_guard lock(m_mutex);
        return m_replyReads;
    }
    // Forgets what was recorded so far (outputs, events, counters).
    void ClearRecord() {
        std::lock_guard lock(m_mutex);
        m_outputs.clear();
        m_events.clear();
        m_requestedIds.clear();
        m_replyReads = 0;
    }

private:
    const HidAttributes m_attributes;
    const HidReportLengths m_lengths;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Bytes> m_script;
    Bytes m_defaultReply = StatusReply(2);
    std::uint16_t m_pollAnswer = 0x0100;
    bool m_failPolls = false;
    bool m_refuseWrites = false;
    bool m_refuseReads = false;
    bool m_holdNextPoll = false;
    bool m_pollHeld = false;
    std::vector<Bytes> m_outputs;
    std::string m_events;  // 'W' output report, 'R' reply read, 'P' poll
    std::vector<std::uint8_t> m_requestedIds;
    int m_polls = 0;
    int m_replyReads = 0;
};

}  // namespace kestro::test
