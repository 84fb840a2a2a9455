// Record index files: sizes and offsets, the byte layout of every version against Python's struct module
// (tests/recording/scripts/record_index.py) in both directions, and truncated or corrupt files.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "recording/RecordIndex.h"
#include "recording/RecordIndexFile.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// The five stored fields of an entry, without its version, so that one table can be checked
// against files of any version. AsStored reduces a value to what a given version can hold.
struct SExpected {
    uint8_t type;
    uint64_t position;
    int64_t time;
    uint32_t value;
    uint32_t flags;
};

// The entries record_index.py writes.
const SExpected kReference[] = {
    {1, 0, 0, 1500, 3},
    {2, 1500, 21333, 400, 0},
    {1, 0x100000010ull, 33366, 0xFFFFFFFFu, 1},
    {2, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFll, 7, 2},
    {8, 123456789, 66733, 0, 0},
};

// Runs the script through the shell and returns its standard output; popen with "r" does not
// capture the error stream. If the pipe cannot be opened the result is empty, which the dump
// comparison then reports as a mismatch.
std::string Python(const std::string& arguments) {
    const std::string command =
        std::string("python3 ") + QVX_SOURCE_DIR + "/tests/recording/scripts/record_index.py " + arguments;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // A non-zero exit status adds a marker, so a dump that printed the right lines and then failed
    // still compares unequal. The "write" callers drop this text and notice a failure by the file
    // they get.
    if (pclose(pipe) != 0) output += "(python3 failed)";
    return output;
}

// What the reader should give for a reference entry in a file of `version`.
SExpected AsStored(const SExpected& e, int32_t version) {
    // A version 0 entry is 5 bytes: the type and a 32-bit position. The reference position
    // 0x100000010 therefore comes back as 0x10, and time, value and flags read as zero.
    if (version == 0) return {e.type, e.position & 0xFFFFFFFFu, 0, 0, 0};
    // Version 1 has everything but the flags: 1 + 8 + 8 + 4 = 21 bytes. Version 2 adds the 4 flag
    // bytes, which makes 25.
    if (version == 1) return {e.type, e.position, e.time, e.value, 0};
    return e;
}

// Writes `e` as one entry of `entry`'s version.
bool WriteEntry(SRecordIndexEntry& entry, const SExpected& e, IFileWriter& file) {
    // m_iVersion is left alone: the caller sets it beforehand, and it decides which of these
    // fields reach the file.
    entry.m_bMediaType = e.type;
    entry.m_qwPosition = e.position;
    entry.m_iTime = e.time;
    entry.m_dwValue = e.value;
    entry.m_dwFlags = e.flags;
    return entry.Write(file);
}

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the others; `where` tells which
// version and entry failed.
void ExpectEntry(const SRecordIndexEntry& entry, const SExpected& e, const std::string& where) {
    EXPECT_EQ(entry.m_bMediaType, e.type) << where;
    EXPECT_EQ(entry.m_qwPosition, e.position) << where;
    EXPECT_EQ(entry.m_iTime, e.time) << where;
    EXPECT_EQ(entry.m_dwValue, e.value) << where;
    EXPECT_EQ(entry.m_dwFlags, e.flags) << where;
}

// The name matters to Open: a version 0 file has no header to state its version, so the suffix has
// to tell it from the files that start with one.
const char* Suffix(int32_t version) {
    return version == 0 ? ".index" : ".mif";
}

