// The device model on its own: identity encoding, the control, storage and data commands,
// flash semantics, boot loader and busy behaviour, and what it refuses.

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include "DevSimClients.h"
#include "devsim/DeviceModel.h"

namespace kestro::devsim {
namespace {

using test::Bytes;
using test::Cmd;

// Sends a write and expects an acknowledgement.
void Ack(DeviceModel& m, std::uint8_t code, const Bytes& payload) {
    // Sends the command as a write and fails on any reply but Ack. ASSERT only returns from this
    // helper, so the calling test carries on, but the failure is recorded together with the
    // command code.
    LinkReply r = m.Handle(Cmd(code, true, payload));
    ASSERT_EQ(r.kind, ReplyKind::Ack) << "code " << int(code);
}

// Issues a read asking for length bytes, checks that the reply is Data of exactly that length, and
// returns the first r.length payload bytes.
Bytes ReadBytes(DeviceModel& m, std::uint8_t code, std::uint8_t length) {
    LinkReply r = m.Handle(Cmd(code, false, {}, length));
    EXPECT_EQ(r.kind, ReplyKind::Data);
    EXPECT_EQ(r.length, length);
    return Bytes(r.payload.begin(), r.payload.begin() + r.length);
}

// Identity takes two steps: a control write carrying the opcode and its one's complement (opcode ^
// 0xFF), then a control read of IDENTITY_REPLY_LENGTH bytes. A control read with no request before
// it is refused, as the ControlReadWithoutRequest case shows.
Bytes QueryIdentity(DeviceModel& m) {
    Ack(m, CMDCODE_CONTROL, {OP_IDENTITY, OP_IDENTITY ^ 0xFF});
    return ReadBytes(m, CMDCODE_CONTROL, IDENTITY_REPLY_LENGTH);
}

// One identity example: name becomes the test-name suffix, options build the model, and expected
// is the seven-byte reply.
struct IdentityCase {
    const char* name;
    DeviceOptions options;
    Bytes expected;
};

// Builds options from the identity fields alone. The boot version defaults to 1.5, which the reply
// carries in bytes 5 and 6 when the model starts in the boot loader.
DeviceOptions Opt(std::uint8_t type, std::uint16_t hw, std::uint8_t cls, std::uint8_t mode,
                  std::uint8_t major, std::uint8_t minor, std::uint8_t patch, bool boot,
                  std::uint8_t bootMajor = 1, std::uint8_t bootMinor = 5) {
    DeviceOptions o;
    o.type = type;
    o.hwCode = hw;
    o.classByte = cls;
    o.mode = mode;
    o.appMajor = major;
    o.appMinor = minor;
    o.appPatch = patch;
    o.startInBootLoader = boot;
    o.bootMajor = bootMajor;
    o.bootMinor = bootMinor;
    return o;
}

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityTest, ReplyIsEncodedBitForBit) {
    DeviceModel m(GetParam().options);
    EXPECT_EQ(QueryIdentity(m), GetParam().expected);
    // One QueryIdentity call, a write and a read, leaves this counter at exactly one.
    EXPECT_EQ(m.Counters().identityQueries, 1u);
}

// By these examples, byte 0 is the class byte and byte 1 the type. Byte 2 is mode << 2 ORed with
// hardware bits 11-10, and byte 3 holds hardware bits 9-2. Byte 4 has hardware bits 1-0 on top and
// the application major in its low five bits, followed by minor and patch. In the boot loader the
// mode bits are zero, the low five bits hold the boot mark and bytes 5-6 the boot version. For the
// last case, 63 << 2 | 2 = 0xFE and 0x40 | 30 = 0x5E.
INSTANTIATE_TEST_SUITE_P(
    Examples, IdentityTest,
    ::testing::Values(
        IdentityCase{"Defaults", DeviceOptions{}, {0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}},
        IdentityCase{"BootLoader15",
                     Opt(3, 2, 0, 1, 1, 2, 3, true),
                     {0x00, 0x03, 0x00, 0x00, 0x9F, 0x01, 0x05}},
        IdentityCase{"Type1Hw4095App000",
                     Opt(1, 4095, 0, 1, 0, 0, 0, false),
                     {0x00, 0x01, 0x07, 0xFF, 0xC0, 0x00, 0x00}},
        IdentityCase{"ClassByte1Mode0",
                     Opt(3, 2, 1, 0, 1, 2, 3, false),
                     {0x01, 0x03, 0x00, 0x00, 0x81, 0x02, 0x03}},
        // Hardware code 0x801: bits 11-10 = 2, bits 9-2 = 0x00, bits 1-0 = 1; mode 63.
        IdentityCase{"HighHwBitsAndMode63",
                     Opt(7, 0x801, 0, 63, 30, 255, 254, false),
                     {0x00, 0x07, 0xFE, 0x00, 0x5E, 0xFF, 0xFE}}),
    [](const auto& info) { return std::string(info.param.name); });

// A short read returns the leading bytes and leaves the request in place. A nine-byte read then
// still answers it, padding the two bytes past the seven-byte reply with zeros.
TEST(DeviceModel, IdentityReadCanBeShorterOrLongerThanSevenBytes) {
    DeviceModel m;
    Ack(m, CMDCODE_CONTROL, {OP_IDENTITY, OP_IDENTITY ^ 0xFF});
    EXPECT_EQ(ReadBytes(m, CMDCODE_CONTROL, 2), (Bytes{0x00, 0x03}));
    Bytes longer = ReadBytes(m, CMDCODE_CONTROL, 9);
    EXPECT_EQ(longer, (Bytes{0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03, 0x00, 0x00}));
}

// Multi-byte fields are low byte first: 00 00 01 00 is a storage size of 65536, 00 10 is a
// 4096-byte erase block, and 02 00 is hardware code 2. Type 3 and version 1.2.3 complete the
// reply, all from the default options.
TEST(DeviceModel, InfoReplyHasTwelveBytesAfterItsRequest) {
    DeviceModel m;
    Ack(m, CMDCODE_CONTROL, {OP_INFO, OP_INFO ^ 0xFF});
    Bytes info = ReadBytes(m, CMDCODE_CONTROL, INFO_REPLY_LENGTH);
    // Storage size, erase block size, type, hardware code, application version.
    EXPECT_EQ(info, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x03, 0x02, 0x00, 1, 2, 3}));
    EXPECT_EQ(m.Counters().infoReads, 1u);
}

