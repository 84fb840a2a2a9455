#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/Scheduler.h"
#include "recording/UploadAgentsCollection.h"
#include "tests/support/WaitUntil.h"

namespace {

// The host of the agents: one real scheduler, polled by the test.
class CTestHost : public IFileTransferHost {
  public:
    std::u16string GetFileTransferFolder(int32_t) override { return u""; }
    bool IsRecorderWritingFile(const std::u16string&) override { return false; }
    IScheduler* GetStorageScheduler() override { return scheduler.Get(); }
    IScheduler* GetTaskScheduler() override { return scheduler.Get(); }
    IXMLLogger* GetLogger() override { return nullptr; }
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
};

TEST(UploadAgentsCollectionTest, IndexesCountFromOneAndTheIdleBudgetIsShared) {
    CTestHost host;
    CUploadAgentsCollection agents(&host);
    CStickyPtr<CFileUploadAgent> first = agents.CreateAgent();
    ASSERT_TRUE(first);
    EXPECT_EQ(1, first->GetIndex());
    EXPECT_EQ(30'000'000, first->GetMaxIdleTime());
    CStickyPtr<CFileUploadAgent> second = agents.CreateAgent();
    CStickyPtr<CFileUploadAgent> third = agents.CreateAgent();
    EXPECT_EQ(3, third->GetIndex());
    EXPECT_EQ(10'000'000, third->GetMaxIdleTime());
    EXPECT_EQ(30'000'000, first->GetMaxIdleTime());
    // Binary packets and HTTP are served; nothing else.
    EXPECT_FALSE(first->SetProtocol(3));
    EXPECT_FALSE(first->SetProtocol(0));
    EXPECT_TRUE(first->SetProtocol(CFileUploadAgent::kProtocolBinary));
    EXPECT_TRUE(first->SetProtocol(CFileUploadAgent::kProtocolHTTP));
    agents.CloseAgent(2);
    EXPECT_EQ(2u, agents.GetCount());
    EXPECT_EQ(CFileUploadAgent::stClosed, second->GetState());
    agents.CloseAgent(2);  // unknown now: nothing
    agents.ReleaseAllResources();
    EXPECT_EQ(0u, agents.GetCount());
    EXPECT_FALSE(agents.CreateAgent());
    // Every scheduled check was removed with its reference: the test holds the only ones.
    EXPECT_EQ(0, host.scheduler->GetNumberOfDueTasks());
}

TEST(UploadAgentsCollectionTest, TenQuietActivityChecksCloseTheAgent) {
    CTestHost host;
    CUploadAgentsCollection agents(&host);
    CStickyPtr<CFileUploadAgent> agent = agents.CreateAgent();
    ASSERT_TRUE(agent);
    agent->SetMaxIdleTime(20'000);  // checked every 2 ms
    const bool bClosed = test_support::WaitUntil(
        [&] {
            host.scheduler->Poll();
            return agents.GetCount() == 0;
        },
        10'000);
    EXPECT_TRUE(bClosed);
    EXPECT_EQ(CFileUploadAgent::stClosed, agent->GetState());
    EXPECT_GE(agent->GetIdleTicks(), CFileUploadAgent::kIdleTicksToClose);
    // A later close of the same index does nothing.
    agents.CloseAgent(agent->GetIndex());
}

TEST(UploadAgentsCollectionTest, AgentWhoseConnectionEndedClosesAtTheNextCheckWhateverArrivesLate) {
    CTestHost host;
    CUploadAgentsCollection agents(&host);
    CStickyPtr<CFileUploadAgent> agent = agents.CreateAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->SetProtocol(CFileUploadAgent::kProtocolHTTP));
    agent->HandleConnectionTermination();
    EXPECT_EQ(CFileUploadAgent::kIdleTicksToClose, agent->GetIdleTicks());
    // A drained-output report racing with the end of the connection does not make the agent look busy.
    agent->ContinueWithReadBlock();
    EXPECT_EQ(CFileUploadAgent::kIdleTicksToClose, agent->GetIdleTicks());
    // So the first activity check closes it.
    agent->SetMaxIdleTime(20'000);
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            host.scheduler->Poll();
            return agents.GetCount() == 0;
        },
        10'000));
}

TEST(UploadAgentsCollectionTest, OpenRefusesFilesOutsideTheRoot) {
    CTestHost host;
    CUploadAgentsCollection agents(&host);
    CStickyPtr<CFileUploadAgent> agent = agents.CreateAgent();
    // No root for the kind: nothing opens.
    EXPECT_FALSE(agent->Open(1, u"", u"clip.flv"));
    EXPECT_FALSE(agent->SetUploadLocation(0, 0));
    EXPECT_FALSE(agent->StartUpload());
}

}  // namespace
