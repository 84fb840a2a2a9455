/*
 * Tests a byte ring that carries a stream from one writer to one reader. Bytes enter by copy, or
 * in place by allocating a block and then committing it; they leave by copy, or by peeking at a
 * run and then releasing it. Blocks are contiguous, so one too long for the ring's tail goes to
 * the ring start, and the reader then meets two runs. Blocking reads end when enough data arrives
 * or the writer closes. The small tests trace positions in tiny rings, and the stress tests run
 * both sides, and later resets and resizes, on separate threads.
 */
#include "foundation/SafeStreamBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Sticky.h"

namespace {

CStickyPtr<CSafeStreamBuffer> MakeBuffer(int32_t capacity) {
    auto buffer = MakeSticky<CSafeStreamBuffer>();
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(buffer->Reserve(capacity));
    return buffer;
}

// Returns the number of bytes the ring accepted, which is less than the text's length when room
// runs out.
int32_t WriteText(CSafeStreamBuffer& buffer, const std::string& text) {
    return buffer.Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string ReadText(CSafeStreamBuffer& buffer, int32_t minimum, int32_t maximum) {
    // Sized for the largest possible read and then cut to the count Read returns, so a short read
    // gives a short string.
    std::string text(static_cast<size_t>(maximum), '\0');
    text.resize(static_cast<size_t>(buffer.Read(text.data(), minimum, maximum)));
    return text;
}

// Waits (bounded) until `done` is true.
void WaitFor(const std::atomic<bool>& done) {
    // Gives up without a failure after 5000 sleeps of at least a millisecond each.
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits (bounded) until the consumer of `buffer` is blocked waiting for data, or `done` (it returned
// instead, which the caller's check then reports). True when it waits.
bool WaitForBlockedReader(const CSafeStreamBuffer& buffer, const std::atomic<bool>& done) {
    for (int i = 0; i < 5000 && !done && !buffer.IsReaderWaiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more, because the loop also ends on a timeout or when the reader has returned.
    return buffer.IsReaderWaiting();
}

TEST(SafeStreamBufferTest, WriteCopiesWhatFitsAndRefusesAFullRing) {
    auto buffer = MakeBuffer(8);
    EXPECT_EQ(WriteText(*buffer, "0123456789"), 8);
    EXPECT_EQ(WriteText(*buffer, "x"), 0);
    EXPECT_EQ(ReadText(*buffer, 0, 3), "012");
    // Three bytes were read, so three of the four offered fit; "d" is dropped and the caller
    // learns it from the count.
    EXPECT_EQ(WriteText(*buffer, "abcd"), 3);  // room before the read position
    EXPECT_EQ(ReadText(*buffer, 0, 100), "34567abc");
    // The totals count accepted bytes, 8 + 3 = 11, not the 15 that were offered.
    EXPECT_EQ(buffer->GetTotalWritten(), 11);
    EXPECT_EQ(buffer->GetTotalRead(), 11);
}

TEST(SafeStreamBufferTest, SizesFollowThePositionsTable) {
    struct Case {
        const char* name;
        std::vector<int> ops;  // > 0 writes that many bytes, < 0 reads that many
        // contiguous is the longest block that could be placed now. After 6 written and 4 read, 2
        // bytes are free in the tail and 4 before the reader: 6 free, 4 contiguous. An empty ring
        // offers its whole capacity, wherever the positions stand.
        int32_t data, free, contiguous;
    };
    const Case cases[] = {
        {"empty", {}, 0, 8, 8},
        {"writer ahead", {6}, 6, 2, 2},
        {"writer ahead, room before reader", {6, -4}, 2, 6, 4},
        {"full", {8}, 8, 0, 0},
        {"8 written, 5 read", {8, -5}, 3, 5, 5},
        {"writer wrapped", {6, -4, 4}, 6, 2, 2},
        {"read up to writer", {6, -6}, 0, 8, 8},
        {"full after wrap", {6, -4, 6}, 8, 0, 0},
    };
    for (const Case& c : cases) {
        auto buffer = MakeBuffer(8);
        char bytes[8] = {};
        for (int op : c.ops) {
            if (op > 0) {
                // A partial write would leave other positions than the row describes, so the test
                // stops here.
                ASSERT_EQ(buffer->Write(bytes, op), op) << c.name;
            } else {
                ASSERT_EQ(buffer->Read(bytes, 0, -op), -op) << c.name;
            }
        }
        EXPECT_EQ(buffer->GetDataSize(), c.data) << c.name;
        EXPECT_EQ(buffer->GetFreeSize(), c.free) << c.name;
        EXPECT_EQ(buffer->GetContiguousFreeSize(), c.contiguous) << c.name;
    }
}

TEST(SafeStreamBufferTest, BytesComeOutInOrderAcrossManyWraps) {
    auto buffer = MakeBuffer(13);
    std::string written, read;
    for (int i = 0; i < 200; ++i) {
        std::string piece(static_cast<size_t>(i % 11 + 1), static_cast<char>('a' + i % 26));
        const int32_t n = WriteText(*buffer, piece);
        // Pieces average 6 bytes and reads 4, so the ring fills up and writes get cut short. Only
        // the accepted part may be expected back.
        written += piece.substr(0, static_cast<size_t>(n));
        read += ReadText(*buffer, 0, i % 7 + 1);
    }
    // Drains the rest: 100 is above the capacity of 13, and a minimum of 0 does not wait.
    read += ReadText(*buffer, 0, 100);
    EXPECT_EQ(read, written);
}

TEST(SafeStreamBufferTest, ReadWaitsForItsMinimumUntilMoreArrivesOrTheWriterCloses) {
    auto buffer = MakeBuffer(16);
    WriteText(*buffer, "ab");
    std::atomic<bool> done{false};
    std::string result;
    std::thread reader([&] {
        result = ReadText(*buffer, 4, 8);
        done = true;
    });
    // The write has to come after the reader blocks; otherwise the read could find all six bytes
    // at once and the wait would go untested.
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));
    EXPECT_FALSE(done);
    WriteText(*buffer, "cdef");
    WaitFor(done);
    reader.join();
    // 2 + 4 = 6 bytes meet the minimum of 4 and stay under the maximum of 8, so one call returns
    // them all.
    EXPECT_EQ(result, "abcdef");

    WriteText(*buffer, "gh");
    // Cleared before the second thread starts, or the wait helpers would return at once on the old
    // value.
    done = false;
    std::thread closer([&] {
        result = ReadText(*buffer, 4, 8);
        done = true;
    });
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));
    EXPECT_FALSE(done);
    buffer->CloseWriter();
    WaitFor(done);
    closer.join();
    // Closing ends the wait below the minimum: the two bytes present are delivered.
    EXPECT_EQ(result, "gh");
    EXPECT_FALSE(buffer->IsReadable());
    EXPECT_EQ(ReadText(*buffer, 4, 8), "");  // the stream has ended: no wait
}

TEST(SafeStreamBufferTest, ResetDuringABlockedReadMakesTheReaderStartOver) {
    auto buffer = MakeBuffer(16);
    WriteText(*buffer, "ab");
    std::atomic<bool> done{false};
    std::string result;
    std::thread reader([&] {
        result = ReadText(*buffer, 4, 8);
        done = true;
    });
    // The reader holds "ab" and waits for two more bytes when the stream is reset under it.
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));
    // Drops the two bytes the blocked read was counting on. It must not return "ab" together with
    // new data, so it needs four fresh bytes.
    buffer->Reset();
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));  // it waits on (or again)
    EXPECT_FALSE(done);
    WriteText(*buffer, "WXYZ");
    WaitFor(done);
    reader.join();
    EXPECT_EQ(result, "WXYZ");
    // Reset also restarts the totals: 4, not 6.
    EXPECT_EQ(buffer->GetTotalWritten(), 4);
}

