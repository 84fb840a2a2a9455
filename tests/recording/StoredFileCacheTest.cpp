#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/StoredFileCache.h"
#include "tests/support/TempDirectory.h"

namespace {

// Longer than the clock tick the system stamps file times with, so that a change after it moves them.
void PastTheFileClockTick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The whole of what `file` reads from its start.
std::string ReadAll(CFileAccess& file) {
    std::string text(static_cast<size_t>(file.GetSize()) + 16, '\0');
    if (!file.SetPosition(0)) return "(no position)";
    text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int32_t>(text.size()))));
    return text;
}

class StoredFileCacheTest : public ::testing::Test {
  protected:
    std::u16string Path(const std::string& name) const { return UTF8ToWide(dir.Join(name)); }

    TempDirectory dir;
    CStoredFileCache settled{0};  // every file counts as settled at once
};

TEST_F(StoredFileCacheTest, AnUnchangedSmallFileComesFromMemoryAfterItsFirstRead) {
    dir.WriteFile("small.bin", "sixteen bytes!!!");
    CFileAccess first;
    ASSERT_TRUE(settled.OpenWithoutLinks(Path("small.bin"), first));
    // Read whole at the open: the descriptor is closed already, the bytes served from memory.
    EXPECT_TRUE(first.HoldsContents());
    EXPECT_EQ(-1, first.GetDescriptor());
    EXPECT_EQ(16u, first.GetSizeAtOpen());
    EXPECT_EQ("sixteen bytes!!!", ReadAll(first));
    EXPECT_EQ(1u, settled.GetEntryCount());

    CFileAccess second;
    ASSERT_TRUE(settled.OpenWithoutLinks(Path("small.bin"), second));
    EXPECT_TRUE(second.HoldsContents());
    EXPECT_EQ(16u, second.GetSizeAtOpen());
    // Positions work as in a file: a read from the middle, and nothing past the end.
    ASSERT_TRUE(second.SetPosition(8));
    char rest[16] = {};
    EXPECT_EQ(8, second.Read(rest, sizeof rest));
    EXPECT_EQ("s!!!", std::string(rest + 4, 4));
    EXPECT_EQ(16, second.GetPosition());
    EXPECT_EQ(0, second.Read(rest, sizeof rest));
    ASSERT_TRUE(second.SetPosition(100));
    EXPECT_EQ(0, second.Read(rest, sizeof rest));
    // Held read-only.
    EXPECT_EQ(0, second.Write("x", 1));
    EXPECT_EQ(EBADF, second.GetLastError());
    EXPECT_FALSE(second.SetSize(0));
    second.Close();
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(StoredFileCacheTest, EveryKindOfChangeIsSeenAtTheNextOpen) {
    struct Case {
        const char* name;
        std::function<void(TempDirectory&)> change;
        std::string expected;  // what the open then reads; empty: the open fails
        int error;             // its error then
    } const cases[] = {
        {"rewritten in place, same size", [](TempDirectory& d) { d.WriteFile("f.bin", "version two"); },
         "version two", 0},
        {"replaced by a rename",
         [](TempDirectory& d) {
             d.WriteFile("new.bin", "version 3!!");
             std::rename(d.Join("new.bin").c_str(), d.Join("f.bin").c_str());
         },
         "version 3!!", 0},
        {"grown", [](TempDirectory& d) { d.WriteFile("f.bin", "version one, longer"); },
         "version one, longer", 0},
        {"emptied", [](TempDirectory& d) { d.WriteFile("f.bin", ""); }, "", 0},
        {"removed", [](TempDirectory& d) { std::remove(d.Join("f.bin").c_str()); }, "", ENOENT},
        {"a link in its place",
         [](TempDirectory& d) {
             d.WriteFile("other.bin", "version one");
             std::remove(d.Join("f.bin").c_str());
             ASSERT_EQ(0, symlink(d.Join("other.bin").c_str(), d.Join("f.bin").c_str()));
         },
         "", ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory d;
        CStoredFileCache cache(0);
        const std::u16string path = UTF8ToWide(d.Join("f.bin"));
        d.WriteFile("f.bin", "version one");
        CFileAccess file;
        ASSERT_TRUE(cache.OpenWithoutLinks(path, file));
        ASSERT_EQ(1u, cache.GetEntryCount());
        PastTheFileClockTick();
        c.change(d);
        CFileAccess again;
        const bool bOpened = cache.OpenWithoutLinks(path, again);
        if (c.error != 0) {
            EXPECT_FALSE(bOpened);
            EXPECT_EQ(c.error, again.GetLastError());
            EXPECT_EQ(0u, cache.GetEntryCount());
            continue;
        }
        ASSERT_TRUE(bOpened);
        EXPECT_EQ(c.expected, ReadAll(again));
        // And the new state is what is kept now.
        CFileAccess third;
        ASSERT_TRUE(cache.OpenWithoutLinks(path, third));
        EXPECT_EQ(c.expected, ReadAll(third));
    }
}

// The file times are only as fine as the system's clock tick: a file changed just before its read
// is not kept, so that a second change in the same tick cannot hide behind unchanged times.
TEST_F(StoredFileCacheTest, AFileChangedJustBeforeItsReadIsServedButNotKept) {
    CStoredFileCache cache;  // the real settling time
    dir.WriteFile("fresh.bin", "first state");
    CFileAccess file;
    ASSERT_TRUE(cache.OpenWithoutLinks(Path("fresh.bin"), file));
    EXPECT_EQ("first state", ReadAll(file));
    EXPECT_EQ(0u, cache.GetEntryCount());
    // Changed again at once, quite possibly in the same tick: the next open reads it anew.
    dir.WriteFile("fresh.bin", "other state");
    CFileAccess again;
    ASSERT_TRUE(cache.OpenWithoutLinks(Path("fresh.bin"), again));
    EXPECT_EQ("other state", ReadAll(again));
}

TEST_F(StoredFileCacheTest, LargerFilesStayOnDiskAndEntriesAreBounded) {
    const std::string large(CStoredFileCache::kMaxFileSize + 1, 'L');
    dir.WriteFile("large.bin", large);
    CFileAccess file;
    ASSERT_TRUE(settled.OpenWithoutLinks(Path("large.bin"), file));
    EXPECT_FALSE(file.HoldsContents());
    EXPECT_GE(file.GetDescriptor(), 0);
    EXPECT_EQ(large, ReadAll(file));
    EXPECT_EQ(0u, settled.GetEntryCount());

    // A file of exactly the limit is kept.
    dir.WriteFile("limit.bin", std::string(CStoredFileCache::kMaxFileSize, 'M'));
    ASSERT_TRUE(settled.OpenWithoutLinks(Path("limit.bin"), file));
    EXPECT_TRUE(file.HoldsContents());
    EXPECT_EQ(1u, settled.GetEntryCount());

    for (size_t i = 0; i < CStoredFileCache::kMaxEntries + 10; ++i) {
        const std::string name = "n" + std::to_string(i);
        dir.WriteFile(name, name);
        CFileAccess small;
        ASSERT_TRUE(settled.OpenWithoutLinks(Path(name), small));
        EXPECT_EQ(name, ReadAll(small));
        EXPECT_LE(settled.GetEntryCount(), CStoredFileCache::kMaxEntries);
    }
}

}  // namespace
