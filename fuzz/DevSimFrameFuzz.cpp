// The emulated device's frame parser on any byte stream, fed in pieces of the sizes a TCP
// receive might give. Every step must make progress; every frame handed out carries a length
// of 1 to 32, and a good one is exactly the bytes its own request frame would be.
//
// Input: byte 0 seeds the piece sizes; the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "devsim/TcpFrame.h"

using namespace kestro::devsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint32_t seed = data[0] | 1u;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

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
            }
        }
    }
    FUZZ_CHECK(consumed.size() + parser.Buffered() == length);
    // What is left is shorter than the longest frame, or it would have been taken.
    FUZZ_CHECK(parser.Buffered() < MAX_FRAME_LENGTH);
    return 0;
}
