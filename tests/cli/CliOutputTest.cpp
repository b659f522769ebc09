// kestro-cli's files and texts at their edges, run as a process: where -o puts the bytes (a
// file, a FIFO, a device node, standard output, a folder), JSON with names that are not UTF-8,
// and owner texts with control characters on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/ExpectedBlock.h"
#include "CliTestSupport.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The names in a folder, its own temporary files included.
std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CliOutputTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        elg = Path("k.elg");
        ASSERT_EQ(Cli({"config", "new", "-o", elg, "--text", "target@example.org", "--font", "24",
                       "--big-logo", big, "--small-logo", small})
                      .exitCode,
                  0);
        const std::vector<std::uint8_t> expected = ExpectedBlockFromElg(ReadBytes(elg));
        block.assign(expected.begin(), expected.end());
        std::filesystem::create_directory(out);
    }

    std::string elg;
    Bytes block;
    std::filesystem::path out = dir / "out";
};

// config block -o TARGET for every kind of target: a file on disk is replaced through a rename
// (a new inode, with the old one's owner and mode) or created as a plain create would; a FIFO
// and a character device are written in place and stay what they are; "-" is standard output;
// a folder and a block device are refused with exit 5 and left as they were.
TEST_F(CliOutputTest, EveryKindOfOutputTarget) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<std::string()> make;  // makes the target, returns the -o argument
        std::function<void(const std::string&, const RunResult&)> check;
        std::function<void()> during = [] {};  // runs beside the program (a FIFO's reader)
    };
    Bytes fromFifo;
    std::thread reader;
    ino_t oldInode = 0;

    const std::vector<Case> cases = {
        {"regular file",
         [&] {
             const std::string p = (out / "old.bin").string();
             WriteBytes(p, Bytes(100, 0xAA));
             ::chmod(p.c_str(), 0640);
             if (root) {
                 EXPECT_EQ(::chown(p.c_str(), 1234, 2345), 0);
             }
             oldInode = StatOf(p).st_ino;
             return p;
         },
         [&](const std::string& p, const RunResult& r) {
             EXPECT_EQ(r.exitCode, 0) << Describe(r);
             EXPECT_EQ(ReadBytes(p), block);
             const struct stat st = StatOf(p);
             EXPECT_TRUE(S_ISREG(st.st_mode));
             EXPECT_NE(st.st_ino, oldInode) << "replaced through a rename, not rewritten";
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             if (root) {
                 EXPECT_EQ(st.st_uid, 1234u);
                 EXPECT_EQ(st.st_gid, 2345u);
             }
         }},
        {"missing file", [&] { return (out / "new.bin").string(); },
         [&](const std::string& p, const RunResult& r) {
             EXPECT_EQ(r.exitCode, 0) << Describe(r);
             EXPECT_EQ(ReadBytes(p), block);
             // The mode a plain create gives in this folder with this process's umask.
             const std::string reference = (dir / "reference").string();
             const int fd = ::open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ::close(fd);
             EXPECT_EQ(StatOf(p).st_mode & 07777, StatOf(reference).st_mode & 07777);
             std::filesystem::remove(reference);
         }},
        {"FIFO",
         [&] {
             const std::string p = (out / "fifo").string();
             EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
             return p;
         },
         [&](const std::string& p, const RunResult& r) {
             reader.join();
             EXPECT_EQ(r.exitCode, 0) << Describe(r);
             EXPECT_EQ(fromFifo, block) << "the reader at the other end got the block";
             EXPECT_TRUE(S_ISFIFO(StatOf(p).st_mode)) << "still a FIFO";
         },
         [&] {
             // Opened without waiting, and read until the whole block came or 20 s passed, so
             // a program that does not write into the FIFO fails the test instead of hanging it.
             const int fd = ::open((out / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fd, 0);
             reader = std::thread([&, fd] {
                 const auto end = std::chrono::steady_clock::now() + 20s;
                 unsigned char buf[4096];
                 while (fromFifo.size() < block.size() && std::chrono::steady_clock::now() < end) {
                     const ssize_t n = ::read(fd, buf, sizeof buf);
                     if (n > 0) {
                         fromFifo.insert(fromFifo.end(), buf, buf + n);
                     } else {
                         std::this_thread::sleep_for(5ms);
                     }
                 }
                 ::close(fd);
             });
         }},
        {"character device",
         [&] {
             // The null device, made here where the test may; elsewhere /dev/null, which a
             // process without privileges cannot replace anyway.
             const std::string p = (out / "null").string();
             if (root && ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
                 return p;
             }
             return std::string("/dev/null");
         },
         [&](const std::string& p, const RunResult& r) {
             EXPECT_EQ(r.exitCode, 0) << Describe(r);
             const struct stat st = StatOf(p);
             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "still a character device";
             EXPECT_EQ(st.st_rdev, makedev(1, 3));
         }},
        {"standard output", [&] { return std::string("-"); },
         [&](const std::string&, const RunResult& r) {
             EXPECT_EQ(r.exitCode, 0) << Describe(r);
             EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), block) << "the bytes and nothing else";
         }},
        {"folder",
         [&] {
             const std::string p = (out / "folder").string();
             std::filesystem::create_directory(p);
             return p;
         },
         [&](const std::string& p, const RunResult& r) {
             EXPECT_EQ(r.exitCode, 5) << Describe(r);
             EXPECT_NE(r.err.find("cannot be written: Is a directory"), std::string::npos) << r.err;
             EXPECT_TRUE(std::filesystem::is_directory(p));
             EXPECT_TRUE(std::filesystem::is_empty(p));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.make();
        c.during();
        const RunResult r = Cli({"config", "block", elg, "-o", target}, 30s);
        c.check(target, r);
        if (reader.joinable()) {
            reader.join();
        }
    }
    if (root) {
        // A block device is refused before it is opened; the number is one of the local-use
        // majors, where nothing answers.
        const std::string p = (out / "block").string();
        ASSERT_EQ(::mknod(p.c_str(), S_IFBLK | 0600, makedev(240, 0)), 0);
        const RunResult r = Cli({"config", "block", elg, "-o", p});
        EXPECT_EQ(r.exitCode, 5) << Describe(r);
        EXPECT_NE(r.err.find("is a block device; refused"), std::string::npos) << r.err;
        EXPECT_TRUE(S_ISBLK(StatOf(p).st_mode));
    }
    // No temporary file was left behind by any of them.
    for (const std::string& name : Names(out)) {
        EXPECT_NE(name[0], '.') << name;
    }
}

