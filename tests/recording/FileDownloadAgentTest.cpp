#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Scheduler.h"
#include "recording/DownloadAgentsCollection.h"

namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

// Both scheduler getters hand out the same object, so a single Poll in a test runs storage work
// and task work alike.
class CTestHost : public IFileTransferHost {
  public:
    std::u16string GetFileTransferFolder(int32_t) override { return u""; }
    bool IsRecorderWritingFile(const std::u16string&) override { return false; }
    IScheduler* GetStorageScheduler() override { return scheduler.Get(); }
    IScheduler* GetTaskScheduler() override { return scheduler.Get(); }
    IXMLLogger* GetLogger() override { return nullptr; }
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
};

class CTestTransport : public IFileDownloadTransport {
  public:
    bool SendChunkRequest(const void*, const SRequest& request) override {
        requests.emplace_back(request.llOffset, request.llSize);
        return true;
    }
    bool SendAcknowledgements(const void*, uint32_t, uint32_t, const int64_t* pllOffsets,
                              int32_t iCount) override {
        // The offsets are recorded before the result is chosen, so a send made to fail still
        // leaves its offsets in this list.
        acknowledged.insert(acknowledged.end(), pllOffsets, pllOffsets + iCount);
        return !failAcknowledgements;
    }
    // Pairs here are offset and size, while the pairs from GetRuns are start and exclusive end.
    // {100'001, 99'999} is thus a request for the bytes up to 200'000.
    Runs requests;
    std::vector<int64_t> acknowledged;
    bool failAcknowledgements = false;
};

// The file being written, grown as blocks arrive; counts the writes.
class CTestWriter : public IRandomPositionWriter {
  public:
    bool WriteAt(int64_t offset, int32_t length, const void* data) override {
        if (fail) return false;
        // Bytes skipped over by an early block are filled with dots, so a hole shows up in a
        // comparison: a first block of 3 bytes at offset 6 gives six dots and then the data.
        if (bytes.size() < static_cast<size_t>(offset + length))
            bytes.resize(static_cast<size_t>(offset + length), '.');
        bytes.replace(static_cast<size_t>(offset), static_cast<size_t>(length),
                      static_cast<const char*>(data), static_cast<size_t>(length));
        ++writes;
        return true;
    }
    std::string bytes;
    int writes = 0;
    bool fail = false;
};

class CTestProgress : public IFileDownloadProgressInterface {
  public:
    void EndDownload(uint32_t dwFinalState) override { ends.push_back(dwFinalState); }
    void OnProgress(const std::u16string&, int64_t llReceived, int64_t, int64_t) override {
        received = llReceived;
    }
    std::vector<uint32_t> ends;
    int64_t received = 0;
};

class FileDownloadAgentTest : public ::testing::Test {
  protected:
    // Queued tasks hold their agents: they are dropped before the transport and the writer go.
    ~FileDownloadAgentTest() override {
        agents.ReleaseAllResources();
        host.scheduler->AbortAll();
    }

    // The mode is set on the collection, not on the agent, and therefore before CreateAgent. A
    // negative llSize leaves the size unset, for tests that call SetFileSize themselves.
    CStickyPtr<CFileDownloadAgent> MakeAgent(uint32_t dwMode, int64_t llSize) {
        agents.SetTransferMode(dwMode);
        CStickyPtr<CFileDownloadAgent> agent = agents.CreateAgent();
        agent->SetTarget(2, u"", u"setup.exe", 0);
        agent->SetWriter(&writer);
        agent->SetProgressInterface(&progress);
        if (llSize >= 0) agent->SetFileSize(llSize);
        return agent;
    }
    void Block(CFileDownloadAgent& agent, int64_t llOffset, const std::string& data) {
        agent.HandleFileBlock(llOffset, data.data(), static_cast<int32_t>(data.size()));
    }

    CTestHost host;
    CTestTransport transport;
    CTestWriter writer;
    CTestProgress progress;
    // Declared last because it takes the addresses of the host and the transport; members are
    // destroyed in reverse order, so it also goes before them.
    CDownloadAgentsCollection agents{&host, &transport};
};

