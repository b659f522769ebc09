/*
 * Turns HID reports into link commands for a DeviceModel. An output report is parsed and handled
 * at once, and its status and reply are held in m_status, m_reply and m_haveReply under m_mutex. A
 * later input report with the reply id reads them back; another id answers the presence poll. The
 * HID-only faults sit in this layer: busy answers, resend requests, status overrides, and a drop
 * phase that refuses everything until the host's poll has failed once. Shutdown wakes any reply
 * delay so it ends early.
 */
#include "devsim/HidFrontEnd.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace kestro::devsim {

HidFrontEnd::HidFrontEnd(DeviceModel& model, HidAttributes attributes)
    : m_model(model), m_attributes(attributes) {}

// Wakes any pending PauseForDelay before the object goes away.
HidFrontEnd::~HidFrontEnd() {
    Shutdown();
}

void HidFrontEnd::Shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_shutdown = true;
    }
    m_cv.notify_all();
}

HidReportLengths HidFrontEnd::ReportLengths() const {
    return HidReportLengths{HID_INPUT_REPORT_LENGTH, HID_OUTPUT_REPORT_LENGTH};
}

// The predicate ends the wait as soon as Shutdown sets the flag and ignores spurious wakeups.
// False means the delay was cut short by shutdown.
bool HidFrontEnd::PauseForDelay(std::uint32_t ms) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_shutdown; });
    return !m_shutdown;
}

bool HidFrontEnd::OnOutputReport(const std::uint8_t* report, std::size_t length) {
    if (report == nullptr) {
        return false;
    }
    // A silent device forgets any pending reply, so later reply reads are refused too.
    if (m_model.Silent()) {
        std::lock_guard lock(m_mutex);
        m_haveReply = false;
        return false;
    }
    // Faults are copied once so the whole request sees one consistent set.
    const DeviceFaults faults = m_model.Faults();
    std::uint8_t request[HID_OUTPUT_REPORT_LENGTH] = {};
    std::memcpy(request, report, std::min<std::size_t>(length, sizeof request));
    {
        std::lock_guard lock(m_mutex);
        if (m_dropping) {
            return false;
        }
    }
    if (length < HID_REQUEST_PAYLOAD_OFFSET || request[0] != HID_REQUEST_REPORT_ID) {
        m_model.NoteBadFrame("output report " + std::to_string(length ? report[0] : 0) + " of " +
                             std::to_string(length) + " bytes refused");
        return false;
    }

    LinkCommand c;
    c.address = request[1];
    // Header byte 2 holds the write flag in bit 7, the command in bits 6..3, and reserved bits in
    // 2..0. Byte 3 holds the payload length minus one, so 4 means five bytes.
    c.write = (request[2] & 0x80) != 0;
    c.command = static_cast<std::uint8_t>((request[2] >> 3) & 0x0F);
    const bool lengthOk = request[3] < MAX_PAYLOAD;
    c.length = static_cast<std::uint8_t>(lengthOk ? request[3] + 1 : MAX_PAYLOAD);
    if (c.write) {
        // Bytes beyond a short report count as zero.
        std::memcpy(c.payload.data(), request + HID_REQUEST_PAYLOAD_OFFSET, c.length);
    }

    std::string problem;
    if (!lengthOk) {
        problem = "payload length byte " + std::to_string(request[3]) + " above 31";
    } else if (c.address != DEVICE_ADDRESS) {
        problem = "wrong address";
    } else if ((request[2] & 0x07) != 0) {
        problem = "reserved header bits set";
    }
    bool refuse = false;
    // A bad length is always refused. Other problems are refused only with strict options;
    // otherwise they are counted and carried out.
    if (!problem.empty()) {
        m_model.NoteBadFrame("HID request: " + problem);
        refuse = !lengthOk || m_model.Options().strict;
    }

    std::lock_guard lock(m_mutex);
    // Each request restarts the busy answers and cancels any drop pending from an earlier reply.
    m_busyLeft = faults.hidBusyReplies;
    m_dropAfterReply = false;
    if (refuse) {
        m_haveReply = true;
        m_status = HID_STATUS_REFUSED;
        m_reply = LinkReply{};
        return true;
    }
    // Worked example: with hidResendRequests 1, the first send gets the resend status and an
    // identical second send is carried out. A different request in between starts the count again.
    if (faults.hidResendRequests > 0) {
        // A request that differs from the one asked for again is a new one.
        if (m_resendStreak > 0 && std::memcmp(request, m_lastRequest, sizeof request) != 0) {
            m_resendStreak = 0;
        }
        if (m_resendStreak < faults.hidResendRequests) {
            ++m_resendStreak;
            std::memcpy(m_lastRequest, request, sizeof request);
            m_haveReply = true;
            m_status = HID_STATUS_RESEND;
            m_reply = LinkReply{};
            return true;
        }
    }
    m_resendStreak = 0;
    // The model has its own lock and never calls back into this front end.
    m_reply = m_model.Handle(c);
    // The model can go silent between the earlier Silent check and Handle. In that case no reply
    // is kept.
    if (m_reply.kind == ReplyKind::Silent) {
        m_haveReply = false;
        m_status = HID_STATUS_NONE;
        return false;
    }
    m_haveReply = true;
    m_status = m_reply.kind == ReplyKind::Rejected ? HID_STATUS_REFUSED : HID_STATUS_DONE;
    m_dropAfterReply = m_reply.closeLink;
    // Clearing the mark first means a request handled with timing checks off leaves no stale time
    // to measure.
    m_requestAt.reset();
    if (m_model.Options().checkTiming) {
        m_requestAt = std::chrono::steady_clock::now();
        m_timedRequest = c;
    }
    return true;
}