// A status read needs no request first. Byte 0 holds the flags and bytes 6-7 the erase block size
// low byte first, so 0x1234 gives 34 12. Byte 8 is the chunk pause and byte 9 the erase time;
// busyReads = 0 keeps the busy bit out of byte 0.
TEST(DeviceModel, StatusCarriesBlockSizePauseAndEraseTime) {
    DeviceOptions o;
    o.eraseBlockSize = 0x1234;
    o.chunkPauseMs = 7;
    o.eraseTime = 9;
    o.busyReads = 0;
    DeviceModel m(o);
    Bytes s = ReadBytes(m, CMDCODE_STORAGE, STORAGE_STATUS_LENGTH);
    EXPECT_EQ(s[0], STATUS_READY);
    EXPECT_EQ(s[6], 0x34);
    EXPECT_EQ(s[7], 0x12);
    EXPECT_EQ(s[8], 7);
    EXPECT_EQ(s[9], 9);
    EXPECT_EQ(m.Counters().statusReads, 1u);
}

// Each erase or chunk write makes the next busyReads status reads show busy. With 2, the first and
// second reads after the erase are busy and the third shows ready alone.
TEST(DeviceModel, BusyForTheSetNumberOfStatusReadsAfterEraseAndWrite) {
    DeviceOptions o;
    o.busyReads = 2;
    DeviceModel m(o);
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0] & STATUS_BUSY, 0);
    Ack(m, CMDCODE_STORAGE, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF});
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0], STATUS_READY | STATUS_BUSY);
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0], STATUS_READY | STATUS_BUSY);
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0], STATUS_READY);
    Ack(m, CMDCODE_DATA, Bytes(32, 0x00));
    // The first read after the chunk write spends one of the two busy reads.
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0] & STATUS_BUSY, STATUS_BUSY);
    // Looking at the status from a test does not use up a busy read.
    EXPECT_EQ(m.Status()[0] & STATUS_BUSY, STATUS_BUSY);
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0] & STATUS_BUSY, STATUS_BUSY);
    // Both busy reads are now spent, so the bit is clear.
    EXPECT_EQ(ReadBytes(m, CMDCODE_STORAGE, 11)[0] & STATUS_BUSY, 0);
}

