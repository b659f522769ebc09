/*
 * Encodes commands and replies into the TCP bridge's byte frames and decodes a byte stream back
 * into commands. BuildRequestFrame and FrameParser::Next pack and unpack the same two header bytes
 * and the same inverted XOR check, so each undoes the other. FrameParser keeps unconsumed bytes in
 * its buffer between Feed calls, and Next is meant to be called again and again until it returns
 * NeedMore.
 */
#include "devsim/TcpFrame.h"

#include <algorithm>

namespace kestro::devsim {

std::vector<std::uint8_t> BuildRequestFrame(const LinkCommand& c) {
    // A length outside 1..32 is pulled into range, so length - 1 always fits the 5-bit field.
    const std::uint8_t length = std::clamp<std::uint8_t>(c.length, 1, MAX_PAYLOAD);
    std::vector<std::uint8_t> f{FRAME_MARK_0, FRAME_MARK_1, FRAME_MARK_2};
    // With address 0x1F, a write, command 3 and 32 bytes: b3 = 0xF8 | 0x02 | 0 = 0xFA and b4 =
    // 0x60 | 0x1F = 0x7F.
    const auto b3 = static_cast<std::uint8_t>(((c.address & 0x1F) << 3) | (c.write ? 0x02 : 0) |
                                              ((c.command >> 3) & 0x01));
    const auto b4 = static_cast<std::uint8_t>(((c.command & 0x07) << 5) | ((length - 1) & 0x1F));
    f.push_back(b3);
    f.push_back(b4);
    std::uint8_t check = b3 ^ b4;
    if (c.write) {
        for (std::size_t i = 0; i < length; ++i) {
            f.push_back(c.payload[i]);
            check ^= c.payload[i];
        }
    }
    // The check is the inverse of the running XOR; Next recomputes it the same way and compares it
    // with the last byte.
    f.push_back(static_cast<std::uint8_t>(~check));
    return f;
}

std::vector<std::uint8_t> BuildReplyFrame(const LinkCommand& command, const LinkReply& reply,
                                          bool wrongMark) {
    std::vector<std::uint8_t> f{FRAME_MARK_0, FRAME_MARK_1,
                                wrongMark ? WRONG_FRAME_MARK_2 : FRAME_MARK_2};
    switch (reply.kind) {
        case ReplyKind::Ack:
            f.push_back(WRITE_ACK);
            return f;
        case ReplyKind::Data:
            f.insert(f.end(), reply.payload.begin(),
                     reply.payload.begin() + std::min<std::size_t>(reply.length, MAX_PAYLOAD));
            return f;
        case ReplyKind::Rejected:
            // A refused write is answered with a negative acknowledgement; a refused read has
            // no way to say so in a reply and is left unanswered.
            if (command.write) {
                f.push_back(WRITE_NAK);
                return f;
            }
            return {};
        case ReplyKind::Silent:
            break;
    }
    // Silent ends up here: an empty vector tells the caller to send nothing.
    return {};
}

std::string FrameParser::Frame::Problem() const {
    std::string p;
    auto add = [&p](const char* what) {
        if (!p.empty()) {
            p += ", ";
        }
        p += what;
    };
    if (!checkOk) {
        add("wrong check byte");
    }
    if (!addressOk) {
        add("wrong address");
    }
    if (!reservedOk) {
        add("reserved header bit set");
    }
    return p;
}

void FrameParser::Feed(const std::uint8_t* data, std::size_t length) {
    m_buffer.insert(m_buffer.end(), data, data + length);
}

FrameParser::Result FrameParser::Next(Frame& frame, std::size_t& skipped) {
    skipped = 0;
    // Find the start mark; bytes in front of it are garbage. A tail that could be the
    // beginning of a mark is kept for the next feed.
    std::size_t start = 0;
    while (start < m_buffer.size()) {
        const std::size_t left = m_buffer.size() - start;
        const bool m0 = m_buffer[start] == FRAME_MARK_0;
        // A short tail counts as matching, so a mark split across two reads is not thrown away; a
        // lone trailing FF, for example, stays buffered.
        const bool m1 = left < 2 || m_buffer[start + 1] == FRAME_MARK_1;
        const bool m2 = left < 3 || m_buffer[start + 2] == FRAME_MARK_2;
        if (m0 && m1 && m2) {
            break;
        }
        ++start;
    }
    // Skipped bytes are reported on their own before any frame, so each call hands out at most one
    // item.
    if (start > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(start));
        skipped = start;
        return Result::Garbage;
    }
    if (m_buffer.size() < FRAME_HEADER_LENGTH) {
        return Result::NeedMore;
    }
    const std::uint8_t b3 = m_buffer[3];
    const std::uint8_t b4 = m_buffer[4];
    const bool write = (b3 & 0x02) != 0;
    const std::uint8_t length = static_cast<std::uint8_t>((b4 & 0x1F) + 1);
    // A read carries no payload, so its frame is the 5 header bytes plus the check, 6 in all; a
    // 32-byte write is 5 + 32 + 1 = 38.
    const std::size_t total = FRAME_HEADER_LENGTH + (write ? length : 0) + 1;
    if (m_buffer.size() < total) {
        return Result::NeedMore;
    }
    // The flags are filled in even for a bad frame, which is still consumed and handed out.
    frame = Frame{};
    LinkCommand& c = frame.command;
    c.address = static_cast<std::uint8_t>(b3 >> 3);
    c.write = write;
    c.command = static_cast<std::uint8_t>(((b3 & 0x01) << 3) | (b4 >> 5));
    c.length = length;
    std::uint8_t check = b3 ^ b4;
    if (write) {
        for (std::size_t i = 0; i < length; ++i) {
            c.payload[i] = m_buffer[FRAME_HEADER_LENGTH + i];
            check ^= c.payload[i];
        }
    }
    frame.checkOk = m_buffer[total - 1] == static_cast<std::uint8_t>(~check);
    frame.addressOk = c.address == DEVICE_ADDRESS;
    frame.reservedOk = (b3 & 0x04) == 0;
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
    return Result::FrameReady;
}

}  // namespace kestro::devsim