TEST(SafeStreamBufferTest, IsReadableUntilTheWriterClosedAndTheDataIsRead) {
    auto buffer = MakeBuffer(8);
    EXPECT_TRUE(buffer->IsReadable());
    WriteText(*buffer, "xy");
    buffer->CloseWriter();
    EXPECT_TRUE(buffer->IsReadable());
    // The minimum of 8 can no longer be met, but with the writer closed the read returns the last
    // two bytes without waiting.
    EXPECT_EQ(ReadText(*buffer, 8, 8), "xy");
    EXPECT_FALSE(buffer->IsReadable());
    // Reset opens the writer side again, so an empty ring is readable once more in the sense that
    // data may still come.
    buffer->Reset();
    EXPECT_TRUE(buffer->IsReadable());
    EXPECT_FALSE(buffer->IsWriterClosed());
}

TEST(SafeStreamBufferTest, AllocateBlockUsesTheTailThenTheRingStart) {
    auto buffer = MakeBuffer(8);
    char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f'};
    buffer->Write(bytes, 6);
    buffer->Read(bytes, 0, 4);  // read position 4, write position 6
    // The tail holds 8 - 6 = 2 bytes, too few for 3, so the block goes to the ring start, where 4
    // bytes lie before the read position.
    uint8_t* const start = buffer->AllocateBlock(3);
    ASSERT_NE(start, nullptr);
    // Six bytes are free, but the longest run is 4. The refused request does not disturb the place
    // handed out before.
    EXPECT_EQ(buffer->AllocateBlock(5), nullptr);
    uint8_t* block = buffer->AllocateBlock(3);  // the same place again: the ring start
    EXPECT_EQ(block, start);
    std::memcpy(block, "XYZ", 3);
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 3));
    // 2 old bytes and 3 new ones. The two tail bytes that were skipped do not count as data, and
    // the reader passes over them.
    EXPECT_EQ(buffer->GetDataSize(), 5);
    EXPECT_EQ(ReadText(*buffer, 0, 8), "efXYZ");
    // Zero, a negative size and more than the capacity give null even in a ring that has just been
    // emptied.
    EXPECT_EQ(buffer->AllocateBlock(0), nullptr);
    EXPECT_EQ(buffer->AllocateBlock(9), nullptr);
    EXPECT_EQ(buffer->AllocateBlock(-1), nullptr);
}

