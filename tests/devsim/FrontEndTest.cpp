// Both front ends on a live model: a host-side client writes the storage the way the write
// job does and reads it back, and every fault makes its fault happen.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "DevSimClients.h"
#include "devsim/DeviceModel.h"
#include "devsim/HidFrontEnd.h"
#include "devsim/TcpFrontEnd.h"
#include "link/SimHidPlatform.h"

namespace kestro::devsim {
namespace {

using test::Bytes;
using test::Cmd;
using test::DeviceClient;
using namespace std::chrono_literals;

// Selects which front end a Bench builds; LinkName turns it into a test-name suffix.
enum class Link { Tcp, Hid };

const char* LinkName(Link l) {
    return l == Link::Tcp ? "Tcp" : "Hid";
}

// A model with one front end and a client connected to it.
struct Bench {
    // Builds the model, then one front end and its client. ready is true only if every step
    // succeeded, so tests assert it before using the client.
    explicit Bench(Link l, const DeviceOptions& o = {}, const DeviceFaults& f = {})
        : link(l), model(o, f) {
        if (link == Link::Tcp) {
            // Port 0 is passed, and every later use takes the port from Port() after Start, which
            // the listen test checks is non-zero.
            tcp = std::make_unique<TcpFrontEnd>(model, 0);
            ready = tcp->Start();
            tcpClient = std::make_unique<test::TcpTestClient>();
            // Short-circuits, so a failed Start skips the connect.
            ready = ready && tcpClient->Connect(tcp->Port());
        } else {
            hid = std::make_shared<HidFrontEnd>(model);
            // Plugs the HID front end into the simulated platform and keeps its slot, then opens a
            // client on the same platform.
            slot = platform.Plug(hid);
            hidClient = std::make_unique<test::HidTestClient>(platform);
            ready = hidClient->Open();
        }
    }
    // Returns the chosen link's client through the shared DeviceClient interface. The other link's
    // pointer stays null, so link-specific calls on tcpClient or hidClient appear only in cases
    // built for that link.
    DeviceClient& Client() {
        if (link == Link::Tcp) {
            return *tcpClient;
        }
        return *hidClient;
    }

    Link link;
    // Declared before the front ends and clients, which are given it at construction. It is built
    // first and destroyed after all of them.
    DeviceModel model;
    bool ready = false;
    std::unique_ptr<TcpFrontEnd> tcp;
    std::unique_ptr<test::TcpTestClient> tcpClient;
    SimHidPlatform platform;
    std::shared_ptr<HidFrontEnd> hid;
    int slot = -1;
    std::unique_ptr<test::HidTestClient> hidClient;
};

// Each byte is seed + 13i + i/256, truncated. 13i alone repeats every 256 bytes, and the i >> 8
// term shifts each 256-byte stretch, so i = 256 gives seed + 1 rather than seed.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    }
    return b;
}

// Status reads until the busy bit is clear; false when it never clears (a hang guard).
bool WaitNotBusy(DeviceClient& c) {
    for (int i = 0; i < 1000; ++i) {
        auto s = c.Status();
        if (!s) {
            return false;
        }
        if (((*s)[0] & STATUS_BUSY) == 0) {
            return true;
        }
    }
    return false;
}

class StorageRoundTrip : public ::testing::TestWithParam<Link> {};

// Follows the write job: identity, then status for ready and block size. For each block it sets
// the address, erases, waits, and writes 32-byte chunks with a wait after each; finally everything
// is read back.
TEST_P(StorageRoundTrip, WriteJobThenReadBackGivesTheData) {
    DeviceOptions o;
    o.busyReads = 2;
    Bench b(GetParam(), o);
    ASSERT_TRUE(b.ready);
    DeviceClient& c = b.Client();

    auto id = c.Identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (Bytes{0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}));
    auto status = c.Status();
    ASSERT_TRUE(status);
    ASSERT_EQ((*status)[0] & STATUS_READY, STATUS_READY);
    // The block size comes from status bytes 6-7, low byte first.
    const std::uint32_t block = (*status)[6] | ((*status)[7] << 8);
    ASSERT_EQ(block, 4096u);