// The timing checks: the first chunk write or status read after a chunk write must wait the
// chunk pause, after an erase the erase time; only that first command is measured.
TEST(DeviceModel, TimingChecksCountWhatComesTooSoon) {
    DeviceOptions o;
    o.chunkPauseMs = 20;
    o.eraseTime = 10;  // 40 ms
    o.busyReads = 0;
    o.checkTiming = true;
    DeviceModel m(o);
    // A clock of the test's own: "at once" and "after the pause" whatever the machine's load.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    m.SetClock([&now] { return now; });
    std::vector<DeviceEvent> early;
    m.SetObserver([&early](const DeviceEvent& e) {
        // Keeps only events with a non-negative earlyGapUs; their count tracks timingViolations
        // throughout this test.
        if (e.earlyGapUs >= 0) {
            early.push_back(e);
        }
    });
    // Stays -1 until a first command after a chunk write or erase has been measured.
    EXPECT_EQ(m.Counters().shortestGapUs, -1);
    Ack(m, CMDCODE_DATA, Bytes(32, 0x00));
    ReadBytes(m, CMDCODE_STORAGE, 11);  // at once: too soon
    // This read is not the first command after the chunk write, so it is neither measured nor
    // counted, though it comes just as soon.
    ReadBytes(m, CMDCODE_STORAGE, 11);  // not measured
    EXPECT_EQ(m.Counters().timingViolations, 1u);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].name, CommandName::StorageStatus);
    // The 20 ms chunk pause is required as 20000 µs.
    EXPECT_EQ(early[0].neededUs, 20000);
    EXPECT_FALSE(early[0].afterErase);
    EXPECT_EQ(m.Counters().shortestGapNeededUs, 20000);

    // An erase followed at the same instant by a chunk: the chunk is the first command after an
    // erase, so it must wait the erase time, and eraseTime 10 shows as 40000 µs.
    Ack(m, CMDCODE_STORAGE, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF});
    Ack(m, CMDCODE_DATA, Bytes(32, 0x00));  // a chunk at once after the erase: too soon
    EXPECT_EQ(m.Counters().timingViolations, 2u);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[1].name, CommandName::WriteChunk);
    EXPECT_EQ(early[1].neededUs, 40000);
    EXPECT_TRUE(early[1].afterErase);

    // The clock is at 19 ms. This status read is the first command after the chunk sent just after
    // the erase, so it falls 1 ms short.
    now += std::chrono::milliseconds(19);  // still too soon after the chunk...
    ReadBytes(m, CMDCODE_STORAGE, 11);
    EXPECT_EQ(m.Counters().timingViolations, 3u);
    // This chunk follows a status read rather than a chunk write, so it is not measured; the read
    // after it is measured against it.
    Ack(m, CMDCODE_DATA, Bytes(32, 0x00));
    now += std::chrono::milliseconds(20);  // ...the chunk pause is over
    ReadBytes(m, CMDCODE_STORAGE, 11);
    // A gap of exactly 20 ms equals the pause and is not counted.
    EXPECT_EQ(m.Counters().timingViolations, 3u);

    // As a fault, what comes too soon is refused as well, and changes nothing.
    DeviceFaults f;
    f.refuseEarly = true;
    m.SetFaults(f);
    // This chunk follows a status read, so it is not measured and is acked; the next chunk is
    // measured against it.
    Ack(m, CMDCODE_DATA, Bytes(32, 0x00));
    const auto before = m.Storage();
    // Sent at the same instant, this chunk comes too soon after the previous one. It is refused,
    // its 0x0F never reaches storage, and it still counts as the fourth violation.
    const LinkReply r = m.Handle(test::Cmd(CMDCODE_DATA, true, Bytes(32, 0x0F)));
    EXPECT_EQ(r.kind, ReplyKind::Rejected);
    EXPECT_EQ(m.Storage(), before);
    EXPECT_EQ(m.Counters().timingViolations, 4u);
}