TEST(SafeStreamBufferTest, AllocateBlockInAnEmptyRingRestartsAtTheRingStart) {
    auto buffer = MakeBuffer(8);
    char bytes[8] = {};
    buffer->Write(bytes, 6);
    buffer->Read(bytes, 0, 6);  // empty, both positions at 6
    // With both positions at 6, the tail has 2 bytes and the part before has 6, so neither holds
    // 7. It fits only because an empty ring may start over at its first byte.
    uint8_t* block = buffer->AllocateBlock(7);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "1234567", 7);
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 7));
    EXPECT_EQ(ReadText(*buffer, 0, 8), "1234567");
}

TEST(SafeStreamBufferTest, BlocksWrittenIntoAnEmptyRingLieInOneRunWhereverTheReaderStopped) {
    // Wherever the positions stood when the ring emptied, the blocks written next are read with one
    // look as long as they fit the ring together.
    for (int32_t stop = 0; stop < 16; ++stop) {
        auto buffer = MakeBuffer(16);
        char bytes[16] = {};
        // Moves both positions to stop and leaves the ring empty; 0 keeps a fresh ring. From 10,
        // for example, blocks placed straight on would reach the end after "abcd" and split into
        // two runs.
        if (stop > 0) {
            ASSERT_EQ(buffer->Write(bytes, stop), stop);
            ASSERT_EQ(buffer->Read(bytes, 0, stop), stop);
        }
        std::string written;
        for (const char* piece : {"abcd", "efgh", "ijklmn"}) {
            uint8_t* block = buffer->AllocateBlock(static_cast<int32_t>(std::strlen(piece)));
            ASSERT_NE(block, nullptr) << stop;
            std::memcpy(block, piece, std::strlen(piece));
            ASSERT_TRUE(buffer->CommitWriteBlock(block, static_cast<int32_t>(std::strlen(piece)))) << stop;
            written += piece;
        }
        int32_t size = 0;
        const uint8_t* run = buffer->PeekBlockToRead(&size);
        // 4 + 4 + 6 = 14 bytes in one run, below the capacity of 16.
        ASSERT_EQ(size, 14) << stop;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(run), 14), written) << stop;
        EXPECT_TRUE(buffer->ReleaseReadBlock(run, 14));
        EXPECT_EQ(buffer->GetDataSize(), 0);
    }
}

TEST(SafeStreamBufferTest, WriteBlockAppendsBothPartsAsOneBlockOrNothing) {
    struct Case {
        const char* name;
        int32_t written, read;  // bytes written then read before the block
        std::string head, body;
        bool taken;
        // Runs are joined with '|'. With 6 written and 4 read, a block of 4 does not fit the
        // 2-byte tail and goes to the ring start, which gives "xx|abcd".
        std::string readable;  // what a reader then finds, run by run
    };
    const Case cases[] = {
        {"empty ring", 0, 0, "ab", "cdef", true, "abcdef"},
        {"behind data", 3, 0, "ab", "cd", true, "xxxabcd"},
        {"only a head", 0, 0, "abc", "", true, "abc"},
        {"only a body", 0, 0, "", "abc", true, "abc"},
        {"at the ring start when the tail is short", 6, 4, "ab", "cd", true, "xx|abcd"},
        {"no contiguous room", 6, 2, "ab", "cde", false, "xxxx"},
        {"larger than the ring", 0, 0, "abcd", "efghi", false, ""},
        {"nothing", 0, 0, "", "", false, ""},
    };
    for (const Case& c : cases) {
        auto buffer = MakeBuffer(8);
        const std::string filler(static_cast<size_t>(c.written), 'x');
        char scratch[8];
        if (c.written > 0) ASSERT_EQ(WriteText(*buffer, filler), c.written) << c.name;
        if (c.read > 0) ASSERT_EQ(buffer->Read(scratch, 0, c.read), c.read) << c.name;
        // The size before the call shows that a refused block leaves nothing behind, not even its
        // head.
        const int32_t before = buffer->GetDataSize();
        EXPECT_EQ(buffer->WriteBlock(c.head.data(), static_cast<int32_t>(c.head.size()), c.body.data(),
                                     static_cast<int32_t>(c.body.size())),
                  c.taken)
            << c.name;
        EXPECT_EQ(buffer->GetDataSize(),
                  before + (c.taken ? static_cast<int32_t>(c.head.size() + c.body.size()) : 0))
            << c.name;
        std::string readable;
        // A ring holds at most two runs, so the third pass meets the null that ends the loop.
        for (int i = 0; i < 3; ++i) {
            int32_t size = 0;
            const uint8_t* run = buffer->PeekBlockToRead(&size);
            if (run == nullptr) break;
            if (!readable.empty()) readable += '|';
            readable.append(reinterpret_cast<const char*>(run), static_cast<size_t>(size));
            ASSERT_TRUE(buffer->ReleaseReadBlock(run, size));
        }
        EXPECT_EQ(readable, c.readable) << c.name;
    }
    auto buffer = MakeBuffer(8);
    // A null part with a size and a negative size are refused even though the other part is valid,
    // and nothing is stored.
    EXPECT_FALSE(buffer->WriteBlock(nullptr, 2, "ab", 2));
    EXPECT_FALSE(buffer->WriteBlock("ab", -1, "ab", 2));
    EXPECT_EQ(buffer->GetDataSize(), 0);
}