    // Whatever was there before: the erase must clear it.
    std::vector<std::uint8_t> dirty(65536, 0x00);
    // Loaded after the status read, so the 0xFF checked later must come from the erases, not from
    // the model's initial contents.
    ASSERT_TRUE(b.model.LoadStorage(dirty));

    const std::size_t length = 9000;  // two whole blocks and part of a third
    // 32 spare bytes, so the last chunk, which starts at 8992 and runs to 9024, can be sliced from
    // data.
    Bytes data = Pattern(length + 32, 0x21);
    std::size_t pos = 0;
    while (pos < length) {
        ASSERT_TRUE(c.SetAddress(static_cast<std::uint32_t>(pos)));
        // The erase hits the block holding pos. pos is a multiple of 4096 here because each inner
        // loop advances it by exactly one block unless it reaches length.
        ASSERT_TRUE(c.EraseBlock());
        ASSERT_TRUE(WaitNotBusy(c));
        // off and pos both advance by 32, so the loop ends after 128 chunks or once pos reaches
        // length; pos 0, 4096 and 8192 start the three erases.
        for (std::uint32_t off = 0; off < block && pos < length; off += 32, pos += 32) {
            Bytes chunk(data.begin() + pos, data.begin() + pos + 32);
            ASSERT_TRUE(c.WriteChunk(static_cast<std::uint32_t>(pos), chunk)) << pos;
            ASSERT_TRUE(WaitNotBusy(c));
        }
    }
    for (pos = 0; pos < length; pos += 32) {
        auto back = c.ReadChunk(static_cast<std::uint32_t>(pos));
        ASSERT_TRUE(back) << pos;
        ASSERT_EQ(*back, Bytes(data.begin() + pos, data.begin() + pos + 32)) << pos;
    }
    const auto storage = b.model.Storage();
    // (9000 + 31) / 32 * 32 is 9024: the last chunk carries 24 bytes past the requested length.
    const std::size_t written = (length + 31) / 32 * 32;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + written, storage.begin()));
    // The rest of the third erase block is erased; the fourth block was never touched.
    EXPECT_EQ(storage[written], 0xFF);
    EXPECT_EQ(storage[3 * 4096 - 1], 0xFF);
    EXPECT_EQ(storage[3 * 4096], 0x00);
    const auto n = b.model.Counters();
    // 3 erases, and 9024 / 32 = 282 chunk writes and reads; no frame on either link was bad.
    EXPECT_EQ(n.erases, 3u);
    EXPECT_EQ(n.chunkWrites, written / 32);
    EXPECT_EQ(n.chunkReads, written / 32);
    EXPECT_EQ(n.badFrames, 0u);

    // Writing over written bytes without an erase ANDs them.
    ASSERT_TRUE(c.WriteChunk(0, Bytes(32, 0x0F)));
    auto anded = c.ReadChunk(0);
    ASSERT_TRUE(anded);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ((*anded)[i], data[i] & 0x0F);
    }
}

INSTANTIATE_TEST_SUITE_P(BothLinks, StorageRoundTrip, ::testing::Values(Link::Tcp, Link::Hid),
                         [](const auto& info) { return std::string(LinkName(info.param)); });

// ---- Faults, one table ----------------------------------------------------------------------

struct FaultCase {
    std::string name;
    Link link;
    std::function<void(DeviceOptions&, DeviceFaults&)> setup;
    std::function<void(Bench&)> check;
};

// gtest prints parameters with this operator, so a failing case shows its name instead of raw
// object bytes.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
    return os << c.name;
}

// The identity request payload: the opcode, then its one's complement.
const Bytes IDENTITY_REQUEST = {OP_IDENTITY, OP_IDENTITY ^ 0xFF};

