// Binary file transfers between two relay servers on loopback: the requester's download agent asks the
// server with "Request File Content", the server's upload agent sends the file in blocks of 1000 bytes
// with a window of 64, the requester acknowledges them, and after the first all-blocks-sent message
// the requests go as block request packets. The file must arrive byte-identical (SHA-256), also when
// the transfer resumes after its conversation was cut.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::DownloadProgress;
using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

class FileTransferTest : public TwoManagersFixture {
  protected:
    // Writes `llBytes` random bytes as `name` in the server's downloads folder under `storage` (made
    // when missing) and returns their SHA-256 in `pHash`. Use under ASSERT_NO_FATAL_FAILURE.
    static void MakeServedFile(const TempDirectory& storage, const std::string& name, int64_t llBytes,
                               std::string* pHash) {
        ASSERT_EQ(0, RunShellWithInput("mkdir -p " + storage.Join("dl"), "", 10).exitCode);
        const std::string strPath = storage.Join("dl/" + name);
        const SShellResult result = RunShellWithInput(
            "head -c " + std::to_string(llBytes) + " /dev/urandom > " + strPath + " && sha256sum " + strPath,
            "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        *pHash = result.output.substr(0, 64);
    }
    static std::string Sha256(const std::string& strPath) {
        return RunShellWithInput("sha256sum " + strPath, "", 120).output.substr(0, 64);
    }
    static std::string Sha256Prefix(const std::string& strPath, int64_t llBytes) {
        return RunShellWithInput("head -c " + std::to_string(llBytes) + " " + strPath + " | sha256sum", "",
                                 120)
            .output.substr(0, 64);
    }
};

TEST_F(FileTransferTest, TwoHundredMegabytesArriveByteIdenticalBetweenTwoServers) {
    constexpr int64_t kSize = 200ll * 1024 * 1024;
    TempDirectory storage;
    std::string strHash;
    ASSERT_NO_FATAL_FAILURE(MakeServedFile(storage, "big.bin", kSize, &strHash));
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    CMemoryLogger requesterLogger{kLogLevelNormal};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    CMessagingConnectionContext* pContext = ConnectRequester(server, requester, 1, u"downloader");
    ASSERT_NE(nullptr, pContext);

    CFileAccess target;
    ASSERT_TRUE(target.Open(UTF8ToWide(storage.Join("received.bin")), CFileAccess::kModeCreateAlways, false));
    DownloadProgress progress;
    const uint32_t dwId =
        requester.manager->StartFileDownload(pContext, 3, u"", u"big.bin", 0, kSize, &target, &progress);
    ASSERT_EQ(1u, dwId);
    const bool bEnded = WaitFor([&] { return progress.ends.load() > 0; }, 300'000);
    if (!bEnded) DumpLogs(&requesterLogger, kLogLevelNormal);
    ASSERT_TRUE(bEnded) << "received " << progress.received.load();
    EXPECT_EQ(1, progress.finalState.load());
    EXPECT_EQ(1, progress.ends.load());
    target.Close();
    EXPECT_EQ(strHash, Sha256(storage.Join("received.bin")));
    EXPECT_EQ(0u, requester.manager->GetDownloadAgents()->GetCount());
}

TEST_F(FileTransferTest, ACutTransferResumesFromWhatArrivedAndEndsByteIdentical) {
    constexpr int64_t kSize = 24ll * 1024 * 1024;
    TempDirectory storage;
    std::string strHash;
    ASSERT_NO_FATAL_FAILURE(MakeServedFile(storage, "cut.bin", kSize, &strHash));
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    CMemoryLogger requesterLogger{kLogLevelNormal};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    CMessagingConnectionContext* pContext = ConnectRequester(server, requester, 1, u"downloader");
    ASSERT_NE(nullptr, pContext);

    CFileAccess target;
    ASSERT_TRUE(target.Open(UTF8ToWide(storage.Join("received.bin")), CFileAccess::kModeCreateAlways, false));
    DownloadProgress first;
    const uint32_t dwFirst =
        requester.manager->StartFileDownload(pContext, 3, u"", u"cut.bin", 0, kSize, &target, &first);
    ASSERT_NE(0u, dwFirst);
    // Cut the conversation once a few megabytes arrived.
    ASSERT_TRUE(WaitFor([&] { return first.received.load() >= 4 * 1024 * 1024; }, 120'000));
    pContext->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return first.ends.load() > 0; }, 30'000));
    EXPECT_EQ(5, first.finalState.load());  // given up after bytes had arrived
    // What arrived is one run from the start: the download goes on from its end.
    const int64_t llArrived = first.received.load();
    ASSERT_GT(llArrived, 0);
    ASSERT_LT(llArrived, kSize);
    ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));

    pContext = ConnectRequester(server, requester, 1, u"downloader");
    ASSERT_NE(nullptr, pContext);
    DownloadProgress second;
    const uint32_t dwSecond = requester.manager->StartFileDownload(pContext, 3, u"", u"cut.bin", llArrived,
                                                                   kSize - llArrived, &target, &second);
    EXPECT_GT(dwSecond, dwFirst);  // transfer ids are never reused
    const bool bEnded = WaitFor([&] { return second.ends.load() > 0; }, 120'000);
    if (!bEnded) DumpLogs(&requesterLogger, kLogLevelNormal);
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(1, second.finalState.load());
    target.Close();
    EXPECT_EQ(strHash, Sha256(storage.Join("received.bin")));
}

TEST_F(FileTransferTest, RequestsTheServerRefusesEndTheDownloadOrFindNoAgent) {
    TempDirectory storage;
    std::string strHash;
    ASSERT_NO_FATAL_FAILURE(MakeServedFile(storage, "small.bin", 5000, &strHash));
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    CMessagingConnectionContext* pContext = ConnectRequester(server, requester, 1, u"downloader");
    ASSERT_NE(nullptr, pContext);

    // A file that is not there: the server answers with a file end packet, which gives the download
    // up at once.
    CFileAccess target;
    ASSERT_TRUE(target.Open(UTF8ToWide(storage.Join("missing.bin")), CFileAccess::kModeCreateAlways, false));
    DownloadProgress missing;
    ASSERT_NE(
        0u, requester.manager->StartFileDownload(pContext, 3, u"", u"absent.bin", 0, 100, &target, &missing));
    ASSERT_TRUE(WaitFor([&] { return missing.ends.load() > 0; }, 30'000));
    EXPECT_EQ(3, missing.finalState.load());

    // A file of size 0 completes without a request.
    DownloadProgress empty;
    ASSERT_NE(0u,
              requester.manager->StartFileDownload(pContext, 3, u"", u"small.bin", 0, 0, &target, &empty));
    EXPECT_EQ(1, empty.finalState.load());

    // Acknowledgements and block requests of a transfer the server does not run find no agent.
    CMessagingProtocolManagement* pServer = server.manager.Get();
    CConnectionContextsSet::CSnapshot snapshot(*pServer->GetConnectionContextsSet());
    ASSERT_EQ(1u, snapshot.Contexts().size());
    struct Case {
        uint32_t dwType;
        uint32_t dwTransfer;
    };
    for (const Case& c : {Case{bptFileBlockRequest, 999}, Case{bptFileChunkRequest, 998}}) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.dwType;
        packet.FileID = c.dwTransfer;
        ASSERT_TRUE(packet.CreatePacketFromInfo());
        bool bReturnToPool = false;
        EXPECT_FALSE(
            pServer->HandleDeviceFileBlockReplyPacket(snapshot.Contexts()[0].Get(), &packet, bReturnToPool));
        EXPECT_TRUE(bReturnToPool);
    }
    EXPECT_TRUE(logger.Contains(u"Failed to find matching upload agent"));
}

}  // namespace
