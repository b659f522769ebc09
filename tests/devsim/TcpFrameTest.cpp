// The TCP frames: request layout against known byte strings, the parser on whole, split,
// glued and broken input, and the reply bytes.

#include <gtest/gtest.h>

#include "DevSimClients.h"
#include "devsim/TcpFrame.h"

namespace kestro::devsim {
namespace {

using test::Bytes;
using test::Cmd;

struct FrameCase {
    const char* name;
    LinkCommand command;
    Bytes frame;
};

class RequestFrameTest : public ::testing::TestWithParam<FrameCase> {};

// Round trip in both directions: the builder must produce exactly the listed bytes, and the parser
// must recover the same fields from them and keep no leftover bytes.
TEST_P(RequestFrameTest, BuildsAndParsesTheKnownBytes) {
    EXPECT_EQ(BuildRequestFrame(GetParam().command), GetParam().frame);

    FrameParser p;
    p.Feed(GetParam().frame.data(), GetParam().frame.size());
    FrameParser::Frame f;
    std::size_t skipped = 0;
    ASSERT_EQ(p.Next(f, skipped), FrameParser::Result::FrameReady);
    EXPECT_TRUE(f.Good()) << f.Problem();
    const LinkCommand& want = GetParam().command;
    EXPECT_EQ(f.command.command, want.command);
    EXPECT_EQ(f.command.address, want.address);
    EXPECT_EQ(f.command.write, want.write);
    EXPECT_EQ(f.command.length, want.length);
    if (want.write) {
        // Only the first `length` payload bytes are compared, because the command's payload buffer
        // can be longer than the data it carries.
        EXPECT_TRUE(std::equal(want.payload.begin(), want.payload.begin() + want.length,
                               f.command.payload.begin()));
    }
    EXPECT_EQ(p.Buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RequestFrameTest,
    ::testing::Values(
        FrameCase{"IdentityRequest",
                  Cmd(0, true, {0x04, 0xFB}),
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x04, 0xFB, 0xFB}},
        FrameCase{"IdentityRead", Cmd(0, false, {}, 7), {0xFF, 0xFE, 0xFD, 0xF8, 0x06, 0x01}},
        FrameCase{"EraseBlock",
                  Cmd(1, true, {0x04, 0xFB}),
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x21, 0x04, 0xFB, 0xDB}},
        FrameCase{"ReadTwo", Cmd(0, false, {}, 2), {0xFF, 0xFE, 0xFD, 0xF8, 0x01, 0x06}},
        FrameCase{"StatusRead", Cmd(1, false, {}, 11), {0xFF, 0xFE, 0xFD, 0xF8, 0x2A, 0x2D}},
        FrameCase{"WriteTwo",
                  Cmd(0, true, {0x01, 0x02}),
                  {0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x01, 0x02, 0x07}},
        // Command 9: bit 3 goes into byte 3 bit 0, bits 2-0 into byte 4; check = ~(F9 ^ 20).
        FrameCase{"CommandNineRead", Cmd(9, false, {}, 1), {0xFF, 0xFE, 0xFD, 0xF9, 0x20, 0x26}}),
    [](const auto& info) { return std::string(info.param.name); });

// A full 32-byte chunk gives the longest frame; the cases above show 6 bytes of framing around a
// payload (2 data bytes give 8), so 32 + 6 = 38 = MAX_FRAME_LENGTH.
TEST(FrameParser, FullChunkWriteFrameIs38Bytes) {
    Bytes data(32);
    for (int i = 0; i < 32; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    Bytes frame = BuildRequestFrame(Cmd(CMDCODE_DATA, true, data));
    ASSERT_EQ(frame.size(), MAX_FRAME_LENGTH);
    EXPECT_EQ(frame[3], 0xFA);
    EXPECT_EQ(frame[4], 0x7F);  // command 3, length 32
}

TEST(FrameParser, FramesSplitAnywhereAndGluedTogetherAreFound) {
    Bytes stream;
    // The four frames cover an address set, a full chunk write, a full chunk read and a status
    // read.
    std::vector<LinkCommand> sent = {Cmd(1, true, test::SetAddressPayload(0x123456)),
                                     Cmd(3, true, Bytes(32, 0xA5)), Cmd(3, false, {}, 32),
                                     Cmd(1, false, {}, 11)};
    for (const auto& c : sent) {
        Bytes f = BuildRequestFrame(c);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Feed one byte at a time: the parser must wait for whole frames.
    FrameParser p;
    std::vector<LinkCommand> got;
    for (std::uint8_t b : stream) {
        p.Feed(&b, 1);
        FrameParser::Frame f;
        std::size_t skipped = 0;
        FrameParser::Result r;
        // After each byte, Next is called until it asks for more data; any result other than
        // FrameReady fails the test, so no garbage may be reported on a clean stream.
        while ((r = p.Next(f, skipped)) != FrameParser::Result::NeedMore) {
            ASSERT_EQ(r, FrameParser::Result::FrameReady);
            EXPECT_TRUE(f.Good());
            got.push_back(f.command);
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].command, sent[i].command);
        EXPECT_EQ(got[i].write, sent[i].write);
        EXPECT_EQ(got[i].length, sent[i].length);
        // Here the whole payload is compared, so bytes beyond `length` must match as well.
        EXPECT_EQ(got[i].payload, sent[i].payload);
    }
}

TEST(FrameParser, GarbageBeforeAMarkIsSkippedAsOneRun) {
    // The FF FE pairs inside the garbage are not followed by the rest of the mark, so they do not
    // stop the skip: all six bytes come back as one Garbage result.
    Bytes stream = {0x00, 0xFF, 0xFE, 0x11, 0xFF, 0x22};
    Bytes f = BuildRequestFrame(Cmd(1, false, {}, 11));
    stream.insert(stream.end(), f.begin(), f.end());
    FrameParser p;
    p.Feed(stream.data(), stream.size());
    FrameParser::Frame frame;
    std::size_t skipped = 0;
    ASSERT_EQ(p.Next(frame, skipped), FrameParser::Result::Garbage);
    EXPECT_EQ(skipped, 6u);
    ASSERT_EQ(p.Next(frame, skipped), FrameParser::Result::FrameReady);
    EXPECT_TRUE(frame.Good());
    EXPECT_EQ(frame.command.length, 11);
}

TEST(FrameParser, PartialMarkAtTheEndIsKeptForTheNextFeed) {
    FrameParser p;
    Bytes a = {0x55, 0xFF, 0xFE};
    p.Feed(a.data(), a.size());
    FrameParser::Frame frame;
    std::size_t skipped = 0;
    // Only 0x55 is skipped; the trailing FF FE could be the start of a mark and stays buffered, so
    // the next call asks for more data.
    ASSERT_EQ(p.Next(frame, skipped), FrameParser::Result::Garbage);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(p.Next(frame, skipped), FrameParser::Result::NeedMore);
    Bytes b = {0xFD, 0xF8, 0x01, 0x06};
    p.Feed(b.data(), b.size());
    ASSERT_EQ(p.Next(frame, skipped), FrameParser::Result::FrameReady);
    EXPECT_TRUE(frame.Good());
}

// Each flag is the expected result of one check: the check byte, the address and the reserved bit.
struct BadFrameCase {
    const char* name;
    Bytes frame;
    bool checkOk, addressOk, reservedOk;
};

class BadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrameTest, IsHandedOutWithItsProblem) {
    FrameParser p;
    p.Feed(GetParam().frame.data(), GetParam().frame.size());
    FrameParser::Frame f;
    std::size_t skipped = 0;
    // A broken frame is still handed out as FrameReady, with its flags and a problem text, and is
    // fully consumed rather than skipped as garbage.
    ASSERT_EQ(p.Next(f, skipped), FrameParser::Result::FrameReady);
    EXPECT_FALSE(f.Good());
    EXPECT_FALSE(f.Problem().empty());
    EXPECT_EQ(f.checkOk, GetParam().checkOk);
    EXPECT_EQ(f.addressOk, GetParam().addressOk);
    EXPECT_EQ(f.reservedOk, GetParam().reservedOk);
    EXPECT_EQ(p.Buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        BadFrameCase{
            "WrongCheck", {0xFF, 0xFE, 0xFD, 0xFA, 0x01, 0x04, 0xFB, 0xFC}, false, true, true},
        // Address 0x1E: byte 3 = F0 | write bit; check recomputed.
        BadFrameCase{
            "WrongAddress", {0xFF, 0xFE, 0xFD, 0xF2, 0x01, 0x04, 0xFB, 0xF3}, true, false, true},
        BadFrameCase{"ReservedBit",
                     {0xFF, 0xFE, 0xFD, 0xFC, 0x06, static_cast<std::uint8_t>(~(0xFC ^ 0x06))},
                     true,
                     true,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyFrame, AckDataNakAndSilence) {
    LinkReply ack;
    ack.kind = ReplyKind::Ack;
    // An ack is the three-byte mark plus 0xFF; passing true as the third argument changes the last
    // mark byte from 0xFD to 0xFC.
    EXPECT_EQ(BuildReplyFrame(Cmd(0, true, {4, 0xFB}), ack), (Bytes{0xFF, 0xFE, 0xFD, 0xFF}));
    EXPECT_EQ(BuildReplyFrame(Cmd(0, true, {4, 0xFB}), ack, true), (Bytes{0xFF, 0xFE, 0xFC, 0xFF}));

    LinkReply data;
    data.kind = ReplyKind::Data;
    data.length = 2;
    data.payload[0] = 0x12;
    data.payload[1] = 0x34;
    // A data reply is the mark followed directly by `length` payload bytes.
    EXPECT_EQ(BuildReplyFrame(Cmd(0, false, {}, 2), data), (Bytes{0xFF, 0xFE, 0xFD, 0x12, 0x34}));

    LinkReply refused;
    refused.kind = ReplyKind::Rejected;
    // A rejected write gets the mark plus 0x00, but a rejected read gets no bytes at all.
    EXPECT_EQ(BuildReplyFrame(Cmd(0, true, {2, 0xFD}), refused), (Bytes{0xFF, 0xFE, 0xFD, 0x00}));
    EXPECT_TRUE(BuildReplyFrame(Cmd(0, false, {}, 7), refused).empty());

    LinkReply silent;
    silent.kind = ReplyKind::Silent;
    // A silent reply is empty for a write as well.
    EXPECT_TRUE(BuildReplyFrame(Cmd(0, true, {4, 0xFB}), silent).empty());
}

}  // namespace
}  // namespace kestro::devsim