// Duplicates one scenario for both links with _Tcp and _Hid suffixes, so its check must work
// through Client() or branch on b.link.
std::vector<FaultCase> BothLinks(const std::string& name,
                                 std::function<void(DeviceOptions&, DeviceFaults&)> setup,
                                 std::function<void(Bench&)> check) {
    return {FaultCase{name + "_Tcp", Link::Tcp, setup, check},
            FaultCase{name + "_Hid", Link::Hid, setup, check}};
}

// Builds the table once at instantiation. Each name becomes a test name, so names must be unique
// and made only of letters, digits and underscores.
std::vector<FaultCase> FaultCases() {
    std::vector<FaultCase> cases;
    auto add = [&cases](std::vector<FaultCase> more) {
        cases.insert(cases.end(), more.begin(), more.end());
    };

    // The second chunk write is stored and acked before the connection drops. A fresh connection
    // then works, so the close happens once.
    add({FaultCase{"CloseLinkAfterChunkWrites_Tcp", Link::Tcp,
                   [](DeviceOptions&, DeviceFaults& f) { f.closeLinkAfterChunkWrites = 2; },
                   [](Bench& b) {
                       auto& c = *b.tcpClient;
                       EXPECT_TRUE(c.WriteChunk(0, Bytes(32, 0x11)));
                       EXPECT_TRUE(c.WriteChunk(32, Bytes(32, 0x22)));  // stored and acked
                       EXPECT_TRUE(c.WaitPeerClosed());
                       EXPECT_EQ(b.model.Storage()[32], 0x22);
                       EXPECT_EQ(b.model.Counters().linkCloses, 1u);
                       // Once only: a new connection works on.
                       ASSERT_TRUE(c.Connect(b.tcp->Port()));
                       EXPECT_TRUE(c.WriteChunk(64, Bytes(32, 0x33)));
                       EXPECT_TRUE(c.Identity());
                   }},
         FaultCase{"CloseLinkAfterChunkWrites_Hid", Link::Hid,
                   [](DeviceOptions&, DeviceFaults& f) { f.closeLinkAfterChunkWrites = 2; },
                   [](Bench& b) {
                       // The HID side of the same fault: after the drop a request is refused and
                       // the first poll fails. The next poll answers 0x0100, and writing works
                       // again.
                       auto& c = *b.hidClient;
                       EXPECT_TRUE(c.WriteChunk(0, Bytes(32, 0x11)));
                       EXPECT_TRUE(c.WriteChunk(32, Bytes(32, 0x22)));
                       EXPECT_EQ(b.model.Storage()[32], 0x22);
                       // Dropped: reports are refused until a poll has failed once.
                       EXPECT_FALSE(c.SendRequest(Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST)));
                       EXPECT_FALSE(c.Poll());
                       EXPECT_EQ(c.Poll(), std::optional<std::uint16_t>(0x0100));
                       EXPECT_TRUE(c.WriteChunk(64, Bytes(32, 0x33)));
                   }}});

    // Flipping the byte at 0x105 inverts index 5 of a chunk read from 0x100, while storage keeps
    // the written value. A chunk from 0x120 lies past it and reads the untouched 0xFF.
    add(BothLinks(
        "FlipReadByte", [](DeviceOptions&, DeviceFaults& f) { f.flipReadByteAt = 0x105; },
        [](Bench& b) {
            DeviceClient& c = b.Client();
            Bytes data = Pattern(32, 3);
            ASSERT_TRUE(c.WriteChunk(0x100, data));
            auto back = c.ReadChunk(0x100);
            ASSERT_TRUE(back);
            for (std::size_t i = 0; i < 32; ++i) {
                EXPECT_EQ((*back)[i], i == 5 ? static_cast<std::uint8_t>(~data[i]) : data[i]) << i;
            }
            EXPECT_EQ(b.model.Storage()[0x105], data[5]);  // only the read-back is wrong
            auto other = c.ReadChunk(0x120);
            ASSERT_TRUE(other);
            EXPECT_EQ(*other, Bytes(32, 0xFF));
        }));

    // Identity is a write and a read, two frames, and Status is the third. The fourth frame is
    // answered on neither link, and answered stays at 3.
    add(BothLinks(
        "StopAnsweringAfterFrames",
        [](DeviceOptions&, DeviceFaults& f) { f.stopAnsweringAfterFrames = 3; },
        [](Bench& b) {
            DeviceClient& c = b.Client();
            EXPECT_TRUE(c.Identity());  // two frames
            EXPECT_TRUE(c.Status());    // the third
            if (b.link == Link::Tcp) {
                // No reply bytes arrive within 300 ms.
                EXPECT_TRUE(
                    b.tcpClient->Exchange(Cmd(CMDCODE_STORAGE, false, {}, 11), 300ms).empty());
            } else {
                // Sending, reading and polling all fail once the model stops answering.
                EXPECT_FALSE(b.hidClient->SendRequest(Cmd(CMDCODE_STORAGE, false, {}, 11)));
                EXPECT_FALSE(b.hidClient->ReadReply());
                EXPECT_FALSE(b.hidClient->Poll());
            }
            const auto n = b.model.Counters();
            EXPECT_EQ(n.answered, 3u);
        }));

    // With a 200 ms delay the status reply still arrives intact, with bytes 6-7 giving 4096, and
    // the round trip takes at least the delay.
    add(BothLinks(
        "ReplyDelay", [](DeviceOptions&, DeviceFaults& f) { f.replyDelayMs = 200; },
        [](Bench& b) {
            const auto start = std::chrono::steady_clock::now();
            auto s = b.Client().Status();
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(s);
            EXPECT_EQ((*s)[6], 0x00);
            EXPECT_EQ((*s)[7], 0x10);
            EXPECT_GE(took, 200ms);
        }));

    // Both replies begin FF FE FC. The write reply has one byte after that, and the read reply has
    // the seven identity bytes of the Defaults case.
    add({FaultCase{
        "WrongStartMark_Tcp", Link::Tcp,
        [](DeviceOptions&, DeviceFaults& f) { f.wrongStartMark = true; },
        [](Bench& b) {
            auto& c = *b.tcpClient;
            EXPECT_EQ(c.Exchange(Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST)),
                      (Bytes{0xFF, 0xFE, 0xFC, 0xFF}));
            Bytes r = c.Exchange(Cmd(CMDCODE_CONTROL, false, {}, 7));
            EXPECT_EQ(r, (Bytes{0xFF, 0xFE, 0xFC, 0x00, 0x03, 0x04, 0x00, 0x81, 0x02, 0x03}));
        }}});

    // Built from default options, which start in the application, the model still answers the boot
    // identity with version 1.5. Three acked leave requests leave the boot mark in place.
    add(BothLinks(
        "StuckInBootLoader", [](DeviceOptions&, DeviceFaults& f) { f.stuckInBootLoader = true; },
        [](Bench& b) {
            DeviceClient& c = b.Client();
            EXPECT_EQ(c.Identity(), (Bytes{0x00, 0x03, 0x00, 0x00, 0x9F, 0x01, 0x05}));
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(c.Write(CMDCODE_CONTROL, {OP_LEAVE_BOOT, OP_LEAVE_BOOT ^ 0xFF}));
            }
            auto id = c.Identity();
            ASSERT_TRUE(id);
            EXPECT_EQ((*id)[4] & 0x1F, IDENTITY_BOOT_MARK);
        }));

    // Status byte 0 comes back without the ready bit.
    add(BothLinks(
        "ReadyBitClear", [](DeviceOptions&, DeviceFaults& f) { f.readyBitClear = true; },
        [](Bench& b) {
            auto s = b.Client().Status();
            ASSERT_TRUE(s);
            EXPECT_EQ((*s)[0] & STATUS_READY, 0);
        }));

    // Only the reported block size is zero. The erase at 5000 still clears 4096 through 8191, the
    // block of the default size.
    add(BothLinks(
        "EraseBlockSizeZero", [](DeviceOptions&, DeviceFaults& f) { f.eraseBlockSizeZero = true; },
        [](Bench& b) {
            DeviceClient& c = b.Client();
            auto s = c.Status();
            ASSERT_TRUE(s);
            EXPECT_EQ((*s)[6], 0);
            EXPECT_EQ((*s)[7], 0);
            ASSERT_TRUE(b.model.LoadStorage(std::vector<std::uint8_t>(65536, 0)));
            ASSERT_TRUE(c.SetAddress(5000));
            ASSERT_TRUE(c.EraseBlock());  // the erase itself still works on the real block
            const auto st = b.model.Storage();
            EXPECT_EQ(st[4095], 0x00);
            EXPECT_EQ(st[4096], 0xFF);
            EXPECT_EQ(st[8191], 0xFF);
        }));

    // Checks that the hardware code decodes back out of identity bytes 2-4. 0x123 splits into bits
    // 11-10 = 0, bits 9-2 = 0x48 and bits 1-0 = 3, which the expression below reassembles.
    add(BothLinks(
        "AnotherTypeAndHardwareCode",
        [](DeviceOptions& o, DeviceFaults&) {
            o.type = 5;
            o.hwCode = 0x123;
        },
        [](Bench& b) {
            auto id = b.Client().Identity();
            ASSERT_TRUE(id);
            const Bytes& r = *id;
            EXPECT_EQ(r[1], 5);
            const int hw = ((r[2] & 3) << 10) | (r[3] << 2) | (r[4] >> 6);
            EXPECT_EQ(hw, 0x123);
        }));

    // After one request, three reads of the input report say busy and the fourth says done. The
    // status reply starts at offset 2: its byte 0 has ready and its byte 7 is 0x10.
    add({FaultCase{"HidBusyReplies", Link::Hid,
                   [](DeviceOptions&, DeviceFaults& f) { f.hidBusyReplies = 3; },
                   [](Bench& b) {
                       auto& c = *b.hidClient;
                       ASSERT_TRUE(c.SendRequest(Cmd(CMDCODE_STORAGE, false, {}, 11)));
                       for (int i = 0; i < 3; ++i) {
                           auto r = c.ReadReply();
                           ASSERT_TRUE(r);
                           EXPECT_EQ((*r)[0], HID_STATUS_BUSY) << i;
                       }
                       auto r = c.ReadReply();
                       ASSERT_TRUE(r);
                       EXPECT_EQ((*r)[0], HID_STATUS_DONE);
                       EXPECT_EQ((*r)[2] & STATUS_READY, STATUS_READY);
                       EXPECT_EQ((*r)[2 + 7], 0x10);  // block size high byte
                   }},
         FaultCase{"HidResendRequests", Link::Hid,
                   [](DeviceOptions&, DeviceFaults& f) { f.hidResendRequests = 2; },
                   [](Bench& b) {
                       auto& c = *b.hidClient;
                       const LinkCommand chunk = Cmd(CMDCODE_DATA, true, Bytes(32, 0x44));
                       for (int i = 0; i < 2; ++i) {
                           ASSERT_TRUE(c.SendRequest(chunk));
                           auto r = c.ReadReply();
                           ASSERT_TRUE(r);
                           EXPECT_EQ((*r)[0], HID_STATUS_RESEND) << i;
                           EXPECT_EQ(b.model.Counters().chunkWrites, 0u);
                       }
                       ASSERT_TRUE(c.SendRequest(chunk));
                       auto r = c.ReadReply();
                       ASSERT_TRUE(r);
                       EXPECT_EQ((*r)[0], HID_STATUS_DONE);
                       EXPECT_EQ(b.model.Counters().chunkWrites, 1u);
                       EXPECT_EQ(b.model.Storage()[0], 0x44);
                   }},
         FaultCase{"HidStatusOverride", Link::Hid,
                   [](DeviceOptions&, DeviceFaults& f) { f.hidStatusOverride = 5; },
                   [](Bench& b) {
                       auto& c = *b.hidClient;
                       ASSERT_TRUE(c.SendRequest(Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST)));
                       auto r = c.ReadReply();
                       ASSERT_TRUE(r);
                       EXPECT_EQ((*r)[0], 5);
                   }},
         FaultCase{"HidPollAnswer", Link::Hid,
                   [](DeviceOptions&, DeviceFaults& f) { f.hidPollAnswer = 0x0201; },
                   [](Bench& b) {
                       EXPECT_EQ(b.hidClient->Poll(), std::optional<std::uint16_t>(0x0201));
                   }}});

    // Bad frames: counted always, answered only without --strict.
    auto badCheckFrame = [](Bench& b, bool expectAnswer) {
        Bytes f = BuildRequestFrame(Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST));
        f.back() ^= 0x01;
        ASSERT_TRUE(b.tcpClient->SendBytes(f));
        Bytes r = b.tcpClient->Receive(4, expectAnswer ? test::TcpTestClient::REPLY_WAIT : 300ms);
        EXPECT_EQ(r.empty(), !expectAnswer);
        EXPECT_EQ(b.model.Counters().badFrames, 1u);
        EXPECT_EQ(b.model.Counters().identityQueries, expectAnswer ? 1u : 0u);
        // The stream stays in step: the next good frame is answered.
        EXPECT_TRUE(b.tcpClient->Status());
    };
    add({FaultCase{"BadCheckByteLenient_Tcp", Link::Tcp, [](DeviceOptions&, DeviceFaults&) {},
                   [badCheckFrame](Bench& b) { badCheckFrame(b, true); }},
         FaultCase{"BadCheckByteStrict_Tcp", Link::Tcp,
                   [](DeviceOptions& o, DeviceFaults&) { o.strict = true; },
                   [badCheckFrame](Bench& b) { badCheckFrame(b, false); }},
         FaultCase{"WrongAddressStrict_Tcp", Link::Tcp,
                   [](DeviceOptions& o, DeviceFaults&) { o.strict = true; },
                   [](Bench& b) {
                       LinkCommand c = Cmd(CMDCODE_STORAGE, false, {}, 11);
                       c.address = 0x1E;
                       EXPECT_TRUE(b.tcpClient->Exchange(c, 300ms).empty());
                       EXPECT_EQ(b.model.Counters().badFrames, 1u);
                       EXPECT_EQ(b.model.Counters().frames, 0u);
                   }},
         FaultCase{"GarbageBeforeFrame_Tcp", Link::Tcp, [](DeviceOptions&, DeviceFaults&) {},
                   [](Bench& b) {
                       ASSERT_TRUE(b.tcpClient->SendBytes({0x01, 0x02, 0xFF, 0x03}));
                       EXPECT_TRUE(b.tcpClient->Status());
                       EXPECT_EQ(b.model.Counters().badFrames, 1u);
                   }},
         FaultCase{"WrongAddressStrict_Hid", Link::Hid,
                   [](DeviceOptions& o, DeviceFaults&) { o.strict = true; },
                   [](Bench& b) {
                       LinkCommand c = Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST);
                       c.address = 0x10;
                       ASSERT_TRUE(b.hidClient->SendRequest(c));
                       auto r = b.hidClient->ReadReply();
                       ASSERT_TRUE(r);
                       EXPECT_EQ((*r)[0], HID_STATUS_REFUSED);
                       EXPECT_EQ(b.model.Counters().badFrames, 1u);
                       EXPECT_EQ(b.model.Counters().identityQueries, 0u);
                   }},
         FaultCase{"WrongAddressLenient_Hid", Link::Hid, [](DeviceOptions&, DeviceFaults&) {},
                   [](Bench& b) {
                       LinkCommand c = Cmd(CMDCODE_CONTROL, true, IDENTITY_REQUEST);
                       c.address = 0x10;
                       ASSERT_TRUE(b.hidClient->SendRequest(c));
                       auto r = b.hidClient->ReadReply();
                       ASSERT_TRUE(r);
                       EXPECT_EQ((*r)[0], HID_STATUS_DONE);
                       EXPECT_EQ(b.model.Counters().badFrames, 1u);
                       EXPECT_EQ(b.model.Counters().identityQueries, 1u);
                   }}});
    return cases;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// Options and faults are fixed before the Bench exists, so the model starts with them.