TEST_F(FileDownloadAgentTest, TransferIdsCountFromOneAndAreNotReused) {
    EXPECT_EQ(1u, agents.CreateAgent()->GetTransferId());
    EXPECT_EQ(2u, agents.CreateAgent()->GetTransferId());
    agents.CloseAgent(1, 0);
    EXPECT_EQ(3u, agents.CreateAgent()->GetTransferId());
    EXPECT_FALSE(agents.GetAgent(1));
    EXPECT_TRUE(agents.GetAgent(3));
}

TEST_F(FileDownloadAgentTest, EmptyFileIsCompleteOnceItsSizeIsSet) {
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, -1);
    // The call returns false although nothing went wrong: with no bytes to wait for, the agent is
    // complete and finished without a request or a block.
    EXPECT_FALSE(agent->SetFileSize(0));
    EXPECT_TRUE(agent->IsComplete());
    EXPECT_TRUE(agent->IsFinished());
}

TEST_F(FileDownloadAgentTest, BlocksInReverseOrderJoinIntoOneRunAndComplete) {
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, 9);
    agent->StartTransfer();
    ASSERT_EQ((Runs{{0, 9}}), transport.requests);
    Block(*agent, 6, "ghi");
    Block(*agent, 3, "def");
    // The block at 3 ends where the one at 6 begins, so the two merge into a single run instead of
    // staying {3, 6} and {6, 9}.
    EXPECT_EQ((Runs{{3, 9}}), agent->GetRuns());
    EXPECT_FALSE(agent->IsComplete());
    Block(*agent, 0, "abc");
    EXPECT_EQ((Runs{{0, 9}}), agent->GetRuns());
    EXPECT_TRUE(agent->IsComplete());
    EXPECT_EQ("abcdefghi", writer.bytes);
    // State 1 is reported by the block that fills the last gap, without a call to close the agent.
    EXPECT_EQ((std::vector<uint32_t>{1}), progress.ends);
    // Every block was acknowledged, once the task ran.
    host.scheduler->Poll();
    EXPECT_EQ((std::vector<int64_t>{6, 3, 0}), transport.acknowledged);
}

TEST_F(FileDownloadAgentTest, RepeatedAndOutOfRangeBlocksAreNotWritten) {
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, 10);
    Block(*agent, 2, "cde");
    Block(*agent, 2, "cde");  // repeats received data: acknowledged, not written
    Block(*agent, 3, "xy");   // inside a run
    Block(*agent, 1, "bcd");  // overlaps the start of a run
    Block(*agent, 8, "ijk");  // ends after the file
    Block(*agent, 5, "fg");   // joins the run
    // Only the blocks at 2 and 5 are written: 3 + 2 bytes give the received count of 5 and the run
    // from 2 to 7.
    EXPECT_EQ(2, writer.writes);
    EXPECT_EQ((Runs{{2, 7}}), agent->GetRuns());
    EXPECT_EQ(5, agent->GetReceived());
    host.scheduler->Poll();
    // The block at 8 would end at 11 in a file of 10 bytes and is the only one not acknowledged.
    // The refused blocks that lie within the file are acknowledged all the same.
    EXPECT_EQ((std::vector<int64_t>{2, 2, 3, 1, 5}), transport.acknowledged);
}