TEST(SafeStreamBufferTest, TheWrappedRunFollowsTheFirstOneAndIsReleasedAfterIt) {
    auto buffer = MakeBuffer(8);
    // Starts at -1 so that the 0 written along with the null result can be seen.
    int32_t size = -1;
    EXPECT_EQ(buffer->PeekWrappedRun(&size), nullptr);  // empty
    EXPECT_EQ(size, 0);
    WriteText(*buffer, "abcdef");
    EXPECT_EQ(buffer->PeekWrappedRun(&size), nullptr);  // one run
    char scratch[8];
    ASSERT_EQ(buffer->Read(scratch, 0, 4), 4);
    // Write is free to split: "gh" fills the tail behind "ef", and "ij" wraps to the ring start. A
    // block would have been kept whole.
    ASSERT_EQ(WriteText(*buffer, "ghij"), 4);  // e f | g h i j at the ring start
    const uint8_t* first = buffer->PeekBlockToRead(&size);
    ASSERT_EQ(size, 4);  // e f g h: the writer filled the tail first
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 4), "efgh");
    const uint8_t* second = buffer->PeekWrappedRun(&size);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(size, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second), 2), "ij");
    // Only the run at the read position can be released. Taking the second one first would lose
    // the four bytes before it.
    EXPECT_FALSE(buffer->ReleaseReadBlock(second, 2));  // the first run goes first
    EXPECT_TRUE(buffer->ReleaseReadBlock(first, 4));
    EXPECT_TRUE(buffer->ReleaseReadBlock(second, 1));
    // Once the first run is gone, the rest of the second is the run at the read position, so no
    // wrapped run remains.
    EXPECT_EQ(buffer->PeekWrappedRun(&size), nullptr);
    EXPECT_EQ(ReadText(*buffer, 0, 8), "j");
}

TEST(SafeStreamBufferTest, WriteBlockCopiesALargeBlockWhole) {
    auto buffer = MakeBuffer(20000);
    const std::string head(40, 'h');
    std::string body(12000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(buffer->WriteBlock(head.data(), 40, body.data(), 12000));
    // The first block takes 40 + 12000 = 12040 bytes and leaves 7960, so the second is refused
    // whole and the content below stays as it was.
    EXPECT_FALSE(buffer->WriteBlock(head.data(), 40, body.data(), 12000));  // no room for a second
    EXPECT_EQ(ReadText(*buffer, 0, 20000), head + body);
}

TEST(SafeStreamBufferTest, BlockAtTheRingStartBehindAnEmptyRingIsReadFromTheStart) {
    auto buffer = MakeBuffer(8);
    char bytes[8] = {};
    buffer->Write(bytes, 7);
    buffer->Read(bytes, 0, 7);  // empty at 7: the tail has 1 byte, 7 lie before the reader
    // Four bytes do not fit the single tail byte, so the block goes to the ring start.
    uint8_t* block = buffer->AllocateBlock(4);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 4));
    EXPECT_EQ(buffer->GetDataSize(), 4);
    // The copy continues right behind the block, at bytes 4 to 6.
    EXPECT_EQ(WriteText(*buffer, "xyz"), 3);
    int32_t size = 0;
    const uint8_t* readable = buffer->PeekBlockToRead(&size);
    // All seven bytes form one run from the ring start: the unused tail byte does not show up as a
    // run of its own.
    ASSERT_EQ(size, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readable), 7), "abcdxyz");
    EXPECT_TRUE(buffer->ReleaseReadBlock(readable, 7));
    EXPECT_FALSE(buffer->IsDataAvailable());
}