TEST_P(FaultTest, FaultHappens) {
    DeviceOptions o;
    DeviceFaults f;
    GetParam().setup(o, f);
    Bench b(GetParam().link, o, f);
    ASSERT_TRUE(b.ready);
    GetParam().check(b);
}

// ValuesIn takes the whole table, and each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Table, FaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Front-end details ----------------------------------------------------------------------

TEST(HidFrontEnd, ReportsTheDeviceIdentifiersAndReportLengths) {
    DeviceModel model;
    HidFrontEnd hid(model);
    EXPECT_EQ(hid.Attributes().vendorId, 0x16C0);
    EXPECT_EQ(hid.Attributes().productId, 0x06F5);
    EXPECT_EQ(hid.ReportLengths().output, 36u);
    EXPECT_EQ(hid.ReportLengths().input, 34u);
}

TEST(HidFrontEnd, RequestLayoutFromKnownBytes) {
    Bench b(Link::Hid);
    ASSERT_TRUE(b.ready);
    // Set address 1312: 02 1F 88 04 03 FC 20 05 00.
    std::uint8_t setAddress[36] = {0x02, 0x1F, 0x88, 0x04, 0x03, 0xFC, 0x20, 0x05, 0x00};
    ASSERT_TRUE(b.hidClient->SendRaw(setAddress, sizeof setAddress));
    auto r = b.hidClient->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], HID_STATUS_DONE);
    EXPECT_EQ(b.model.Address(), 1312u);
    // Storage status read: 02 1F 08 0A.
    std::uint8_t status[36] = {0x02, 0x1F, 0x08, 0x0A};
    ASSERT_TRUE(b.hidClient->SendRaw(status, sizeof status));
    r = b.hidClient->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], HID_STATUS_DONE);
    EXPECT_EQ((*r)[2 + 6], 0x00);
    EXPECT_EQ((*r)[2 + 7], 0x10);
    // Reading the reply again gives the same answer.
    auto again = b.hidClient->ReadReply();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], HID_STATUS_DONE);
    // Reading the reply again did not run the command a second time: there is still one status
    // read.
    EXPECT_EQ(b.model.Counters().statusReads, 1u);
}

