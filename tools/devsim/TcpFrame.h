#pragma once
// The frames of the TCP bridge, both ways. A request frame:
//   FF FE FD, header byte 3 (address bits 4-0 in bits 7-3, bit 2 zero, bit 1 write, bit 0
//   command bit 3), header byte 4 (command bits 2-0 in bits 7-5, length-1 in bits 4-0),
//   a write's payload, and a check byte: NOT (byte 3 XOR byte 4 XOR every payload byte).
// Replies: FF FE FD FF for an accepted write, FF FE FD followed by the bytes for a read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/LinkCommand.h"

namespace kestro::devsim {

constexpr std::uint8_t FRAME_MARK_0 = 0xFF;
constexpr std::uint8_t FRAME_MARK_1 = 0xFE;
constexpr std::uint8_t FRAME_MARK_2 = 0xFD;
constexpr std::uint8_t WRONG_FRAME_MARK_2 = 0xFC;  // used by the wrong-start-mark fault
constexpr std::size_t FRAME_HEADER_LENGTH = 5;     // mark and the two header bytes
constexpr std::size_t MAX_FRAME_LENGTH = FRAME_HEADER_LENGTH + MAX_PAYLOAD + 1;
constexpr std::uint8_t WRITE_ACK = 0xFF;
constexpr std::uint8_t WRITE_NAK = 0x00;

// Builds the request frame for a command (what the host sends).
std::vector<std::uint8_t> BuildRequestFrame(const LinkCommand& command);

// Builds the reply bytes for a reply; empty when nothing is to be sent (Silent, or a
// refused read). `wrongMark` replaces the third mark byte.
std::vector<std::uint8_t> BuildReplyFrame(const LinkCommand& command, const LinkReply& reply,
                                          bool wrongMark = false);

// Cuts a byte stream into request frames. Bytes in front of a start mark are skipped and
// reported as one bad run; a frame with a wrong check byte, a wrong address or a set
// reserved bit is reported bad but still handed out, so the caller decides what to do.
class FrameParser {
public:
    struct Frame {
        LinkCommand command;
        bool checkOk = true;
        bool addressOk = true;
        bool reservedOk = true;  // bit 2 of byte 3 is zero
        bool Good() const { return checkOk && addressOk && reservedOk; }
        std::string Problem() const;  // what is wrong, empty for a good frame
    };

    void Feed(const std::uint8_t* data, std::size_t length);

    enum class Result { NeedMore, FrameReady, Garbage };
    // Takes the next item from the buffered bytes: a frame (into `frame`), a run of skipped
    // bytes (Garbage, with `skipped` set), or NeedMore when the buffer holds no whole frame.
    Result Next(Frame& frame, std::size_t& skipped);

    std::size_t Buffered() const { return m_buffer.size(); }

private:
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace kestro::devsim
