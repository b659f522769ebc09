/*
 * Checks saving and loading the config file. A saved record loads back byte for byte, and a save
 * replaces the old file without leaving a temporary behind. Each malformed or unopenable file
 * gives its own LoadResult and leaves the record all zero. On POSIX, a failed save keeps the old
 * file whole, while a good one keeps the replaced file's owner, group and mode. Privilege and
 * size-limit cases run in forked children so their uid and rlimit changes stay out of the test
 * process, and an observer watches the temporary file's mode during each write.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "eximage/ConfigFile.h"
#include "support/TempDir.h"

using namespace kestro;
using kestro::test::ReadBytes;
using kestro::test::TempDir;
using kestro::test::WriteBytes;

namespace {

// Seeded fill of every byte. Different seeds give different records, so a match after loading into
// a differently filled record proves the load overwrote it.
std::unique_ptr<ExImageConfig> Filled(unsigned seed) {
    auto c = std::make_unique<ExImageConfig>();
    std::mt19937 rng(seed);
    for (auto& b : c->bytes)
        b = static_cast<std::uint8_t>(rng());
    return c;
}

bool AllZero(const ExImageConfig& c) {
    for (auto b : c.bytes) {
        if (b != 0)
            return false;
    }
    return true;
}

// CaptureSettings writes the owner text and font into the random record and sets its magic, so
// these bytes load as valid; seed 5 is the one the load table both writes and expects.
std::vector<unsigned char> ValidFile(unsigned seed) {
    auto c = Filled(seed);
    CaptureSettings(*c, u"me", 7);
    return std::vector<unsigned char>(c->bytes, c->bytes + CONFIG_SIZE);
}

#ifndef _WIN32
// Runs `body` in a child process and returns its exit status (the child's own result).
template <typename F>
int InChild(F body) {
    // The child leaves through _exit with the body's result, skipping the test framework's exit
    // handlers. The parent maps a child killed by a signal to 100, which no body returns.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}
#endif

}  // namespace

class ConfigFile : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ConfigFile, SaveThenLoadGivesTheIdenticalBytes) {
    auto saved = Filled(42);
    CaptureSettings(*saved, u"owner", -1);
    auto path = dir / "kestro.elg";
    ASSERT_TRUE(SaveConfigFile(path, *saved).ok);
    EXPECT_EQ(std::filesystem::file_size(path), CONFIG_SIZE);
    auto loaded = Filled(1);
    ASSERT_EQ(LoadConfigFile(path, *loaded), LoadResult::LoadOk);
    EXPECT_EQ(0, std::memcmp(saved->bytes, loaded->bytes, CONFIG_SIZE));
    EXPECT_EQ(loaded->FontIndex(), 255) << "no selection is saved and loaded unchanged";
}

TEST_F(ConfigFile, SaveReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
    auto path = dir / "kestro.elg";
    WriteBytes(path, std::vector<unsigned char>(5, 0x11));
    auto config = Filled(3);
    ASSERT_TRUE(SaveConfigFile(path, *config).ok);
    auto back = ReadBytes(path);
    ASSERT_EQ(back.size(), CONFIG_SIZE);
    EXPECT_EQ(0, std::memcmp(back.data(), config->bytes, CONFIG_SIZE));
    // Exactly one directory entry, the saved file, means no temporary file remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST_F(ConfigFile, SaveWritesTheRecordWhateverItsMagic) {
    auto config = std::make_unique<ExImageConfig>();
    config->Clear();
    auto path = dir / "zero.elg";
    // A cleared record has magic 0 and the save still writes it, so saving does not check the
    // magic.
    ASSERT_TRUE(SaveConfigFile(path, *config).ok);
    EXPECT_EQ(ReadBytes(path), std::vector<unsigned char>(CONFIG_SIZE, 0));
}

struct LoadCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    LoadResult expected;
};

inline void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, GivesItsResultAndClearsTheRecordOnFailure) {
    TempDir dir;
    auto path = dir / "file.elg";
    GetParam().make(path);
    // Prefilled with random bytes, so a failed load must actively clear them to pass the all-zero
    // check.
    auto config = Filled(77);
    // Timed, so a load that reads through the huge file or waits long on the fifo shows up as too
    // slow instead of passing.
    auto start = std::chrono::steady_clock::now();
    LoadResult r = LoadConfigFile(path, *config);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r, GetParam().expected);
    if (r == LoadResult::LoadOk) {
        auto want = ValidFile(5);
        EXPECT_EQ(0, std::memcmp(config->bytes, want.data(), CONFIG_SIZE));
    } else {
        EXPECT_TRUE(AllZero(*config));
    }
}

// Each case's make builds the file at the path before loading, and its name becomes the test's
// name; Missing makes nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTable,
    ::testing::Values(
        LoadCase{"Valid", [](auto p) { WriteBytes(p, ValidFile(5)); }, LoadResult::LoadOk},
        LoadCase{"OneByteShort",
                 [](auto p) {
                     auto v = ValidFile(5);
                     v.pop_back();
                     WriteBytes(p, v);
                 },
                 LoadResult::LoadSizeMismatch},
        LoadCase{"OneByteLong",
                 [](auto p) {
                     auto v = ValidFile(5);
                     v.push_back(0);
                     WriteBytes(p, v);
                 },
                 LoadResult::LoadSizeMismatch},
        LoadCase{"MagicInWrongByteOrder",
                 [](auto p) {
                     auto v = ValidFile(5);
                     // Only the first four bytes change, so the size is right and the mismatch is
                     // reported as one of format, not size.
                     v[0] = 0xAA, v[1] = 0xBB, v[2] = 0xCC, v[3] = 0xDD;
                     WriteBytes(p, v);
                 },
                 LoadResult::LoadFormatMismatch},
        LoadCase{"Empty", [](auto p) { WriteBytes(p, {}); }, LoadResult::LoadSizeMismatch},
        LoadCase{"Huge",
                 [](auto p) {
                     // One byte is written first so the file exists; resize_file then extends it
                     // without writing the rest.
                     WriteBytes(p, {1});
#ifdef _WIN32
                     // Wine (like NTFS without the sparse flag) takes no 1 TiB file; 8 GiB is
                     // still far past every 32-bit size.
                     std::filesystem::resize_file(p, 1ull << 33);
#else
                     std::filesystem::resize_file(p, 1ull << 40);  // sparse: never read
#endif
                 },
                 LoadResult::LoadSizeMismatch},
        LoadCase{"Missing", [](auto) {}, LoadResult::LoadCannotOpen},
        LoadCase{"Directory", [](auto p) { std::filesystem::create_directory(p); },
                 LoadResult::LoadCannotOpen}
#ifndef _WIN32
        ,
        LoadCase{"Fifo", [](auto p) { ::mkfifo(p.c_str(), 0600); }, LoadResult::LoadCannotOpen}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, SaveIntoAMissingFolderFails) {
    auto r = SaveConfigFile(dir / "no-such-folder" / "kestro.elg", *Filled(2));
    EXPECT_FALSE(r.ok);
    // A failed save must also say why in its reason.
    EXPECT_FALSE(r.reason.empty());
}

#ifndef _WIN32
TEST_F(ConfigFile, FailedSavesLeaveTheExistingFileWhole) {
    auto path = dir / "kestro.elg";
    auto before = ValidFile(8);
    WriteBytes(path, before);
    auto config = Filled(9);

    // A read-only folder, written by an unprivileged user (root ignores the permission).
    ::chmod(dir.Path().c_str(), 0555);
    // As root, the child drops to an unprivileged uid and gid and returns 2 if that fails, so 2, 1
    // and 0 tell a failed drop, a failed save and an unexpected success apart. The folder is made
    // writable again before the second part.
    int readOnly = InChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 2;
        auto r = SaveConfigFile(path, *config);
        return r.ok ? 0 : 1;
    });
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(readOnly, 1) << "the save into a read-only folder must report failure";
    EXPECT_EQ(ReadBytes(path), before);

    // A write that fails part-way: the file-size limit stops it after 1000 bytes.
    int partial = InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored above so that writing past the limit fails with an error instead of
        // killing the child. A limit of 1000 bytes is smaller than a record, so the save has to
        // stop part-way.
        struct rlimit lim {
            1000, 1000
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = SaveConfigFile(path, *config);
        return r.ok ? 0 : 1;
    });
    EXPECT_EQ(partial, 1) << "a save that stops part-way must report failure";
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
        << "no temporary file may be left behind";
}

// A save over another user's file keeps its owner, group and mode: as root every owner can be
// given; an unprivileged saver keeps what it may (here, nothing but its own) and still saves.
TEST_F(ConfigFile, SaveKeepsTheOwnerGroupAndModeOfTheReplacedFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    constexpr uid_t kUser = 4321;
    constexpr gid_t kGroup = 5432;
    auto path = dir / "kestro.elg";
    WriteBytes(path, ValidFile(5));
    // Fixed numeric ids that only root may give a file to.
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    auto config = Filled(6);
    ASSERT_TRUE(SaveConfigFile(path, *config).ok);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto back = ReadBytes(path);
    ASSERT_EQ(back.size(), CONFIG_SIZE);
    EXPECT_EQ(0, std::memcmp(back.data(), config->bytes, CONFIG_SIZE));

    // An unprivileged saver that may write the folder and the file but not give the file to
    // its owner: the save succeeds and the file becomes the saver's.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    // With the folder at 0777 and the file at 0666, the unprivileged child may create the
    // temporary and replace the file. It cannot give the result to uid 4321, so the file ends up
    // belonging to the saver while keeping the old mode. A return of 2 again marks a failed
    // privilege drop.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto third = Filled(7);
    const int unprivileged = InChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
        return SaveConfigFile(path, *third).ok ? 0 : 1;
    });
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(unprivileged, 0) << "a save that cannot keep the owner still saves";
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(ReadBytes(path),
              std::vector<unsigned char>(third->bytes, third->bytes + CONFIG_SIZE));
}
#endif

#ifndef _WIN32
// While a save writes its temporary file, nobody may read it who may not read the file it
// becomes: at every step the temporary file's mode grants nothing the final mode does not, and
// group bits only ever for the final group. The dialog's save and kestro-cli's output files
// share the replacing write, each case runs through both.
struct TemporaryModeCase {
    const char* name;
    int existingMode;  // -1: no file yet
    mode_t umask;
    int finalMode;
    bool otherOwner;  // the file belongs to another user and group (needs root)
};

inline void PrintTo(const TemporaryModeCase& c, std::ostream* os) {
    *os << c.name;
}

class TemporaryMode : public ::testing::TestWithParam<TemporaryModeCase> {
protected:
    struct Seen {
        mode_t mode;
        gid_t gid;
    };
    // Observer callback, where `user` is the test's vector of Seen. A temporary that cannot be
    // stat'ed is recorded with every permission bit set, so the never-wider check below fails for
    // it.
    static void Record(const std::filesystem::path& temporary, void* user) {
        struct stat st {};
        auto* seen = static_cast<std::vector<Seen>*>(user);
        if (::stat(temporary.c_str(), &st) == 0) {
            seen->push_back({st.st_mode & 07777, st.st_gid});
        } else {
            seen->push_back({07777, static_cast<gid_t>(-1)});  // gone while still being written
        }
    }
    // The observer points at a vector local to the test body, so it is cleared here too when an
    // assertion leaves the loop early, before any later test writes a file.
    void TearDown() override { SetTemporaryFileObserver(nullptr, nullptr); }
    TempDir dir;
};

TEST_P(TemporaryMode, IsNeverWiderThanTheFinalMode) {
    const TemporaryModeCase& c = GetParam();
    if (c.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    constexpr uid_t kUser = 4321;
    constexpr gid_t kGroup = 5432;
    const auto config = Filled(11);
    const std::function<WriteResult(const std::filesystem::path&)> saves[] = {
        [&](const std::filesystem::path& p) { return SaveConfigFile(p, *config); },
        [&](const std::filesystem::path& p) { return WriteOutputFile(p, config->bytes, 1000); },
    };
    for (const auto& save : saves) {
        // Each writer runs the same case on its own file, file0 or file1, named by its index in
        // the array.
        const auto path = dir / ("file" + std::to_string(&save - saves));
        if (c.existingMode >= 0) {
            WriteBytes(path, ValidFile(5));
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
            }
        }
        std::vector<Seen> seen;
        SetTemporaryFileObserver(&TemporaryMode::Record, &seen);
        // The umask is set only around the save and restored right after, so it shapes the new
        // file's mode without leaking into later cases.
        const mode_t umaskBefore = ::umask(c.umask);
        const WriteResult r = save(path);
        ::umask(umaskBefore);
        SetTemporaryFileObserver(nullptr, nullptr);
        ASSERT_TRUE(r.ok) << r.reason;

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const mode_t finalMode = st.st_mode & 07777;
        EXPECT_EQ(finalMode, static_cast<mode_t>(c.finalMode));
        // At least two observations are required, so a write that never called the observer cannot
        // pass vacuously.
        ASSERT_GE(seen.size(), 2u) << "the save was not watched while it wrote";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Any bit the temporary had that the final mode lacks is a failure: 0644 seen for a
            // final 0600 leaves 0044.
            EXPECT_TRUE((seen[i].mode & ~finalMode) == 0)
                << "step " << i << ": the temporary file was " << std::oct << seen[i].mode
                << ", the file it became " << finalMode;
            // Group bits on the temporary are allowed only while it already carries the final
            // file's group, so another group never gains access.
            if ((seen[i].mode & 0070) != 0) {
                EXPECT_EQ(seen[i].gid, st.st_gid)
                    << "step " << i << ": group bits " << std::oct << (seen[i].mode & 0070)
                    << " for another group than the file's";
            }
        }
    }
}

// The new-file cases expect 0666 with the umask's bits cleared (0666 & ~022 = 0644, 0666 & ~077 =
// 0600). An existing file keeps its mode whatever the umask, as WiderThanTheUmask shows.
INSTANTIATE_TEST_SUITE_P(
    Modes, TemporaryMode,
    ::testing::Values(TemporaryModeCase{"Private", 0600, 022, 0600, false},
                      TemporaryModeCase{"ReadOnlyForItsOwner", 0400, 022, 0400, false},
                      TemporaryModeCase{"GroupMayRead", 0640, 002, 0640, false},
                      TemporaryModeCase{"WiderThanTheUmask", 0664, 077, 0664, false},
                      TemporaryModeCase{"NewFile", -1, 022, 0644, false},
                      TemporaryModeCase{"NewFileStrictUmask", -1, 077, 0600, false},
                      TemporaryModeCase{"AnotherUsersGroupFile", 0640, 022, 0640, true}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// Saving onto a directory must fail without removing or replacing the directory.
TEST_F(ConfigFile, SaveOntoADirectoryFailsAndKeepsIt) {
    auto path = dir / "taken";
    std::filesystem::create_directory(path);
    EXPECT_FALSE(SaveConfigFile(path, *Filled(4)).ok);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}