// Before any request the reply says none. Report id 0x05 is refused on send and a read of report 7
// fails, so nothing reaches the model.
TEST(HidFrontEnd, RefusesOtherReportIdsAndAnswersNoneBeforeARequest) {
    Bench b(Link::Hid);
    ASSERT_TRUE(b.ready);
    auto r = b.hidClient->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], HID_STATUS_NONE);
    std::uint8_t wrongId[36] = {0x05, 0x1F, 0x80, 0x01, 0x04, 0xFB};
    EXPECT_FALSE(b.hidClient->SendRaw(wrongId, sizeof wrongId));
    EXPECT_FALSE(b.hidClient->ReadReport(7));
    EXPECT_EQ(b.model.Counters().frames, 0u);
}

// A reply held back for a minute with a reader thread blocked on it. Shutdown must release the
// reader, which then gets no reply.
TEST(HidFrontEnd, ShutdownEndsAHeldBackReplyAtOnce) {
    DeviceFaults f;
    f.replyDelayMs = 60000;
    Bench b(Link::Hid, {}, f);
    ASSERT_TRUE(b.ready);
    ASSERT_TRUE(b.hidClient->SendRequest(Cmd(CMDCODE_STORAGE, false, {}, 11)));
    std::optional<test::HidReply> reply;
    // Captures by reference; reply is checked only after join, so the thread's write is visible.
    std::thread reader([&] { reply = b.hidClient->ReadReply(); });
    std::this_thread::sleep_for(50ms);
    b.hid->Shutdown();
    reader.join();  // a hang here means the pause was not interrupted
    EXPECT_FALSE(reply);
}