TEST_F(FileDownloadAgentTest, GapWalksAreBoundedByMode) {
    struct Case {
        uint32_t dwMode;
        size_t expectedRequests;
    };
    // The 50 blocks leave 50 gaps of 10 bytes. Modes 0 and 2 stop after ten requests in a walk,
    // modes 1 and 3 after one, so the count limit is what ends each walk here.
    const Case cases[] = {{0, 10}, {1, 1}, {2, 10}, {3, 1}};
    for (const Case& c : cases) {
        transport.requests.clear();
        CStickyPtr<CFileDownloadAgent> agent = MakeAgent(c.dwMode, 1000);
        // Blocks at 10, 30, 50 ...: a gap before each.
        for (int64_t llOffset = 10; llOffset < 1000; llOffset += 20) Block(*agent, llOffset, "0123456789");
        // Drops whatever was requested while the blocks came in, so that only the explicit walk is
        // counted.
        transport.requests.clear();
        agent->RequestGaps();
        EXPECT_EQ(c.expectedRequests, transport.requests.size()) << c.dwMode;
        EXPECT_EQ((std::pair<int64_t, int64_t>{0, 10}), transport.requests.front());
        agents.CloseAgent(agent->GetTransferId(), 3);
    }
    // Large gaps: a walk stops once 131072 bytes were asked for.
    transport.requests.clear();
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, 1'000'000);
    Block(*agent, 100'000, "x");
    Block(*agent, 200'000, "x");
    Block(*agent, 300'000, "x");
    transport.requests.clear();
    agent->RequestGaps();
    // After the first gap 100'000 bytes are asked for, still below 131072, so the walk goes on;
    // the second brings the total to 199'999 and the gap at 200'001 is left out. Requests are not
    // cut to fit the limit.
    EXPECT_EQ((Runs{{0, 100'000}, {100'001, 99'999}}), transport.requests);
}

TEST_F(FileDownloadAgentTest, ClosingReportsGivenUpOrGivenUpWithBytes) {
    CStickyPtr<CFileDownloadAgent> quiet = MakeAgent(0, 100);
    agents.CloseAgent(quiet->GetTransferId(), 3);
    CStickyPtr<CFileDownloadAgent> started = MakeAgent(0, 100);
    Block(*started, 0, "some");
    agents.CloseAgent(started->GetTransferId(), 3);
    // Both agents are closed with 3, but the second had already received 4 bytes and so reports 5
    // instead.
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), progress.ends);
    // A second end is never reported.
    started->EndTransfer();
    EXPECT_EQ(2u, progress.ends.size());
}

TEST_F(FileDownloadAgentTest, ABlockThatCannotBeWrittenEndsTheDownload) {
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, 10);
    writer.fail = true;
    Block(*agent, 0, "abc");
    // A failed write ends the transfer by itself with state 4; the test never closes the agent.
    EXPECT_EQ((std::vector<uint32_t>{4}), progress.ends);
    EXPECT_FALSE(agent->IsComplete());
}

TEST_F(FileDownloadAgentTest, ConnectionEndClosesOnlyItsAgents) {
    // The two integers only lend distinct addresses, by which the collection tells the connections
    // apart.
    int first = 0;
    int second = 0;
    CStickyPtr<CFileDownloadAgent> a = MakeAgent(0, 10);
    a->SetConnectionContext(nullptr, &first, false);
    CStickyPtr<CFileDownloadAgent> b = MakeAgent(0, 10);
    b->SetConnectionContext(nullptr, &second, false);
    agents.HandleConnectionTermination(&first);
    EXPECT_EQ(1u, agents.GetCount());
    EXPECT_TRUE(agents.GetAgent(b->GetTransferId()));
    EXPECT_EQ((std::vector<uint32_t>{3}), progress.ends);
}

TEST_F(FileDownloadAgentTest, AcknowledgementsBeyondTheQueueAreDropped) {
    CStickyPtr<CFileDownloadAgent> agent = MakeAgent(0, 1'000'000);
    transport.failAcknowledgements = true;
    for (int i = 0; i < 150; ++i) agent->Acknowledge(i);
    // Of the 150 offsets, those past the limit are discarded while the queue is full; it neither
    // grows nor sends early to make room.
    EXPECT_EQ(CFileDownloadAgent::kMaxQueuedAcknowledgements, agent->GetQueuedAcknowledgements());
    host.scheduler->Poll();
    // The send failed: the offsets stay queued for the next attempt.
    EXPECT_EQ(CFileDownloadAgent::kMaxQueuedAcknowledgements, agent->GetQueuedAcknowledgements());
}

}  // namespace