TEST(RecordIndexTest, SizesCountsAndOffsets) {
    struct Case {
        int32_t version;
        uint64_t fileSize;
        uint64_t count;
    };
    // A partial entry at the end is not counted: 4 + 25 * 10 + 7 = 261 bytes less the header leave
    // 257, which is 10 entries and 7 spare bytes. Sizes below the header and unknown versions give
    // 0 instead of wrapping around, and the UINT64_MAX case checks the same at the upper end.
    const Case counts[] = {
        {2, 4, 0},          {2, 3, 0},
        {2, 0, 0},          {2, 4 + 25 * 10 + 7, 10},
        {1, 4 + 21 * 3, 3}, {1, 4 + 21 * 3 - 1, 2},
        {0, 15, 3},         {0, 4, 0},
        {0, 0, 0},          {3, 1000, 0},
        {-1, 1000, 0},      {2, UINT64_MAX, (UINT64_MAX - 4) / 25},
    };
    for (const Case& c : counts) {
        EXPECT_EQ(GetRecordIndexEntryCount(c.version, c.fileSize), c.count) << c.version << " " << c.fileSize;
    }
    EXPECT_EQ(GetRecordIndexHeaderSize(0), 0);
    EXPECT_EQ(GetRecordIndexHeaderSize(1), 4);
    EXPECT_EQ(GetRecordIndexHeaderSize(2), 4);
    EXPECT_EQ(GetRecordIndexHeaderSize(9), 0);
    // Header plus whole entries: 4 + 3 * 21 = 67 here, 0 + 3 * 5 = 15 for version 0, and 4 + 10 *
    // 25 = 254 for version 2.
    EXPECT_EQ(GetRecordIndexEntryOffset(1, 3), 67);
    EXPECT_EQ(GetRecordIndexEntryOffset(0, 3), 15);
    EXPECT_EQ(GetRecordIndexEntryOffset(2, 0), 4);
    EXPECT_EQ(GetRecordIndexEntryOffset(2, 10), 254);
    EXPECT_EQ(GetRecordIndexEntryOffset(5, 1), -1);
    // The product would not fit a signed 64-bit offset, so the result must be -1 and not a wrapped
    // number. The next check is the opposite edge: the last multiple of 5 that still fits,
    // possible because version 0 adds no header.
    EXPECT_EQ(GetRecordIndexEntryOffset(2, UINT64_MAX / 2), -1);
    EXPECT_EQ(GetRecordIndexEntryOffset(0, (INT64_MAX / 5)), INT64_MAX / 5 * 5);
}

TEST(RecordIndexTest, ReadsWhatPythonStructWrites) {
    ScratchDirectory dir;
    for (int32_t version : {0, 1, 2}) {
        const std::string path = dir.File("py" + std::to_string(version) + Suffix(version));
        // The script's output is not looked at; if it could not run, no file exists and the Open
        // below fails with the hint about python3.
        Python("write " + path + " " + std::to_string(version));
        CRecordIndexReader reader;
        ASSERT_EQ(reader.Open(dir.FileW("py" + std::to_string(version) + Suffix(version))), rioOpened)
            << "python3 is needed (version " << version << ")";
        EXPECT_EQ(reader.GetVersion(), version);
        ASSERT_EQ(reader.GetEntryCount(), std::size(kReference));
        SRecordIndexEntry entry;
        for (size_t i = 0; i < std::size(kReference); ++i) {
            ASSERT_TRUE(reader.ReadNext(entry)) << version << ":" << i;
            EXPECT_EQ(entry.m_iVersion, version);
            ExpectEntry(entry, AsStored(kReference[i], version),
                        std::to_string(version) + ":" + std::to_string(i));
        }
        // Reading past the last entry reports false, and the random access after it shows that
        // reaching the end does not stop ReadEntry from working.
        EXPECT_FALSE(reader.ReadNext(entry));
        // Entry 2 is the one whose position needs more than 32 bits, so it also shows the version
        // 0 cut on this path.
        ASSERT_TRUE(reader.ReadEntry(2, entry));
        ExpectEntry(entry, AsStored(kReference[2], version), "random access");
    }
}

TEST(RecordIndexTest, PythonStructReadsWhatWeWrite) {
    ScratchDirectory dir;
    for (int32_t version : {0, 1, 2}) {
        const std::string name = "cpp" + std::to_string(version) + Suffix(version);
        CFileAccess file;
        ASSERT_TRUE(file.Open(dir.FileW(name), CFileAccess::kModeCreateAlways, false));
        SRecordIndexEntry entry;
        // Set once before the header, since both WriteHeader and the entries that follow take
        // their layout from it.
        entry.m_iVersion = version;
        ASSERT_TRUE(entry.WriteHeader(file));
        std::ostringstream expected;
        // Version 0 files carry no header, so the expected dump has no version line for them.
        if (version != 0) expected << "version " << version << "\n";
        for (const SExpected& e : kReference) {
            ASSERT_TRUE(WriteEntry(entry, e, file));
            const SExpected stored = AsStored(e, version);
            // The type is a uint8_t, which a stream would print as a character; int() makes it a
            // number like the one the script prints.
            expected << int(stored.type) << " " << stored.position << " " << stored.time << " "
                     << stored.value << " " << stored.flags << "\n";
        }
        // Closed before the script opens the file, so that it sees the finished contents.
        file.Close();
        EXPECT_EQ(Python("dump " + dir.File(name) + " " + std::to_string(version)), expected.str())
            << version;
    }
}