TEST(SafeStreamBufferTest, ABlockHeldByTheReaderSurvivesGrowthAndReleasesAtItsNewPlace) {
    auto buffer = MakeBuffer(8);
    WriteText(*buffer, "abcdef");
    int32_t size = 0;
    const uint8_t* held = buffer->PeekBlockToRead(&size);
    ASSERT_EQ(size, 6);
    // No room lies before the reader, which has released nothing, so the ring grows by the
    // requested size, 8 + 5 = 13. The maximum of 0 does not limit the growth.
    uint8_t* block = buffer->AllocateBlockResizeIfNeeded(5, 0);  // 2 bytes left: grows to 13
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held), 6), "abcdef");  // old memory still readable
    std::memcpy(block, "12345", 5);
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 5));
    // The pointer into the old memory is still accepted as the read position. Releasing 4 of the 6
    // bytes leaves "ef" in the grown ring.
    EXPECT_TRUE(buffer->ReleaseReadBlock(held, 4));
    EXPECT_EQ(ReadText(*buffer, 0, 20), "ef12345");
}

TEST(SafeStreamBufferTest, CommitWriteBlockRejectsWhatWasNotAllocated) {
    auto buffer = MakeBuffer(8);
    uint8_t* block = buffer->AllocateBlock(4);
    ASSERT_NE(block, nullptr);
    struct Case {
        const char* name;
        const uint8_t* pointer;
        int32_t committed, allocated;
    };
    // A commit must name the exact start of the allocated block and a count from 0 up to the
    // allocated size, which itself must fit the ring.
    const Case cases[] = {
        {"pointer inside the ring", block + 1, 2, 4},
        {"foreign pointer", reinterpret_cast<const uint8_t*>("abcd"), 2, 4},
        {"more than allocated", block, 5, 4},
        {"negative", block, -1, 4},
        {"more than the capacity", block, 9, 9},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(buffer->CommitWriteBlock(c.pointer, c.committed, c.allocated)) << c.name;
        // A rejected commit adds no data and does not use up the allocation: the same block is
        // committed further down.
        EXPECT_EQ(buffer->GetDataSize(), 0) << c.name;
    }
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 0, 4));  // nothing to commit
    EXPECT_EQ(buffer->GetDataSize(), 0);
    // Fewer bytes than allocated may be committed; only these 3 become data and count in the
    // total.
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 3, 4));  // part of the block
    EXPECT_EQ(buffer->GetDataSize(), 3);
    EXPECT_EQ(buffer->GetTotalWritten(), 3);
}

TEST(SafeStreamBufferTest, CommitAfterResetIsRefused) {
    auto buffer = MakeBuffer(8);
    uint8_t* block = buffer->AllocateBlock(4);
    ASSERT_NE(block, nullptr);
    buffer->Reset();
    // Reset withdraws the allocation, so bytes prepared for the old stream cannot turn up in the
    // new one.
    EXPECT_FALSE(buffer->CommitWriteBlock(block, 4));
    EXPECT_EQ(buffer->GetDataSize(), 0);
}

TEST(SafeStreamBufferTest, PeekAndReleaseConsumeTheReadableRunInPlace) {
    auto buffer = MakeBuffer(8);
    int32_t size = -1;
    EXPECT_EQ(buffer->PeekBlockToRead(&size), nullptr);
    EXPECT_EQ(size, 0);
    char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    buffer->Write(bytes, 6);
    buffer->Read(bytes, 0, 4);
    uint8_t* start = buffer->AllocateBlock(4);  // the tail has 2 bytes: e f | A B C D at the ring start
    ASSERT_NE(start, nullptr);
    std::memcpy(start, "ABCD", 4);
    ASSERT_TRUE(buffer->CommitWriteBlock(start, 4));
    const uint8_t* block = buffer->PeekBlockToRead(&size);
    // Just the tail run is shown, although 6 bytes are stored; the four at the ring start come
    // after it is released.
    ASSERT_EQ(size, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 2), "ef");
    // A release must start exactly at the read position and cover no more than the run. These
    // three calls fail and move nothing.
    EXPECT_FALSE(buffer->ReleaseReadBlock(block + 1, 1));
    EXPECT_FALSE(buffer->ReleaseReadBlock(block, 3));
    EXPECT_FALSE(buffer->ReleaseReadBlock(block, -1));
    EXPECT_TRUE(buffer->ReleaseReadBlock(block, 0));
    EXPECT_TRUE(buffer->ReleaseReadBlock(block, 1));
    // The release moved the read position by one, so the old pointer no longer fits and the run
    // has to be fetched again.
    block = buffer->PeekBlockToRead(&size);
    ASSERT_EQ(size, 1);
    EXPECT_TRUE(buffer->ReleaseReadBlock(block, 1));  // wraps to the ring start
    block = buffer->PeekBlockToRead(&size);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), "ABCD");
    EXPECT_TRUE(buffer->ReleaseReadBlock(block, 4));
    EXPECT_FALSE(buffer->IsDataAvailable());
    // 4 bytes through Read, then 1 + 1 + 4 released in place.
    EXPECT_EQ(buffer->GetTotalRead(), 10);
}