// The same held-back reply over TCP. Stop must return while the reply is pending, leave the front
// end not running and close the client's connection.
TEST(TcpFrontEnd, ListensOnLoopbackOnlyAndStopsPromptly) {
    DeviceModel model;
    DeviceFaults f;
    f.replyDelayMs = 60000;
    model.SetFaults(f);
    TcpFrontEnd tcp(model, 0);
    // LastError is printed if Start fails.
    ASSERT_TRUE(tcp.Start()) << tcp.LastError();
    ASSERT_NE(tcp.Port(), 0);
    test::TcpTestClient c;
    ASSERT_TRUE(c.Connect(tcp.Port()));
    // A reply held back for a minute must not hold up the stop.
    ASSERT_TRUE(c.SendBytes(BuildRequestFrame(Cmd(CMDCODE_STORAGE, false, {}, 11))));
    std::this_thread::sleep_for(50ms);
    tcp.Stop();
    EXPECT_FALSE(tcp.Running());
    EXPECT_TRUE(c.WaitPeerClosed());
}

TEST(TcpFrontEnd, SecondFrontEndOnTheSamePortFailsWithAReason) {
    DeviceModel model;
    TcpFrontEnd first(model, 0);
    ASSERT_TRUE(first.Start());
    TcpFrontEnd second(model, first.Port());
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.LastError().find("127.0.0.1:" + std::to_string(first.Port())),
              std::string::npos)
        << second.LastError();
}