// Three 4096-byte blocks loaded with zeros, so erased bytes stand out as 0xFF.
TEST(DeviceModel, FlashSemanticsEraseSetsTheBlockAndWritesAnd) {
    DeviceOptions o;
    o.storageSize = 3 * 4096;
    DeviceModel m(o);
    std::vector<std::uint8_t> all(o.storageSize, 0x00);
    ASSERT_TRUE(m.LoadStorage(all));

    // Erase with the address inside the second block: exactly that block becomes 0xFF.
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(4096 + 100));
    EXPECT_EQ(m.Address(), 4196u);
    // Erases the block holding the address, 4096 through 8191, as the checks on either side show.
    Ack(m, CMDCODE_STORAGE, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF});
    auto s = m.Storage();
    EXPECT_EQ(s[4095], 0x00);
    EXPECT_EQ(s[4096], 0xFF);
    EXPECT_EQ(s[8191], 0xFF);
    EXPECT_EQ(s[8192], 0x00);

    // Two writes at the same place without an erase: the bytes are ANDed.
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(4096 + 32));
    Ack(m, CMDCODE_DATA, Bytes(32, 0xF0));
    // 0xF0 AND 0x3C is 0x30. The bytes at 4096+31 and 4096+64 lie just outside the 32-byte chunk
    // and keep the erased 0xFF.
    Ack(m, CMDCODE_DATA, Bytes(32, 0x3C));
    s = m.Storage();
    EXPECT_EQ(s[4096 + 31], 0xFF);
    EXPECT_EQ(s[4096 + 32], 0x30);
    EXPECT_EQ(s[4096 + 63], 0x30);
    EXPECT_EQ(s[4096 + 64], 0xFF);
    // The address does not move on by itself: a read gives the same place.
    EXPECT_EQ(ReadBytes(m, CMDCODE_DATA, 32), Bytes(32, 0x30));
    const auto c = m.Counters();
    EXPECT_EQ(c.erases, 1u);
    EXPECT_EQ(c.chunkWrites, 2u);
    EXPECT_EQ(c.chunkReads, 1u);
    // Only the two set-address commands count as address sets; the chunk writes and the read leave
    // that counter alone.
    EXPECT_EQ(c.addressSets, 2u);
}

// With 5000 bytes and 4096-byte blocks the second block runs from 4096 through 4999. Erasing from
// 4999 clears that short block, and storage stays 5000 bytes.
TEST(DeviceModel, LastPartialEraseBlockEndsAtTheStorageEnd) {
    DeviceOptions o;
    o.storageSize = 5000;
    o.eraseBlockSize = 4096;
    DeviceModel m(o);
    ASSERT_TRUE(m.LoadStorage(std::vector<std::uint8_t>(5000, 0)));
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(4999));
    Ack(m, CMDCODE_STORAGE, {OP_ERASE_BLOCK, OP_ERASE_BLOCK ^ 0xFF});
    auto s = m.Storage();
    ASSERT_EQ(s.size(), 5000u);
    EXPECT_EQ(s[4095], 0x00);
    EXPECT_EQ(s[4096], 0xFF);
    EXPECT_EQ(s[4999], 0xFF);
}

struct RefusedCase {
    const char* name;
    LinkCommand command;
    std::uint32_t address;  // set first
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Each case sets the address and snapshots storage and counters, then sends one command. That
// command must be rejected and counted once in rejected, leaving storage, chunkWrites and erases
// untouched.
TEST_P(RefusedTest, IsRejectedAndChangesNothing) {
    DeviceOptions o;
    o.storageSize = 4096;
    DeviceModel m(o);
    // The address set must be acked even at 4096, the storage size in EraseOutside; the range is
    // checked by the erase.
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(GetParam().address));
    const auto before = m.Storage();
    const auto countersBefore = m.Counters();
    LinkReply r = m.Handle(GetParam().command);
    EXPECT_EQ(r.kind, ReplyKind::Rejected);
    EXPECT_EQ(m.Storage(), before);
    const auto c = m.Counters();
    EXPECT_EQ(c.rejected, countersBefore.rejected + 1);
    EXPECT_EQ(c.chunkWrites, countersBefore.chunkWrites);
    EXPECT_EQ(c.erases, countersBefore.erases);
}