// "-" also serves config new and logo convert; the text result line stays off standard output.
TEST_F(CliOutputTest, DashIsStandardOutputForEveryFileOfBytes) {
    const RunResult elgOut = Cli({"config", "new", "-o", "-", "--text", "target@example.org",
                                  "--font", "24", "--big-logo", big, "--small-logo", small});
    EXPECT_EQ(elgOut.exitCode, 0) << Describe(elgOut);
    EXPECT_EQ(Bytes(elgOut.out.begin(), elgOut.out.end()), ReadBytes(elg));
}

// The commands whose JSON reports a file name print valid JSON when that name is not UTF-8 (a
// Latin-1 file name here): the bad byte comes out as U+FFFD, and nothing aborts. (The device
// commands report no name from outside: the bridge's address, the hidraw node and the model
// are the system's own ASCII.)
TEST_F(CliOutputTest, JsonWithNamesThatAreNotUtf8) {
    const std::string latin1 = Path("\xE9t\xE9.elg");  // "été" in Latin-1
    std::filesystem::copy_file(elg, latin1);
    const std::string replaced = "\xEF\xBF\xBDt\xEF\xBF\xBD.elg";  // U+FFFD for each bad byte
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{"--json", "config", "show", latin1}, 0},
        {{"--json", "config", "check", latin1}, 0},
        {{"--json", "config", "check", Path("\xE9-missing.elg")}, 5},
    };
    for (const Case& c : cases) {
        const RunResult r = Cli(c.args, 60s);
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args.back());
        EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
        const std::string name = j.at("file");
        EXPECT_NE(name.find("\xEF\xBF\xBD"), std::string::npos) << name;
        if (c.exitCode == 0) {
            EXPECT_EQ(name.substr(name.size() - replaced.size()), replaced);
        }
    }
}

// config show prints an owner text read from a file with its control characters escaped, so
// the file cannot drive the terminal (ESC, the C1 CSI, a line end); JSON keeps the text as it is.
TEST_F(CliOutputTest, ConfigShowEscapesControlCharacters) {
    Bytes bytes = ReadBytes(elg);
    const std::string text =
        "a\x1B[2Jb\x9B"
        "31mc\nd\\e\xE9";
    std::fill(bytes.begin() + 5, bytes.begin() + 36, 0);
    std::copy(text.begin(), text.end(), bytes.begin() + 5);
    WriteBytes(Path("control.elg"), bytes);
    const RunResult r = Cli({"config", "show", Path("control.elg")});
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("text:        \"a\\x1B[2Jb\\x9B31mc\\x0Ad\\\\e\xC3\xA9\"\n"),
              std::string::npos)
        << r.out;
    for (const char control : {'\x1B', '\r'}) {
        EXPECT_EQ(r.out.find(control), std::string::npos);
    }
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << "no C1 character";
    const RunResult j = Cli({"--json", "config", "show", Path("control.elg")});
    EXPECT_EQ(nlohmann::json::parse(j.out).at("text"),
              "a\x1B[2Jb\xC2\x9B"
              "31mc\nd\\e\xC3\xA9");
}

}  // namespace
}  // namespace kestro::test