TEST(SafeStreamBufferTest, GetBlockToReadWaitsForDataAndEndsWhenTheWriterCloses) {
    auto buffer = MakeBuffer(8);
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
        int32_t size = 0;
        // Unlike a peek, this waits while the ring is empty. It returns null with size 0 only once
        // the writer has closed and nothing is left.
        const uint8_t* block = buffer->GetBlockToRead(&size);
        got.assign(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
        buffer->ReleaseReadBlock(block, size);
        done = true;
    });
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));
    EXPECT_FALSE(done);
    WriteText(*buffer, "hey");
    WaitFor(done);
    reader.join();
    EXPECT_EQ(got, "hey");

    done = false;
    // Start values that differ from the expected null and 0, so the check proves that the call set
    // both.
    const uint8_t* last = reinterpret_cast<const uint8_t*>(1);
    int32_t lastSize = -1;
    std::thread ender([&] {
        last = buffer->GetBlockToRead(&lastSize);
        done = true;
    });
    EXPECT_TRUE(WaitForBlockedReader(*buffer, done));
    EXPECT_FALSE(done);
    buffer->CloseWriter();
    WaitFor(done);
    ender.join();
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(lastSize, 0);
}

TEST(SafeStreamBufferTest, TransportDataConsumesAtTheReaderAndProducesAtTheWriter) {
    auto buffer = MakeBuffer(8);
    // A transport receives in place at the write position.
    int32_t room = 0;
    uint8_t* receive = buffer->AllocateBlock(8);
    ASSERT_NE(receive, nullptr);
    std::memcpy(receive, "abcdef", 6);
    EXPECT_FALSE(buffer->HandleTransportData(receive, 9, 0));  // more than the free run
    EXPECT_FALSE(buffer->HandleTransportData(receive, 0, 0));
    EXPECT_FALSE(buffer->HandleTransportData(receive + 3, 1, 0));  // neither position nor start
    // In the empty ring the read and write positions coincide; the bytes count as received, and
    // the size goes from 0 to 6.
    EXPECT_TRUE(buffer->HandleTransportData(receive, 6, 0));
    EXPECT_EQ(buffer->GetDataSize(), 6);
    // A transport sends from the read position.
    const uint8_t* send = buffer->PeekBlockToRead(&room);
    ASSERT_EQ(room, 6);
    EXPECT_FALSE(buffer->HandleTransportData(send, 7, 0));
    // The same call now consumes, because the pointer is the read position of a ring that holds
    // data: 6 - 4 = 2.
    EXPECT_TRUE(buffer->HandleTransportData(send, 4, 0));
    EXPECT_EQ(buffer->GetDataSize(), 2);
    // The tail has 2 bytes: the next receive goes to the ring start (up to the read position).
    uint8_t* start = buffer->AllocateBlock(3);
    ASSERT_EQ(start, receive);
    std::memcpy(start, "XYZ", 3);
    // Four bytes lie before the read position, so 5 would overwrite the unread "ef".
    EXPECT_FALSE(buffer->HandleTransportData(start, 5, 0));  // past the read position
    EXPECT_TRUE(buffer->HandleTransportData(start, 3, 0));
    EXPECT_EQ(ReadText(*buffer, 0, 8), "efXYZ");
    // 6 + 3 = 9 bytes were produced, and as many consumed, 4 by the transport and 5 by Read.
    EXPECT_EQ(buffer->GetTotalWritten(), 9);
    EXPECT_EQ(buffer->GetTotalRead(), 9);
}