// 0x04 ^ 0xFF is 0xFB, so 0xFA is a bad complement. 0x02 with 0xFD and 0x05 with 0xFA are well
// formed but unknown. A three-byte set-address is too short. 4096 - 16 + 32 overruns the storage
// by 16 bytes and 4096 - 31 + 32 by one byte.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedTest,
    ::testing::Values(
        RefusedCase{"ControlReadWithoutRequest", Cmd(CMDCODE_CONTROL, false, {}, 7), 0},
        RefusedCase{"BadComplement", Cmd(CMDCODE_CONTROL, true, {0x04, 0xFA}), 0},
        RefusedCase{"OneByteControl", Cmd(CMDCODE_CONTROL, true, {0x04}), 0},
        RefusedCase{"UnknownControlOpcode", Cmd(CMDCODE_CONTROL, true, {0x02, 0xFD}), 0},
        RefusedCase{"UnknownStorageOpcode", Cmd(CMDCODE_STORAGE, true, {0x05, 0xFA}), 0},
        RefusedCase{"ShortSetAddress", Cmd(CMDCODE_STORAGE, true, {0x03, 0xFC, 0x00}), 0},
        RefusedCase{"UnknownCommandCode", Cmd(2, true, Bytes(32, 0)), 0},
        RefusedCase{"CommandCode15Read", Cmd(15, false, {}, 4), 0},
        RefusedCase{"WritePastTheEnd", Cmd(CMDCODE_DATA, true, Bytes(32, 0)), 4096 - 16},
        RefusedCase{"ReadPastTheEnd", Cmd(CMDCODE_DATA, false, {}, 32), 4096 - 31},
        RefusedCase{"EraseOutside", Cmd(CMDCODE_STORAGE, true, {0x04, 0xFB}), 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// 4096 - 32 + 32 ends exactly at the storage size, so a chunk ending there is allowed and writes
// the last byte.
TEST(DeviceModel, LastChunkAtTheVeryEndIsAccepted) {
    DeviceOptions o;
    o.storageSize = 4096;
    DeviceModel m(o);
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(4096 - 32));
    Ack(m, CMDCODE_DATA, Bytes(32, 0x5A));
    EXPECT_EQ(m.Storage().back(), 0x5A);
}

struct LeaveBootCase {
    const char* name;
    LeaveBootMode mode;
    std::uint32_t after;
    int requestsUntilApplication;  // -1: never
};

class LeaveBootTest : public ::testing::TestWithParam<LeaveBootCase> {};

// Starts in the boot loader and checks the boot mark in the low five bits of identity byte 4. It
// then sends up to five leave requests and records the one after which the model left; every
// request is acked, even when the model stays.
TEST_P(LeaveBootTest, BootLoaderIsLeftAsConfigured) {
    DeviceOptions o;
    o.startInBootLoader = true;
    o.leaveBoot = GetParam().mode;
    o.leaveBootAfter = GetParam().after;
    DeviceModel m(o);
    ASSERT_TRUE(m.InBootLoader());
    EXPECT_EQ(QueryIdentity(m)[4] & 0x1F, IDENTITY_BOOT_MARK);
    int left = -1;
    for (int i = 1; i <= 5; ++i) {
        Ack(m, CMDCODE_CONTROL, {OP_LEAVE_BOOT, OP_LEAVE_BOOT ^ 0xFF});
        if (!m.InBootLoader()) {
            left = i;
            break;
        }
    }
    EXPECT_EQ(left, GetParam().requestsUntilApplication);
    if (left > 0) {
        // Once out, the identity is the default application reply of the Defaults case.
        EXPECT_EQ(QueryIdentity(m), (Bytes{0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}));
    }
}

// AtOnce leaves on the first request, AfterRequests with 3 on the third, and Never not within
// five.
INSTANTIATE_TEST_SUITE_P(Modes, LeaveBootTest,
                         ::testing::Values(LeaveBootCase{"AtOnce", LeaveBootMode::AtOnce, 1, 1},
                                           LeaveBootCase{"AfterThree", LeaveBootMode::AfterRequests,
                                                         3, 3},
                                           LeaveBootCase{"Never", LeaveBootMode::Never, 1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceModel, FinishIsAcknowledgedAndCounted) {
    DeviceModel m;
    Ack(m, CMDCODE_CONTROL, {OP_FINISH, OP_FINISH ^ 0xFF});
    EXPECT_EQ(m.Counters().finishes, 1u);
    // After the finish a control read has no request to answer.
    EXPECT_EQ(m.Handle(Cmd(CMDCODE_CONTROL, false, {}, 7)).kind, ReplyKind::Rejected);
}

// Frames count from 1, one per Handle call. With stallReplyAtFrame 2 only the second reply carries
// holdMs 900, and later frames get 0, so the stall fires once.
TEST(DeviceModel, StallHoldsBackOnlyTheNamedReplyOnce) {
    DeviceFaults f;
    f.stallReplyAtFrame = 2;
    f.stallReplyMs = 900;
    DeviceModel m(DeviceOptions{}, f);
    std::vector<std::uint32_t> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(
            m.Handle(Cmd(CMDCODE_CONTROL, true, {OP_IDENTITY, OP_IDENTITY ^ 0xFF})).holdMs);
    }
    EXPECT_EQ(held, (std::vector<std::uint32_t>{0, 900, 0, 0}));
}

// A new model holds 65536 bytes of 0xFF. A load of any other size returns false and changes
// nothing, and EraseAll returns every byte to 0xFF.
TEST(DeviceModel, StorageLoadsOnlyAtItsOwnSize) {
    DeviceModel m;
    EXPECT_EQ(m.Storage(), std::vector<std::uint8_t>(65536, 0xFF));
    EXPECT_FALSE(m.LoadStorage(std::vector<std::uint8_t>(1000, 0)));
    EXPECT_EQ(m.Storage(), std::vector<std::uint8_t>(65536, 0xFF));
    EXPECT_TRUE(m.LoadStorage(std::vector<std::uint8_t>(65536, 0x11)));
    EXPECT_EQ(m.Storage()[123], 0x11);
    m.EraseAll();
    EXPECT_EQ(m.Storage()[123], 0xFF);
}

// Each handled command produces one event carrying the storage address at that moment.
// NoteBadFrame adds a BadFrame event and bumps badFrames without any command.
TEST(DeviceModel, ObserverSeesEveryCommandWithItsAddress) {
    DeviceModel m;
    std::vector<DeviceEvent> events;
    m.SetObserver([&events](const DeviceEvent& e) { events.push_back(e); });
    Ack(m, CMDCODE_STORAGE, test::SetAddressPayload(0x40));
    Ack(m, CMDCODE_DATA, Bytes(32, 0));
    m.NoteBadFrame("test");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, CommandName::SetAddress);
    EXPECT_EQ(events[1].name, CommandName::WriteChunk);
    EXPECT_EQ(events[1].storageAddress, 0x40u);
    EXPECT_EQ(events[1].reply, ReplyKind::Ack);
    EXPECT_EQ(events[2].kind, DeviceEvent::Kind::BadFrame);
    EXPECT_EQ(m.Counters().badFrames, 1u);
}

struct InvalidOptionCase {
    const char* name;
    DeviceOptions options;
};

// Takes a captureless lambda as a plain function pointer and applies it to default options, so
// each case differs from the defaults only in the fields it changes.
DeviceOptions With(void (*change)(DeviceOptions&)) {
    DeviceOptions o;
    change(o);
    return o;
}

class InvalidOptionTest : public ::testing::TestWithParam<InvalidOptionCase> {};

// ValidateOptions returns text describing a problem; each case here must produce some.
TEST_P(InvalidOptionTest, IsReported) {
    EXPECT_FALSE(ValidateOptions(GetParam().options).empty());
}

// hwCode 4096 exceeds the twelve identity bits (4095 is accepted above), and mode 64 exceeds the
// six bits. appMajor 31 would equal the boot mark 0x1F in byte 4. Storage size must be non-zero
// and 0x1000001 is refused. Block size must be non-zero, and AfterRequests needs at least one
// request.
INSTANTIATE_TEST_SUITE_P(
    Options, InvalidOptionTest,
    ::testing::Values(
        InvalidOptionCase{"HwCode4096", With([](DeviceOptions& o) { o.hwCode = 4096; })},
        InvalidOptionCase{"Mode64", With([](DeviceOptions& o) { o.mode = 64; })},
        InvalidOptionCase{"AppMajor31", With([](DeviceOptions& o) { o.appMajor = 31; })},
        InvalidOptionCase{"StorageZero", With([](DeviceOptions& o) { o.storageSize = 0; })},
        InvalidOptionCase{"StorageTooBig",
                          With([](DeviceOptions& o) { o.storageSize = 0x1000001; })},
        InvalidOptionCase{"BlockZero", With([](DeviceOptions& o) { o.eraseBlockSize = 0; })},
        InvalidOptionCase{"AfterZero", With([](DeviceOptions& o) {
                              o.leaveBoot = LeaveBootMode::AfterRequests;
                              o.leaveBootAfter = 0;
                          })}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty result means the options are accepted; the defaults must be.
TEST(DeviceModel, DefaultOptionsAreValid) {
    EXPECT_EQ(ValidateOptions(DeviceOptions{}), "");
}

}  // namespace
}  // namespace kestro::devsim
