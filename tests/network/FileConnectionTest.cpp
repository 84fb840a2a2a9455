/*
 * Checks a connection that reads and writes a file as if it were a network stream. The file is
 * either opened by the connection, which then closes and reopens it, or attached by the caller,
 * who keeps owning it. The tests follow the position through reads and writes, since the key, the
 * amount left and the queue states depend on it. Files are real ones in a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/Sticky.h"
#include "foundation/Utf8.h"
#include "network/FileConnection.h"
#include "tests/support/TempDirectory.h"

namespace {

// Keeps the length and result of each report, so a test can see how often and with what outcome
// Send called back.
struct SRecordingHandler : IDataTransportHandler {
    bool HandleTransportData(const void*, int32_t iLength, int32_t iResult) override {
        lengths.push_back(iLength);
        results.push_back(iResult);
        return true;
    }
    std::vector<int32_t> lengths;
    std::vector<int32_t> results;
};

CStickyPtr<CFileConnection> MakeConnection() {
    return CStickyPtr<CFileConnection>(new AutoDeleteSimpleObjectImpl<CFileConnection>());
}

TEST(FileConnectionTest, KeyIsAppliedFromTheConnectionsPosition) {
    TempDirectory dir;
    // The file is all zero bytes, so what is read with the key applied is the key itself.
    const std::string path = dir.WriteFile("keyed.bin", std::string(10, '\0'));
    CFileAccess file;
    ASSERT_TRUE(file.Open(UTF8ToWide(path), CFileAccess::kModeRead, true));
    ASSERT_TRUE(file.SetPosition(4));
    CStickyPtr<CFileConnection> connection = MakeConnection();
    connection->AttachFile(&file);
    const uint8_t key[3] = {0x11, 0x22, 0x33};
    // The key repeats over the file, so its index is the position modulo 3: position 4 starts at
    // index 1 and position 6 is back at 0.
    connection->SetKey(key, 3);
    uint8_t bytes[3] = {};
    ASSERT_EQ(3, connection->Receive(bytes, 3));
    // Position 4: key byte 1, then 2, then 0.
    EXPECT_EQ(0x22, bytes[0]);
    EXPECT_EQ(0x33, bytes[1]);
    EXPECT_EQ(0x11, bytes[2]);
    EXPECT_EQ(7, connection->GetPosition());
    connection->Disconnect();
}

TEST(FileConnectionTest, ReadingAtTheEndReturnsZeroAndLeavesThePosition) {
    TempDirectory dir;
    const std::string path = dir.WriteFile("short.bin", "abc");
    CStickyPtr<CFileConnection> connection = MakeConnection();
    ASSERT_TRUE(connection->Open(UTF8ToWide(path), CFileAccess::kModeRead, true));
    // As these tests see it, the connection state is 3 while open and 1 when closed. The read
    // queue state is 4 with data left, 3 at the end and 2 when closed.
    EXPECT_EQ(3, connection->GetConnectionState());
    EXPECT_EQ(4, connection->GetReadQueueState());
    EXPECT_EQ(3, connection->GetAvailableReadQueueLength());
    char buffer[8] = {};
    // Asking for 8 bytes with 3 left gives a short read, not an error. The next read returns 0,
    // and -1 is kept for a closed connection.
    ASSERT_EQ(3, connection->Receive(buffer, 8));
    EXPECT_EQ("abc", std::string(buffer, 3));
    EXPECT_EQ(0, connection->Receive(buffer, 8));
    EXPECT_EQ(3, connection->GetPosition());
    EXPECT_EQ(3, connection->GetReadQueueState());
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    // While open there is no count for writing, hence -1; the closed connection in the next test
    // gives 0.
    EXPECT_EQ(-1, connection->GetAvailableWriteQueueLength());
    // An owned file is closed by Disconnect and opened again by Reconnect.
    connection->Disconnect();
    EXPECT_EQ(1, connection->GetConnectionState());
    EXPECT_EQ(2, connection->GetReadQueueState());
    EXPECT_EQ(-1, connection->Receive(buffer, 8));
    EXPECT_EQ(0, connection->Reconnect());
    // Three bytes again, so the reopened file is read from its start.
    EXPECT_EQ(3, connection->Receive(buffer, 8));
}

TEST(FileConnectionTest, AttachedFileTakesItsPositionAndIsOnlyForgotten) {
    TempDirectory dir;
    const std::string path = dir.WriteFile("long.bin", std::string(200, 'x'));
    // Declared before the connection, which refers to it without owning it.
    CFileAccess file;
    ASSERT_TRUE(file.Open(UTF8ToWide(path), CFileAccess::kModeOpenExisting, true));
    ASSERT_TRUE(file.SetPosition(100));
    CStickyPtr<CFileConnection> connection = MakeConnection();
    connection->AttachFile(&file);
    EXPECT_EQ(100, connection->GetPosition());
    // An attached file is not the connection's to reopen, so the result is 2 instead of the 0 an
    // owned file gives.
    EXPECT_EQ(2, connection->Reconnect());
    SRecordingHandler handler;
    EXPECT_EQ(4, connection->Send("abcd", 4, &handler));
    EXPECT_EQ(104, connection->GetPosition());
    // Checked straight after Send: the handler is told before Send returns, once, with result 0.
    ASSERT_EQ(1u, handler.results.size());
    EXPECT_EQ(0, handler.results[0]);
    connection->Disconnect();
    // Disconnect drops the connection's reference and leaves the caller's file open.
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(-1, connection->Send("x", 1, nullptr));
    EXPECT_EQ(1, connection->GetConnectionState());
    EXPECT_EQ(0, connection->GetAvailableWriteQueueLength());
}

TEST(FileConnectionTest, WhatIsLeftBeyondTheLargestCountReadsAsTheLargestCount) {
    // A sparse file of 4 GiB: the low 32 bits of what is left would read as nothing, or as less than
    // nothing.
    TempDirectory dir;
    const std::string path = dir.WriteFile("large.bin", "");
    // Extending the empty file makes it 4 GiB long without writing its contents.
    std::filesystem::resize_file(path, uint64_t{4} << 30);
    CFileAccess file;
    ASSERT_TRUE(file.Open(UTF8ToWide(path), CFileAccess::kModeRead, true));
    CStickyPtr<CFileConnection> connection = MakeConnection();
    struct Case {
        int64_t position;
        int32_t available;
    } cases[] = {
        {0, INT32_MAX},                 // 2^32 left: low bits 0
        {int64_t{1} << 30, INT32_MAX},  // 3 GiB left: low bits negative
        {(int64_t{4} << 30) - INT32_MAX, INT32_MAX},
        {(int64_t{4} << 30) - 10, 10},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(file.SetPosition(c.position));
        // Attaching again makes the connection take over the file's new position.
        connection->AttachFile(&file);
        EXPECT_EQ(4, connection->GetReadQueueState()) << c.position;
        EXPECT_EQ(c.available, connection->GetAvailableReadQueueLength()) << c.position;
    }
    connection->Disconnect();
}

}  // namespace
