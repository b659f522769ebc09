// The emulated device's TCP path on any byte stream: the frame parser, fed in pieces of the
// sizes a TCP receive might give, then every frame carried out by the device model and
// answered, as the TCP front end does. Every step must make progress; every frame handed out
// carries a length of 1 to 32, and a good one is exactly the bytes its own request frame
// would be; a reply is never longer than the mark and 32 bytes.
//
// Input: byte 0 seeds the piece sizes and picks the storage size and strictness; the rest is
// the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "devsim/DeviceModel.h"
#include "devsim/TcpFrame.h"

using namespace kestro::devsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint32_t seed = data[0] | 1u;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    // Small storages reach the end of the storage with few frames; 64 KiB is the default.
    static constexpr std::uint32_t STORAGE_SIZES[] = {1, 100, 4096, 65536};
    DeviceOptions options;
    options.storageSize = STORAGE_SIZES[(data[0] >> 6) & 3];
    options.eraseBlockSize = static_cast<std::uint16_t>((data[0] & 0x20) != 0 ? 32 : 4096);
    options.strict = (data[0] & 0x10) != 0;
    options.busyReads = 0;
    DeviceModel model(options);

    FrameParser parser;
    std::vector<std::uint8_t> consumed;  // the stream as the parser took it apart
    std::size_t fed = 0;
    while (fed < length) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 64, length - fed);
        parser.Feed(stream + fed, piece);
        fed += piece;
        for (;;) {
            const std::size_t before = parser.Buffered();
            FrameParser::Frame frame;
            std::size_t skipped = 0;
            const FrameParser::Result r = parser.Next(frame, skipped);
            if (r == FrameParser::Result::NeedMore) {
                FUZZ_CHECK(parser.Buffered() == before);
                break;
            }
            FUZZ_CHECK(parser.Buffered() < before);
            const std::size_t taken = before - parser.Buffered();
            const std::uint8_t* start = stream + consumed.size();
            consumed.insert(consumed.end(), start, start + taken);
            if (r == FrameParser::Result::Garbage) {
                FUZZ_CHECK(skipped == taken);
                continue;
            }
            const LinkCommand& c = frame.command;
            FUZZ_CHECK(c.length >= 1 && c.length <= MAX_PAYLOAD);
            FUZZ_CHECK(c.command <= 15 && c.address <= 31);
            FUZZ_CHECK(frame.Good() == frame.Problem().empty());
            FUZZ_CHECK(start[0] == FRAME_MARK_0 && start[1] == FRAME_MARK_1 &&
                       start[2] == FRAME_MARK_2);
            if (frame.Good()) {
                const std::vector<std::uint8_t> rebuilt = BuildRequestFrame(c);
                FUZZ_CHECK(rebuilt.size() == taken &&
                           std::equal(rebuilt.begin(), rebuilt.end(), start));
            } else if (options.strict) {
                continue;
            }
            const LinkReply reply = model.Handle(c);
            const std::vector<std::uint8_t> answer = BuildReplyFrame(c, reply);
            FUZZ_CHECK(answer.size() <= 3 + MAX_PAYLOAD);
            FUZZ_CHECK(reply.kind != ReplyKind::Data || reply.length <= MAX_PAYLOAD);
        }
    }
    FUZZ_CHECK(consumed.size() + parser.Buffered() == length);
    // What is left is shorter than the longest frame, or it would have been taken.
    FUZZ_CHECK(parser.Buffered() < MAX_FRAME_LENGTH);
    return 0;
}
