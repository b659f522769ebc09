// File access on Windows: the save's replace through the Windows API, its failure that leaves
// the old file whole, and names beyond the ANSI code page.

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <iterator>
#include <set>

#include "common/FileAccess.h"
#include "common/ProgramArguments.h"
#include "common/WinText.h"
#include "support/TempDir.h"

using namespace kestro;
using kestro::test::ReadBytes;
using kestro::test::TempDir;
using kestro::test::WriteBytes;

namespace {

std::size_t Entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

}  // namespace

TEST(FileAccessWin, ReplacesAFileInPlaceKeepingItsAttributesAndLeavesNothingBeside) {
    TempDir dir;
    const auto path = dir / "kestro.elg";
    WriteBytes(path, std::vector<unsigned char>(100, 0x11));
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
    const std::vector<unsigned char> next(41780, 0x5A);
    const WriteResult r = WriteOutputFile(path, next.data(), next.size());
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(ReadBytes(path), next);
    EXPECT_EQ(Entries(dir.Path()), 1u);
    EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(FileAccessWin, AFileHeldOpenByAnotherKeepsItsBytes) {
    TempDir dir;
    const auto path = dir / "held.elg";
    const std::vector<unsigned char> before(64, 0x22);
    WriteBytes(path, before);
    // Another program holds the file open and shares nothing: neither ReplaceFileW nor
    // MoveFileExW can put a new file in its place.
    HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::vector<unsigned char> next(128, 0x33);
    const WriteResult r = WriteOutputFile(path, next.data(), next.size());
    ::CloseHandle(held);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Entries(dir.Path()), 1u) << "no temporary file may be left behind";
}

TEST(FileAccessWin, NamesBeyondTheAnsiCodePageAreKept) {
    TempDir dir;
    const std::string name = "K\xC3\xA4stchen-\xE9\x85\x8D\xE7\xBD\xAE.elg";  // Kästchen-配置.elg
    const auto path = dir.Path() / PathFromUtf8(name);
    const std::vector<unsigned char> bytes(300, 0x44);
    const WriteResult r = WriteOutputFile(path, bytes.data(), bytes.size());
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(Entries(dir.Path()), 1u);
    EXPECT_EQ(PathToUtf8(std::filesystem::directory_iterator(dir.Path())->path().filename()), name);
    ReadOnlyFile in;
    ASSERT_TRUE(in.Open(path));
    EXPECT_EQ(in.Size(), bytes.size());
    std::vector<unsigned char> back(bytes.size() + 10);
    EXPECT_EQ(in.Read(back.data(), back.size()), bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
}

TEST(FileAccessWin, OnlyFilesOnDiskAreOpenedForReading) {
    TempDir dir;
    ReadOnlyFile in;
    EXPECT_FALSE(in.Open(dir.Path())) << "a folder";
    EXPECT_FALSE(in.Open(dir / "missing"));
    EXPECT_FALSE(in.Open("NUL")) << "a device";
    EXPECT_FALSE(in.IsOpen());
    const std::vector<unsigned char> folderBytes(10, 1);
    EXPECT_FALSE(WriteOutputFile(dir.Path(), folderBytes.data(), folderBytes.size()).ok);
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

// Each cause of a failed open keeps its own words: a missing file, a missing folder on the way,
// a file another program holds without sharing, a folder.
TEST(FileAccessWin, AFailedOpenSaysWhy) {
    TempDir dir;
    const std::filesystem::path held = dir / "held.elg";
    WriteBytes(held, std::vector<unsigned char>(10, 1));
    HANDLE exclusive = ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    struct Case {
        std::filesystem::path path;
        DWORD code;  // the system's words for it; 0: "is a folder"
    };
    std::set<std::string> texts;
    for (const Case& c : {Case{dir / "missing.elg", ERROR_FILE_NOT_FOUND},
                          Case{dir / "no-folder" / "k.elg", ERROR_PATH_NOT_FOUND},
                          Case{held, ERROR_SHARING_VIOLATION}, Case{dir.Path(), 0}}) {
        ReadOnlyFile in;
        EXPECT_FALSE(in.Open(c.path));
        EXPECT_EQ(in.Failure(), c.code == 0 ? "is a folder" : win::ErrorText(c.code))
            << c.path.string();
        texts.insert(in.Failure());
    }
    EXPECT_EQ(texts.size(), 4u) << "four causes, four texts";
    ::CloseHandle(exclusive);
}

// A device is written in place: NUL takes the bytes, and no file of that name or temporary
// file appears in the current folder.
TEST(FileAccessWin, ADeviceIsWrittenInPlace) {
    TempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    const std::vector<unsigned char> bytes(41800, 7);
    const WriteResult r = WriteOutputFile("NUL", bytes.data(), bytes.size());
    std::filesystem::current_path(before);
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(Entries(dir.Path()), 0u);
}