// Two connections share one model, so a chunk written through b is read back through a, and each
// connection is counted.
TEST(TcpFrontEnd, ServesSeveralClientsAndCountsConnections) {
    DeviceModel model;
    TcpFrontEnd tcp(model, 0);
    ASSERT_TRUE(tcp.Start());
    test::TcpTestClient a, b;
    ASSERT_TRUE(a.Connect(tcp.Port()));
    ASSERT_TRUE(b.Connect(tcp.Port()));
    EXPECT_TRUE(a.WriteChunk(0, Bytes(32, 0x0A)));
    EXPECT_TRUE(b.WriteChunk(32, Bytes(32, 0x0B)));
    auto back = a.ReadChunk(32);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes(32, 0x0B));
    EXPECT_EQ(model.Counters().connections, 2u);
}

// A refused write is answered with FF FE FD 00. A refused read, a control read with no request
// pending, gets nothing within 300 ms, and both count as rejected.
TEST(TcpFrontEnd, RefusedReadIsNotAnsweredAndRefusedWriteIsNacked) {
    Bench b(Link::Tcp);
    ASSERT_TRUE(b.ready);
    EXPECT_EQ(b.tcpClient->Exchange(Cmd(CMDCODE_CONTROL, true, {0x02, 0xFD})),
              (Bytes{0xFF, 0xFE, 0xFD, 0x00}));
    EXPECT_TRUE(b.tcpClient->Exchange(Cmd(CMDCODE_CONTROL, false, {}, 7), 300ms).empty());
    EXPECT_EQ(b.model.Counters().rejected, 2u);
}

}  // namespace
}  // namespace kestro::devsim