TEST(SafeStreamBufferTest, ResizeGrowsTheRingKeepingUnreadBytesInOrder) {
    auto buffer = MakeBuffer(8);
    char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f'};
    buffer->Write(bytes, 6);
    buffer->Read(bytes, 0, 4);
    buffer->Write("ABC", 3);  // e f | A B C, writer wrapped
    // Five unread bytes leave 3 free, too few for the block, so the ring would have to grow to 8 +
    // 4 = 12. A maximum of 11 forbids that, and one of 12 just allows it.
    EXPECT_EQ(buffer->AllocateBlockResizeIfNeeded(4, 11), nullptr);  // 8 + 4 would pass the maximum
    uint8_t* block = buffer->AllocateBlockResizeIfNeeded(4, 12);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(buffer->GetCapacity(), 12);
    std::memcpy(block, "1234", 4);
    EXPECT_TRUE(buffer->CommitWriteBlock(block, 4));
    EXPECT_EQ(ReadText(*buffer, 0, 20), "efABC1234");
    // A block that fits needs no growth.
    block = buffer->AllocateBlockResizeIfNeeded(2, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(buffer->GetCapacity(), 12);
}

TEST(SafeStreamBufferTest, ResizeRefusesAFullRingAndCreatesAMissingOne) {
    auto buffer = MakeBuffer(4);
    WriteText(*buffer, "abcd");
    // A full ring is not grown here, even with no limit set; the caller gets null and has to wait
    // for the reader.
    EXPECT_EQ(buffer->AllocateBlockResizeIfNeeded(2, 0), nullptr);
    // Nothing is reserved, so the first allocation creates the ring with exactly the requested 5
    // bytes.
    auto empty = MakeSticky<CSafeStreamBuffer>();
    uint8_t* block = empty->AllocateBlockResizeIfNeeded(5, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(empty->GetCapacity(), 5);
    std::memcpy(block, "hello", 5);
    EXPECT_TRUE(empty->CommitWriteBlock(block, 5));
    EXPECT_EQ(ReadText(*empty, 0, 5), "hello");
}

TEST(SafeStreamBufferTest, GrowingAWrappedRingPutsItsBytesInOneRunWithRoomBehind) {
    struct Case {
        const char* name;
        int32_t readFirst;     // bytes read before the writer wraps
        const char* wrapped;   // written at the ring start
        int32_t grownTo;
        const char* expected;  // everything read after one more write of "XYZ"
    };
    // In the first row "fgh" lies at 5 to 7 and "12" at the start; growth to 16 moves "12" to 8
    // and 9, leaving room behind it. Growth to 9 adds one byte, too few for "12", so the layout
    // stays and "XYZ" takes the 3 bytes left before "fgh". The reading order is the same either
    // way.
    const Case cases[] = {
        {"wrapped bytes move behind the data end", 5, "12", 16, "fgh12XYZ"},
        {"a full ring that wrapped at its end", 0, "", 16, "abcdefghXYZ"},
        {"a full ring with bytes at its start", 2, "12", 16, "cdefgh12XYZ"},
        {"too small to unwrap: the layout stays", 5, "12", 9, "fgh12XYZ"},
    };
    for (const Case& c : cases) {
        auto buffer = MakeBuffer(8);
        ASSERT_EQ(WriteText(*buffer, "abcdefgh"), 8) << c.name;
        char sink[8];
        if (c.readFirst > 0) ASSERT_EQ(buffer->Read(sink, c.readFirst, c.readFirst), c.readFirst) << c.name;
        ASSERT_EQ(WriteText(*buffer, c.wrapped), static_cast<int32_t>(std::strlen(c.wrapped))) << c.name;
        EXPECT_TRUE(buffer->Reserve(c.grownTo)) << c.name;
        uint8_t* block = buffer->AllocateBlock(3);
        ASSERT_NE(block, nullptr) << c.name;
        std::memcpy(block, "XYZ", 3);
        ASSERT_TRUE(buffer->CommitWriteBlock(block, 3)) << c.name;
        EXPECT_EQ(ReadText(*buffer, 0, 32), c.expected) << c.name;
    }
}

TEST(SafeStreamBufferTest, ReserveKeepsStoredBytesAndRefusesTooSmallARing) {
    auto buffer = MakeBuffer(8);
    EXPECT_TRUE(buffer->Reserve(8));
    char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f'};
    buffer->Write(bytes, 6);
    buffer->Read(bytes, 0, 4);
    // Two bytes are unread, but they lie at 4 and 5. Shrinking does not move them, so the ring
    // needs at least 6 bytes.
    EXPECT_FALSE(buffer->Reserve(5));  // data ends at 6
    EXPECT_TRUE(buffer->Reserve(6));   // the write position reaches the new capacity and wraps
    EXPECT_EQ(buffer->GetCapacity(), 6);
    // Goes to the ring start, where four bytes before the read position are free.
    EXPECT_EQ(WriteText(*buffer, "XYZ"), 3);
    EXPECT_EQ(ReadText(*buffer, 0, 10), "efXYZ");
    EXPECT_FALSE(buffer->Reserve(-1));
    // Without memory the capacity is 0, and writes, allocations and peeks report nothing
    // available.
    buffer->FreeBuffer();
    EXPECT_EQ(buffer->GetCapacity(), 0);
    EXPECT_EQ(WriteText(*buffer, "a"), 0);
    EXPECT_EQ(buffer->AllocateBlock(1), nullptr);
    int32_t size = 0;
    EXPECT_EQ(buffer->PeekBlockToRead(&size), nullptr);
}

// One producer and one consumer move a numbered byte sequence through a small ring; every byte must
// arrive once and in order. The producer mixes Write and blocks (growing the ring up to a limit), the
// consumer mixes Read and blocks.
TEST(SafeStreamBufferStressTest, ProducerAndConsumerThreadsKeepTheByteSequence) {
    auto buffer = MakeBuffer(64);
    constexpr int64_t kTotal = 4'000'000;
    // Set by the consumer on the first wrong byte; both loops watch it, so neither side is left
    // waiting for the other.
    std::atomic<bool> consumerFailed{false};
    std::thread producer([&] {
        std::mt19937 random(7);
        uint8_t chunk[700];
        int64_t sent = 0;
        // Limits the producer's run time if the consumer stops taking data; the missing bytes then
        // show in the final count.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sent < kTotal && std::chrono::steady_clock::now() < deadline && !consumerFailed) {
            const int32_t want = static_cast<int32_t>(std::min<int64_t>(random() % 700 + 1, kTotal - sent));
            if (random() % 2 == 0) {
                // Each byte's value is its stream position modulo 251. Data displaced by a ring
                // length is noticed: 4096 bytes, for example, shift the value by 80.
                for (int32_t i = 0; i < want; ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
                // Write may take only part of the chunk. Counting what it accepted makes the next
                // round continue at the right byte.
                sent += buffer->Write(chunk, want);
            } else {
                uint8_t* block = random() % 4 == 0 ? buffer->AllocateBlockResizeIfNeeded(want, 4096)
                                                   : buffer->AllocateBlock(want);
                // No contiguous run of this size is free. The next round picks a new size, so the
                // producer does not insist on a block that may never fit.
                if (block == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                for (int32_t i = 0; i < want; ++i) block[i] = static_cast<uint8_t>((sent + i) % 251);
                // After a refused commit sent stays put, and the same bytes are produced again.
                if (buffer->CommitWriteBlock(block, want)) sent += want;
            }
        }
        // Needed on every way out of the loop: the consumer's calls wait for at least one byte and
        // would otherwise block for good.
        buffer->CloseWriter();
    });
    int64_t received = 0;
    std::mt19937 random(11);
    uint8_t chunk[900];
    for (int guard = 0; guard < 50'000'000 && !consumerFailed; ++guard) {
        int32_t n = 0;
        if (random() % 2 == 0) {
            n = buffer->Read(chunk, 1, static_cast<int32_t>(random() % 900 + 1));
            for (int32_t i = 0; i < n; ++i) {
                if (chunk[i] != static_cast<uint8_t>((received + i) % 251)) consumerFailed = true;
            }
        } else {
            const uint8_t* block = buffer->GetBlockToRead(&n);
            if (block != nullptr) {
                // Releases a random part of the run, so the remainder must be offered again by the
                // next call of either kind.
                n = std::min<int32_t>(n, static_cast<int32_t>(random() % 900 + 1));
                for (int32_t i = 0; i < n; ++i) {
                    if (block[i] != static_cast<uint8_t>((received + i) % 251)) consumerFailed = true;
                }
                if (!buffer->ReleaseReadBlock(block, n)) consumerFailed = true;
            }
        }
        if (n == 0) break;  // the writer closed and everything was read
        received += n;
    }
    producer.join();
    EXPECT_FALSE(consumerFailed);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(buffer->GetTotalRead(), kTotal);
}

// Resets and capacity changes from a third thread while the two sides copy: nothing crashes or reads
// freed memory, and after the last reset the stream is consistent again.
TEST(SafeStreamBufferStressTest, ResetAndReserveFromAnotherThreadAreSafe) {
    auto buffer = MakeBuffer(256);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        uint8_t chunk[300];
        // One constant value, because a reset may drop bytes at any moment. The consumer cannot
        // check order, only that each byte was really written by the producer.
        std::memset(chunk, 0x5A, sizeof(chunk));
        for (int i = 0; i < 200000 && !stop; ++i) {
            buffer->Write(chunk, static_cast<int32_t>(i % 300 + 1));
            if (uint8_t* block = buffer->AllocateBlockResizeIfNeeded(i % 100 + 1, 8192)) {
                std::memset(block, 0x5A, static_cast<size_t>(i % 100 + 1));
                // The result is ignored: a reset between allocation and commit may make the ring
                // refuse the block.
                buffer->CommitWriteBlock(block, i % 100 + 1);
            }
        }
    });
    std::thread consumer([&] {
        uint8_t chunk[512];
        for (int i = 0; i < 200000 && !stop; ++i) {
            // A minimum of 0 does not wait, so the consumer keeps checking the stop flag and can
            // be joined.
            const int32_t n = buffer->Read(chunk, 0, static_cast<int32_t>(i % 512 + 1));
            for (int32_t k = 0; k < n; ++k) {
                if (chunk[k] != 0x5A) ADD_FAILURE() << "byte " << int(chunk[k]);
            }
            int32_t size = 0;
            if (const uint8_t* block = buffer->PeekBlockToRead(&size)) buffer->ReleaseReadBlock(block, size);
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Every third round resets the stream; the others ask for a capacity that depends on the
        // data size at that moment, which both threads keep changing.
        if (i % 3 == 0) buffer->Reset();
        else buffer->Reserve(std::max(buffer->GetDataSize() + 64, 256 + (i % 5) * 64));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    producer.join();
    consumer.join();
    // Read after both joins, when nobody changes the ring any more, so the size and the capacity
    // belong together.
    const int32_t data = buffer->GetDataSize();
    EXPECT_GE(data, 0);
    EXPECT_LE(data, buffer->GetCapacity());
}

}  // namespace