bool HidFrontEnd::OnGetInputReport(std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length == 0) {
        return false;
    }
    const std::uint8_t id = report[0];
    const DeviceFaults faults = m_model.Faults();
    const bool silent = m_model.Silent();
    {
        std::lock_guard lock(m_mutex);
        // A silent device answers nothing, except the reply to the last request it took.
        if (silent && (id != HID_REPLY_REPORT_ID || !m_haveReply)) {
            return false;
        }
        if (m_dropping) {
            // The link was dropped on purpose: refuse everything until the host's poll has
            // failed once, so that it notices the loss and opens the device again.
            if (id == HID_POLL_REPORT_ID) {
                m_dropping = false;
            }
            return false;
        }
    }
    // The poll answer is big-endian: 0x0100 gives bytes 01 00.
    if (id == HID_POLL_REPORT_ID) {
        std::memset(report, 0, length);
        report[0] = static_cast<std::uint8_t>(faults.hidPollAnswer >> 8);
        if (length > 1) {
            report[1] = static_cast<std::uint8_t>(faults.hidPollAnswer);
        }
        return true;
    }
    if (id != HID_REPLY_REPORT_ID) {
        return false;
    }
    {
        // The first read of a reply is measured against the time the device needs to
        // prepare it; the model is told outside this front end's lock.
        bool early = false;
        LinkCommand request;
        std::int64_t gapUs = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_requestAt) {
                gapUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - *m_requestAt)
                            .count();
                m_requestAt.reset();
                request = m_timedRequest;
                // m_requestAt is reset, so only the first read after a request is measured.
                early = gapUs < ReplyPreparationUs(request);
            }
        }
        if (early) {
            m_model.NoteEarlyReplyRead(request, gapUs, ReplyPreparationUs(request));
        }
    }
    // The delay applies to every reply read, busy answers included, and shutdown cuts it short.
    if (faults.replyDelayMs > 0 && !PauseForDelay(faults.replyDelayMs)) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    std::memset(report, 0, length);
    // Busy answers come before the real status. A status override applies only once they are used
    // up.
    if (m_busyLeft > 0) {
        --m_busyLeft;
        report[0] = HID_STATUS_BUSY;
        return true;
    }
    const std::uint8_t status = faults.hidStatusOverride ? *faults.hidStatusOverride : m_status;
    report[0] = status;
    // Payload bytes go out only with a done status for a data reply, clipped to the room left in
    // the report.
    if (status == HID_STATUS_DONE && m_haveReply && m_reply.kind == ReplyKind::Data &&
        length > HID_REPLY_PAYLOAD_OFFSET) {
        std::memcpy(report + HID_REPLY_PAYLOAD_OFFSET, m_reply.payload.data(),
                    std::min<std::size_t>(m_reply.length, length - HID_REPLY_PAYLOAD_OFFSET));
    }
    // Once the close-link write's reply has been read, the drop phase begins and lasts until the
    // next poll.
    if (m_dropAfterReply) {
        m_dropAfterReply = false;
        m_dropping = true;
    }
    return true;
}

}  // namespace kestro::devsim
