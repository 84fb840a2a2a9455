// "File Request Error" between two relay servers on loopback: a server that refuses a "Request File
// Content" answers with it, and the requester gives its download up (final state 3). Only the
// conversation that serves a download may end it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "records/MaintenanceMessage.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

class EndRecorder : public IFileDownloadProgressInterface {
  public:
    void EndDownload(uint32_t dwFinalState) override {
        finalState.store(static_cast<int32_t>(dwFinalState));
        ++ends;
    }
    void OnProgress(const std::u16string&, int64_t, int64_t, int64_t) override {}
    std::atomic<int32_t> finalState{0};
    std::atomic<int32_t> ends{0};
};

constexpr int32_t kKindDownloads = 3;
constexpr int32_t kGivenUp = 3;

class FileRequestErrorMaintenanceTest : public TwoManagersFixture {};

// Requests the server refuses (file names that are not plain names) come back as "File Request
// Error", which ends the requester's download at once.
TEST_F(FileRequestErrorMaintenanceTest, ARefusedRequestEndsTheRequestersDownload) {
    struct Case {
        int32_t kind;  // 3 downloads
        const char16_t* name;
        const char16_t* reason;  // what the server logs
    };
    const Case cases[] = {
        {kKindDownloads, u"a/small.bin", u"file name"},
        {kKindDownloads, u"a\\b.bin", u"file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUTF8(c.name));
        TempDirectory storage;
        ASSERT_EQ(0, RunShellWithInput("mkdir -p " + storage.Join("dl") + " && head -c 3000 /dev/urandom > " +
                                           storage.Join("dl/small.bin"),
                                       "", 10)
                         .exitCode);
        CMemoryLogger serverLogger{kLogLevelChatter};
        RunningManager server(&provider, &traffic, &serverLogger);
        ASSERT_TRUE(StartFileServer(server, storage));
        CMemoryLogger requesterLogger{kLogLevelChatter};
        RunningManager requester(&provider, &traffic, &requesterLogger);
        CMessagingConnectionContext* pContext = ConnectRequester(server, requester, 1, u"downloader");
        ASSERT_NE(nullptr, pContext);

        CFileAccess target;
        ASSERT_TRUE(
            target.Open(UTF8ToWide(storage.Join("target.bin")), CFileAccess::kModeCreateAlways, false));
        EndRecorder progress;
        const uint32_t dwId = requester.manager->StartFileDownload(pContext, kKindDownloads, u"", c.name, 0,
                                                                   3000, &target, &progress);
        ASSERT_NE(0u, dwId);
        ASSERT_TRUE(WaitFor([&] { return progress.ends.load() > 0; }, 30'000));
        EXPECT_EQ(kGivenUp, progress.finalState.load());
        EXPECT_EQ(1, progress.ends.load());
        const CMemoryLogger::SEntry refusal = serverLogger.Find(u"File request refused");
        ASSERT_NE(-1, refusal.Level);
        EXPECT_EQ(c.reason, CMemoryLogger::Parameter(refusal, u"Reason"));
        EXPECT_FALSE(requester.manager->GetDownloadAgents()->GetAgent(dwId));
    }
}

// A "File Request Error" naming a download that another conversation serves leaves it running; the
// same message on the serving conversation ends it. The file is large enough (20000 blocks) that the
// transfer is still running when the records below are handled.
TEST_F(FileRequestErrorMaintenanceTest, OnlyTheServingConversationEndsADownload) {
    TempDirectory storage;
    constexpr int64_t kBytes = 20'000'000;
    ASSERT_EQ(0,
              RunShellWithInput("mkdir -p " + storage.Join("dl") + " && head -c " + std::to_string(kBytes) +
                                    " /dev/urandom > " + storage.Join("dl/big.bin"),
                                "", 60)
                  .exitCode);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    CMessagingConnectionContext* pServing = ConnectRequester(server, requester, 1, u"downloader");
    ASSERT_NE(nullptr, pServing);
    CMessagingConnectionContext* pOther = ConnectRequester(server, requester, 2, u"downloader");
    ASSERT_NE(nullptr, pOther);

    CFileAccess target;
    ASSERT_TRUE(target.Open(UTF8ToWide(storage.Join("target.bin")), CFileAccess::kModeCreateAlways, false));
    EndRecorder progress;
    const uint32_t dwId = requester.manager->StartFileDownload(pServing, kKindDownloads, u"", u"big.bin", 0,
                                                               kBytes, &target, &progress);
    ASSERT_NE(0u, dwId);
    SMaintenanceMessage error;
    error.Type = kMaintenanceFileRequestError;
    error.ReceiveToken = dwId;
    EXPECT_TRUE(requester.manager->HandleMaintenanceRecord(pOther, error));
    EXPECT_TRUE(requester.manager->GetDownloadAgents()->GetAgent(dwId));
    EXPECT_EQ(0, progress.ends.load());
    EXPECT_TRUE(requester.manager->HandleMaintenanceRecord(pServing, error));
    ASSERT_TRUE(WaitFor([&] { return progress.ends.load() > 0; }, 30'000));
    EXPECT_EQ(kGivenUp, progress.finalState.load());
    EXPECT_EQ(1, progress.ends.load());
    EXPECT_FALSE(requester.manager->GetDownloadAgents()->GetAgent(dwId));
}

}  // namespace
