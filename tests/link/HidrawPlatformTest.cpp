/*
 * Tests the hidraw platform against a temporary folder of ordinary files that stand where device
 * nodes would be, plus fake sysfs and proc trees built by hand. The tests check how nodes are
 * listed and opened exclusively, and how HID queries fail on a node that is no device. They check
 * HID_ID parsing from uevent text and identifiers read from sysfs without opening a node. Lock
 * holders are named from a proc tree, and a node without permission is reported as
 * PermissionDenied. CDeviceHID is driven over the same platform to check its search, its blocked
 * list and its survey.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "link/DeviceHID.h"
#include "link/HidrawPlatform.h"

namespace {

using kestro::HidrawPlatform;
using kestro::test::TempDir;

// One zero byte makes a regular file, not a device: it can be opened, but any HID query on it
// fails, as the no-device test shows.
void Touch(const std::filesystem::path& p) {
    kestro::test::WriteBytes(p, {0});
}

// Only "hidraw" followed by digits is listed; "hidraw", "hidrawx", "hidraw1a" and the overlong
// "hidraw1234567890" are all left out, as are other prefixes.
TEST(HidrawPlatform, NodesAreListedByNumberAndOtherNamesIgnored) {
    TempDir dir;
    for (const char* name : {"hidraw10", "hidraw2", "hidraw0", "hidraw", "hidrawx", "hidraw1a",
                             "hiddev0", "hidraw1234567890", "uhid"}) {
        Touch(dir / name);
    }
    const std::string d = dir.Path().string();
    // Numeric order, not string order: 0, 2, 10 (a string sort would give 0, 10, 2).
    const std::vector<std::string> expected = {d + "/hidraw0", d + "/hidraw2", d + "/hidraw10"};
    EXPECT_EQ(kestro::ListHidrawPaths(d), expected);

    HidrawPlatform platform(d);
    std::string path;
    // Index 1 is the second entry in numeric order, so hidraw2; 3 is past the three entries and -1
    // is below them.
    ASSERT_TRUE(platform.InterfacePath(1, path));
    EXPECT_EQ(path, d + "/hidraw2");
    EXPECT_FALSE(platform.InterfacePath(3, path));
    EXPECT_FALSE(platform.InterfacePath(-1, path));
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(kestro::ListHidrawPaths(d + "/missing").empty());
}

TEST(HidrawPlatform, OpenIsExclusive) {
    TempDir dir;
    Touch(dir / "hidraw0");
    HidrawPlatform platform(dir.Path().string());
    const std::string path = (dir / "hidraw0").string();
    const kestro::HidHandle first = platform.Open(path);
    ASSERT_NE(first, kestro::INVALID_HID_HANDLE);
    // The first handle still holds the node, so a second open of the same path is refused.
    EXPECT_EQ(platform.Open(path), kestro::INVALID_HID_HANDLE) << "a held node is refused";
    platform.Close(first);
    const kestro::HidHandle again = platform.Open(path);
    EXPECT_NE(again, kestro::INVALID_HID_HANDLE) << "closing drops the lock";
    platform.Close(again);
    // A path with no file behind it cannot be opened at all.
    EXPECT_EQ(platform.Open((dir / "hidraw9").string()), kestro::INVALID_HID_HANDLE);
}

TEST(HidrawPlatform, ANodeThatIsNoHidDeviceNeverMatches) {
    TempDir dir;
    Touch(dir / "hidraw0");
    HidrawPlatform platform(dir.Path().string());
    const kestro::HidHandle h = platform.Open((dir / "hidraw0").string());
    ASSERT_NE(h, kestro::INVALID_HID_HANDLE);
    kestro::HidAttributes attributes;
    kestro::HidReportLengths lengths;
    // Every query fails on a regular file, including an output report of zero length.
    EXPECT_FALSE(platform.GetAttributes(h, attributes));
    EXPECT_FALSE(platform.GetReportLengths(h, lengths));
    std::uint8_t report[36] = {2};
    EXPECT_FALSE(platform.SetOutputReport(h, report, sizeof report));
    EXPECT_FALSE(platform.GetInputReport(h, report, sizeof report));
    EXPECT_FALSE(platform.SetOutputReport(h, report, 0));
    platform.Close(h);

    // The search over this platform therefore finds nothing, and opening index 0 reports
    // OPEN_NOT_FOUND.
    kestro::CDeviceHID hid(platform);
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_EQ(hid.Open(0), kestro::CDeviceHID::OPEN_NOT_FOUND);
}

TEST(HidrawPlatform, AnOverlongNodePathIsNotUsed) {
    TempDir dir;
    std::filesystem::path deep = dir.Path();
    // Appends 40-character folders until the path reaches PATH_BUFFER_UNITS, so the node's full
    // path cannot fit the buffer.
    while (deep.string().size() < kestro::CDeviceHID::PATH_BUFFER_UNITS) {
        deep /= std::string(40, 'd');
    }
    std::filesystem::create_directories(deep);
    Touch(deep / "hidraw0");
    HidrawPlatform platform(deep.string());
    kestro::CDeviceHID hid(platform);
    std::string path = "unchanged";
    // The overlong path is refused, and the out-parameter is left as it was.
    EXPECT_FALSE(hid.GetInterfacePath(0, path));
    EXPECT_EQ(path, "unchanged");
}

}  // namespace

namespace {

using kestro::HidAttributes;
using kestro::HidBlock;
using kestro::HidOpenFailure;

TEST(HidrawPlatform, HidIdLinesOfUevent) {
    struct Row {
        const char* text;
        bool ok;
        std::uint16_t vendor;
        std::uint16_t product;
    };
    // HID_ID is bus:vendor:product in hex; a vendor field above 16 bits, a non-hex digit, an empty
    // field, a missing product or a longer key name all fail. Lowercase hex is accepted and the
    // closing newline is optional.
    const Row rows[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:000016C0:000006F5\nHID_NAME=x\n", true, 0x16C0, 0x06F5},
        {"HID_ID=0005:0000046d:0000B01A", true, 0x046D, 0xB01A},
        {"HID_NAME=no id here\n", false, 0, 0},
        {"HID_ID=0003:000016C0\n", false, 0, 0},
        {"HID_ID=0003:0001G6C0:000006F5\n", false, 0, 0},
        {"HID_ID=0003:000116C0:000006F5\n", false, 0, 0},  // vendor above 16 bits
        {"HID_ID=0003::000006F5\n", false, 0, 0},
        {"XHID_ID=0003:000016C0:000006F5\n", false, 0, 0},
    };
    for (const Row& row : rows) {
        HidAttributes a;
        EXPECT_EQ(kestro::ParseHidId(row.text, a), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(a.vendorId, row.vendor) << row.text;
            EXPECT_EQ(a.productId, row.product) << row.text;
        }
    }
}

// A fake /dev with hidraw nodes and a fake sysfs tree that gives each node its HID_ID.
struct FakeTree {
    // Declared before dev and sys, which are built from it, so it is constructed first.
    TempDir dir;
    std::string dev = (dir / "dev").string();
    std::string sys = (dir / "sys").string();

    FakeTree() {
        std::filesystem::create_directories(dev);
        std::filesystem::create_directories(sys);
    }
    // Writes the node under dev and a uevent at sys/class/hidraw/<name>/device carrying hidId;
    // returns the node's path.
    std::string Node(const std::string& name, const std::string& hidId) {
        Touch(std::filesystem::path(dev) / name);
        const auto device = std::filesystem::path(sys) / "class/hidraw" / name / "device";
        std::filesystem::create_directories(device);
        const std::string uevent = "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=n\n";
        kestro::test::WriteBytes(device / "uevent",
                                 std::vector<unsigned char>(uevent.begin(), uevent.end()));
        return dev + "/" + name;
    }
};

TEST(HidrawPlatform, IdentifiersAreReadFromSysfsWithoutOpening) {
    FakeTree tree;
    const std::string ours = tree.Node("hidraw3", "0003:000016C0:000006F5");
    const std::string other = tree.Node("hidraw4", "0003:0000046D:0000C52B");
    Touch(std::filesystem::path(tree.dev) / "hidraw5");  // no sysfs entry
    // The identifiers come from sysfs alone: the node itself is no HID device at all.
    HidrawPlatform platform(tree.dev, tree.sys);
    HidAttributes a;
    ASSERT_TRUE(platform.PeekAttributes(ours, a));
    EXPECT_EQ(a.vendorId, 0x16C0);
    EXPECT_EQ(a.productId, 0x06F5);
    ASSERT_TRUE(platform.PeekAttributes(other, a));
    EXPECT_EQ(a.vendorId, 0x046D);
    // hidraw5 exists in dev but has no uevent, so it has no identifiers.
    EXPECT_FALSE(platform.PeekAttributes(tree.dev + "/hidraw5", a));
    EXPECT_FALSE(platform.PeekAttributes(tree.dev + "/notahidraw", a));
}

TEST(HidrawPlatform, ALockedNodeIsInUseAndItsHolderNamed) {
    FakeTree tree;
    const std::string ours = tree.Node("hidraw0", "0003:000016C0:000006F5");
    tree.Node("hidraw1", "0003:0000046D:0000C52B");
    HidrawPlatform platform(tree.dev, tree.sys);
    const kestro::HidHandle holder = platform.Open(ours);
    ASSERT_NE(holder, kestro::INVALID_HID_HANDLE);

    HidOpenFailure failure;
    // The node is already open in this process, so the checked open fails and names why.
    EXPECT_EQ(platform.OpenChecked(ours, failure), kestro::INVALID_HID_HANDLE);
    EXPECT_EQ(failure.reason, HidBlock::InUse);
    // This test process holds it: found through /proc/<pid>/fd.
    EXPECT_NE(failure.holder.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << failure.holder;
    // With a holder the text names it; without one it falls back to a general wording.
    EXPECT_EQ(kestro::HidBlockText(failure.reason, failure.holder), "in use by " + failure.holder);
    EXPECT_EQ(kestro::HidBlockText(HidBlock::InUse), "in use by another program");

    EXPECT_EQ(platform.OpenChecked(tree.dev + "/hidraw9", failure), kestro::INVALID_HID_HANDLE);
    // A missing node is Other, not InUse, so it is never reported as blocked.
    EXPECT_EQ(failure.reason, HidBlock::Other) << "a node that is not there is no blocked one";

    // The search notes the locked interface with the device's identifiers, once; the other
    // vendor's node is opened and passed over.
    kestro::CDeviceHID hid(platform);
    // hidraw1 carries another vendor's identifiers and is passed over; hidraw0 matches but is
    // locked, so nothing is counted.
    EXPECT_EQ(hid.CountDevices(), 0);
    EXPECT_EQ(hid.Open(0), kestro::CDeviceHID::OPEN_NOT_FOUND);
    const auto blocked = hid.TakeNewBlocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].path, ours);
    EXPECT_EQ(blocked[0].reason, HidBlock::InUse);
    // A blocked interface is handed out once; a second take returns nothing new.
    EXPECT_TRUE(hid.TakeNewBlocked().empty());

    const auto survey = hid.Survey();
    ASSERT_EQ(survey.size(), 1u) << "only the node with the device's identifiers";
    EXPECT_EQ(survey[0].path, ours);
    EXPECT_FALSE(survey[0].openable);
    EXPECT_EQ(survey[0].failure.reason, HidBlock::InUse);

    // After the holder closes, the same node surveys as openable without a new search.
    platform.Close(holder);
    const auto free = hid.Survey();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_TRUE(free[0].openable);
}

TEST(HidrawPlatform, HoldersAreFoundInAProcTree) {
    FakeTree tree;
    const std::string node = tree.Node("hidraw0", "0003:000016C0:000006F5");
    const auto proc = tree.dir / "proc";
    // Each fake process gets a comm file and one fd link, fd/7, pointing at fdTo.
    auto process = [&](const std::string& pid, const std::string& comm, const std::string& fdTo) {
        std::filesystem::create_directories(proc / pid / "fd");
        kestro::test::WriteBytes(proc / pid / "comm",
                                 std::vector<unsigned char>(comm.begin(), comm.end()));
        std::filesystem::create_symlink(fdTo, proc / pid / "fd" / "7");
    };
    process("4321", "hidtool\n", node);
    process("87", "kestro\n", node);
    process("99", "other\n", tree.dev + "/hidraw1");
    // "self" has no fd folder and "12x" is not a number; both must be skipped without error.
    std::filesystem::create_directories(proc / "self");
    std::filesystem::create_directories(proc / "12x" / "fd");
    // Holders are ordered by pid as numbers (87 before 4321), and comm loses its trailing newline.
    EXPECT_EQ(kestro::FindNodeHolders(node, proc.string()), "kestro (pid 87), hidtool (pid 4321)");
    EXPECT_EQ(kestro::FindNodeHolders(tree.dev + "/hidraw2", proc.string()), "");
    // A proc root that does not exist yields an empty string rather than a failure.
    EXPECT_EQ(kestro::FindNodeHolders(node, (tree.dir / "noproc").string()), "");
}

// Refused for lack of permission: a node only root may open, tried by another user. As root
// the test runs the try in a child that gives up root first.
TEST(HidrawPlatform, ANodeWithoutPermissionIsPermissionDenied) {
    FakeTree tree;
    const std::string ours = tree.Node("hidraw0", "0003:000016C0:000006F5");
    // The temporary folder must be searchable by other users, or the open would fail before
    // reaching the node's own permissions.
    std::filesystem::permissions(tree.dir.Path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
    std::filesystem::permissions(
        ours, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Each failed check returns its own code, so the child's exit status tells which check failed;
    // 0 means every check passed.
    auto attempt = [&]() -> int {
        HidrawPlatform platform(tree.dev, tree.sys);
        HidOpenFailure failure;
        if (platform.OpenChecked(ours, failure) != kestro::INVALID_HID_HANDLE) {
            return 10;
        }
        if (failure.reason != HidBlock::PermissionDenied) {
            return 11;
        }
        kestro::CDeviceHID hid(platform);
        hid.CountDevices();
        const auto blocked = hid.TakeNewBlocked();
        if (blocked.size() != 1 || blocked[0].path != ours ||
            blocked[0].Text() != "permission denied") {
            return 12;
        }
        const auto survey = hid.Survey();
        return survey.size() == 1 && !survey[0].openable ? 0 : 13;
    };
    // A non-root user owns the node, so even the owner's bits are removed to make the open fail.
    if (::geteuid() != 0) {
        std::filesystem::permissions(ours, std::filesystem::perms::none);
        EXPECT_EQ(attempt(), 0);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Group first, since after giving up root the process could no longer change its group; 20
        // marks a failed drop.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(20);
        }
        ::_exit(attempt());
    }
    int status = 0;
    // The result only counts if the child exited normally with status 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