// The search by time over an index in the recording writers' order (units, then End Of Stream at the
// time of the last one): the last entry at or before a time.
TEST(RecordIndexTest, FindEntryByTimeGivesTheLastEntryAtOrBeforeTheTime) {
    ScratchDirectory dir;
    CFileAccess file;
    ASSERT_TRUE(file.Open(dir.FileW("rec.mif"), CFileAccess::kModeCreateAlways, false));
    SRecordIndexEntry entry;
    entry.m_iVersion = kRecordIndexVersionCurrent;
    ASSERT_TRUE(entry.WriteHeader(file));
    // The last two entries share the time 33366, as a closing entry takes the time of the unit
    // before it. A search past the end must therefore give index 3 and not 2.
    const SExpected units[] = {
        {1, 0, 0, 5000, 3}, {2, 5000, 21333, 300, 0}, {1, 5300, 33366, 900, 1}, {8, 6200, 33366, 0, 0}};
    for (const SExpected& unit : units) ASSERT_TRUE(WriteEntry(entry, unit, file));
    file.Close();

    CRecordIndexReader reader;
    ASSERT_EQ(reader.Open(dir.FileW("rec.mif")), rioOpened);
    // -1 means that no entry is early enough, as distinct from index 0, which is a valid answer
    // for time 0.
    EXPECT_EQ(reader.FindEntryByTime(-1), -1);
    EXPECT_EQ(reader.FindEntryByTime(0), 0);
    EXPECT_EQ(reader.FindEntryByTime(21'332), 0);
    EXPECT_EQ(reader.FindEntryByTime(21'333), 1);
    EXPECT_EQ(reader.FindEntryByTime(1'000'000), 3);
}

TEST(RecordIndexTest, TruncatedFilesKeepTheirWholeEntriesOnly) {
    ScratchDirectory dir;
    const std::string full = dir.File("full.mif");
    Python("write " + full + " 2");
    const std::string bytes = ReadBytesFromFile(full);
    // 4 + 25 * 5 = 129 bytes. The loop below depends on a full file, so a missing script stops the
    // test here.
    ASSERT_EQ(bytes.size(), 4u + 25 * std::size(kReference)) << "python3 is needed";
    // Tries every cut from 0 to 129 bytes. At 128, for example, (128 - 4) / 25 gives 4 whole
    // entries, and the 24 bytes left over must not appear as a fifth.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        CMemBlockPtr block(bytes.data(), static_cast<uint32_t>(length));
        CRecordIndexReader reader;
        const ERecordIndexOpenResult opened = reader.Attach(block, length, true);
        if (length < 4) {
            EXPECT_EQ(opened, rioBadHeader) << length;
            SRecordIndexEntry entry;
            // A reader whose header was refused must not hand out entries.
            EXPECT_FALSE(reader.ReadNext(entry));
            continue;
        }
        ASSERT_EQ(opened, rioOpened) << length;
        const uint64_t whole = (length - 4) / 25;
        EXPECT_EQ(reader.GetEntryCount(), whole) << length;
        SRecordIndexEntry entry;
        uint64_t read = 0;
        while (reader.ReadNext(entry)) ExpectEntry(entry, kReference[read++], "truncated");
        EXPECT_EQ(read, whole) << length;
        // The reference times are not in ascending order, but none exceeds INT64_MAX, so the
        // answer is the last index whatever steps the search takes. With no whole entry it is -1.
        EXPECT_EQ(reader.FindEntryByTime(INT64_MAX), static_cast<int64_t>(whole) - 1);
    }
}

TEST(RecordIndexTest, ReaderSizeLargerThanTheDataGivesShortReadsNotGarbage) {
    // A stated size beyond the real bytes (a file that shrank under us): entries past the data fail.
    std::string bytes(4 + 25, '\0');
    // The version is stored low byte first, so this makes a version 2 header followed by one entry
    // of zeros.
    bytes[0] = 2;
    CMemBlockPtr block(bytes.data(), static_cast<uint32_t>(bytes.size()));
    CRecordIndexReader reader;
    // The stated size gives a count of 100. Entries 1 and 99 pass the count check and must fail on
    // the missing bytes, while entry 100 is already outside the count.
    ASSERT_EQ(reader.Attach(block, 4 + 25 * 100, true), rioOpened);
    SRecordIndexEntry entry;
    EXPECT_TRUE(reader.ReadEntry(0, entry));
    EXPECT_FALSE(reader.ReadEntry(1, entry));
    EXPECT_FALSE(reader.ReadEntry(99, entry));
    EXPECT_FALSE(reader.ReadEntry(100, entry));
}

TEST(RecordIndexTest, OpenGivesAClearResultForEveryBadFile) {
    ScratchDirectory dir;
    struct Case {
        const char* name;
        std::string bytes;
        ERecordIndexOpenResult expected;
    };
    // The lengths are spelled out because these strings contain zero bytes, at which a plain char
    // pointer would end. A zero version is refused in a .mif file, since version 0 has no header,
    // whereas an empty .index file is a valid index without entries.
    const Case cases[] = {
        {"short.mif", std::string("\x02\x00\x00", 3), rioBadHeader},
        {"empty.mif", std::string(), rioBadHeader},
        {"version7.mif", std::string("\x07\x00\x00\x00", 4), rioBadHeader},
        {"version0.mif", std::string("\x00\x00\x00\x00", 4), rioBadHeader},
        {"huge.mif", std::string("\xFF\xFF\xFF\xFF", 4), rioBadHeader},
        {"only-header.mif", std::string("\x02\x00\x00\x00", 4), rioOpened},
        {"UPPER.MIF", std::string("\x01\x00\x00\x00", 4), rioOpened},
        {"legacy.index", std::string("\x01\x00\x00\x00\x00\x02", 6), rioOpened},
        {"empty.index", std::string(), rioOpened},
        {"wrong.txt", std::string("\x02\x00\x00\x00", 4), rioUnknownSuffix},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteBytesToFile(dir.File(c.name), c.bytes));
        CRecordIndexReader reader;
        EXPECT_EQ(reader.Open(dir.FileW(c.name)), c.expected) << c.name;
    }
    // One reader is used for all the opens that follow, so they also check that it recovers from a
    // failed open and that a new file replaces the previous one.
    CRecordIndexReader reader;
    EXPECT_EQ(reader.Open(dir.FileW("missing.mif")), rioCannotOpen);
    EXPECT_NE(reader.GetLastError(), 0);
    ASSERT_EQ(reader.Open(dir.FileW("legacy.index")), rioOpened);
    // 6 bytes hold one 5-byte entry; the spare byte is ignored.
    EXPECT_EQ(reader.GetEntryCount(), 1u);
    ASSERT_EQ(reader.Open(dir.FileW("only-header.mif")), rioOpened);
    EXPECT_EQ(reader.GetVersion(), 2);
    EXPECT_EQ(reader.GetEntryCount(), 0u);
}

TEST(RecordIndexTest, EntryOperationsReportShortAndUnknown) {
    uint8_t room[30];
    CMemBlockPtr small;
    small.Attach(room, 24);  // one byte short of a version 2 entry
    SRecordIndexEntry entry;
    entry.m_iVersion = 2;
    EXPECT_FALSE(entry.Write(small));
    entry.m_iVersion = 3;
    CMemBlockPtr grow;
    EXPECT_FALSE(entry.Write(grow));
    EXPECT_FALSE(entry.WriteHeader(grow));
    EXPECT_FALSE(entry.Read(grow));
    entry.m_iVersion = 0;
    // Version 0 has no header, so writing it succeeds and adds nothing to the block.
    EXPECT_TRUE(entry.WriteHeader(grow));
    EXPECT_EQ(grow.GetSize(), 0u);

    // A short read leaves the fields as they were.
    const uint8_t bytes[] = {1, 2, 3, 4};
    // Four bytes are one short of a version 0 entry.
    CMemBlockPtr shortBlock(bytes, 4);
    entry.m_bMediaType = 77;
    EXPECT_FALSE(entry.Read(shortBlock));
    EXPECT_EQ(entry.m_bMediaType, 77);
    // Back to the start, so that the header read gets all four bytes and fails because of the
    // version they spell, not for lack of data.
    shortBlock.SetPosition(0);
    entry.m_iVersion = 2;
    EXPECT_FALSE(entry.ReadHeader(shortBlock));  // version 0x04030201 is none of ours
    EXPECT_EQ(entry.m_iVersion, 2);

    // Clear also resets the version to 0, which is what makes the write below use the 5-byte
    // layout.
    entry.Clear();
    EXPECT_EQ(entry.m_iVersion, 0);
    EXPECT_EQ(entry.m_bMediaType, 0);

    // Version 0 keeps the low 32 bits of the position.
    CMemBlockPtr legacy;
    entry.m_qwPosition = 0x123456789ull;
    entry.m_bMediaType = 2;
    ASSERT_TRUE(entry.Write(legacy));
    // The write leaves the position behind the entry, so it has to be moved back before reading.
    ASSERT_TRUE(legacy.SetPosition(0));
    // Keeps its default version, which has to be 0 for the five bytes to read back.
    SRecordIndexEntry back;
    ASSERT_TRUE(back.Read(legacy));
    EXPECT_EQ(back.m_qwPosition, 0x23456789u);
    EXPECT_EQ(back.m_bMediaType, 2);
}

}  // namespace
