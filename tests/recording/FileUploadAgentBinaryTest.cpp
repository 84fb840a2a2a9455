// The upload agent in binary mode against a host that keeps every packet it is asked to send: blocks
// of at most 1000 bytes with their CRC-32, the one-block answer before streaming is allowed, the
// window of 64, resends after a later acknowledgement and range requests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/Scheduler.h"
#include "foundation/Utf8.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"
#include "records/FileBlockCRC.h"
#include "tests/support/TempDirectory.h"

namespace {

struct SSentPacket {
    uint32_t dwType;
    uint64_t qwOffset;
    uint64_t qwSize;
    uint32_t dwLength;
    bool bCRCValid;
};

// Storage root in a temporary directory; every packet is parsed back and kept.
class CRecordingHost : public IFileTransferHost {
  public:
    explicit CRecordingHost(const std::string& strRoot) : m_wstrRoot(UTF8ToWide(strRoot)) {}
    std::u16string GetFileTransferFolder(int32_t) override { return m_wstrRoot; }
    bool IsRecorderWritingFile(const std::u16string&) override { return false; }
    IScheduler* GetStorageScheduler() override { return scheduler.Get(); }
    IScheduler* GetTaskScheduler() override { return scheduler.Get(); }
    IXMLLogger* GetLogger() override { return nullptr; }
    bool CanSendFileData(uint32_t) override { return true; }
    bool SendFileTransferPacket(uint32_t dwContextId, SBinaryPacketFields* pPacket) override {
        EXPECT_EQ(kContextId, dwContextId);
        SBinaryPacketFields parsed;
        if (parsed.Parse(pPacket->m_pBuffer, pPacket->m_iPacketLength) != 0) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.push_back({parsed.m_bptPacketType, parsed.Offset, parsed.Size, parsed.m_iPayloadLength,
                        parsed.m_iPayloadLength == 0 || HasValidFileBlockCRC(parsed)});
        return true;
    }
    // Runs the due steps until nothing is due.
    void Drain() {
        for (int i = 0; i < 10'000 && scheduler->GetNumberOfDueTasks() > 0; ++i) scheduler->Poll();
    }
    std::vector<SSentPacket> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SSentPacket> result;
        result.swap(sent);
        return result;
    }

    static constexpr uint32_t kContextId = 41;
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();

  private:
    std::u16string m_wstrRoot;
    std::mutex m_mutex;
    std::vector<SSentPacket> sent;
};

class FileUploadAgentBinaryTest : public ::testing::Test {
  protected:
    FileUploadAgentBinaryTest() : host(directory.Path()), agents(&host) {}
    ~FileUploadAgentBinaryTest() override { agents.ReleaseAllResources(); }

    CStickyPtr<CFileUploadAgent> Start(int64_t llFileSize, int64_t llOffset, int64_t llSize) {
        std::ofstream file(directory.Join("data.bin"), std::ios::binary);
        std::vector<char> bytes(static_cast<size_t>(llFileSize));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        CStickyPtr<CFileUploadAgent> agent = agents.CreateAgent();
        EXPECT_TRUE(agent->SetProtocol(CFileUploadAgent::kProtocolBinary));
        agent->SetBinaryPeer(CRecordingHost::kContextId, 0, {}, 7);
        EXPECT_TRUE(agent->Open(3, u"", u"data.bin"));
        EXPECT_TRUE(agent->SetUploadLocation(llOffset, llSize));
        EXPECT_TRUE(agent->StartUpload());
        host.Drain();
        return agent;
    }
    // A block request as the relay server routes it.
    void Request(CFileUploadAgent* pAgent, int64_t llOffset, int64_t llSize) {
        pAgent->HandleRequest();
        ASSERT_TRUE(pAgent->SetUploadLocation(llOffset, llSize));
        ASSERT_TRUE(pAgent->StartUpload());
        host.Drain();
    }

    TempDirectory directory;
    CRecordingHost host;
    CUploadAgentsCollection agents;
};

TEST_F(FileUploadAgentBinaryTest, TheFirstRequestYieldsOneBlockAndTheNextStreamsUpToTheWindow) {
    CStickyPtr<CFileUploadAgent> agent = Start(100'000, 0, 0);
    std::vector<SSentPacket> sent = host.Take();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(static_cast<uint32_t>(bptNodeFileBlock), sent[0].dwType);
    EXPECT_EQ(0u, sent[0].qwOffset);
    EXPECT_EQ(1000u, sent[0].dwLength);
    EXPECT_TRUE(sent[0].bCRCValid);
    EXPECT_EQ(static_cast<uint32_t>(bptNodeFileBlocksReady), sent[1].dwType);
    EXPECT_TRUE(agent->MatchesIdList(CRecordingHost::kContextId, {}, 7));
    EXPECT_FALSE(agent->MatchesIdList(CRecordingHost::kContextId, {0}, 7));  // another id list length
    EXPECT_FALSE(agent->MatchesIdList(CRecordingHost::kContextId + 1, {}, 7));

    // The request after the all-blocks-sent message streams. The block at 0 lies outside the asked
    // range and is done with; without acknowledgements 64 blocks fill the window and the 65th waits.
    Request(agent.Get(), 1000, 0);
    sent = host.Take();
    ASSERT_EQ(64u, sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(1000u * (i + 1), sent[i].qwOffset);
        EXPECT_TRUE(sent[i].bCRCValid);
    }
    EXPECT_EQ(64, agent->GetBlocksInFlight());
    EXPECT_EQ(CFileUploadAgent::stPaused, agent->GetState());

    // One acknowledgement of the oldest block releases one slot: exactly one new block goes out.
    EXPECT_FALSE(agent->HandleBlockAck(0));  // released by the range request already
    EXPECT_TRUE(agent->HandleBlockAck(1000));
    host.Drain();
    sent = host.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(65'000u, sent[0].qwOffset);
}

TEST_F(FileUploadAgentBinaryTest, ALaterAcknowledgementResendsOlderBlocksFirstOldestFirst) {
    CStickyPtr<CFileUploadAgent> agent = Start(10'500, 0, 0);
    host.Take();
    Request(agent.Get(), 1000, 0);
    std::vector<SSentPacket> sent = host.Take();
    // Blocks 1000 .. 10000 (the last one 500 bytes) and the all-blocks-sent message.
    ASSERT_EQ(11u, sent.size());
    EXPECT_EQ(500u, sent[9].dwLength);
    EXPECT_EQ(static_cast<uint32_t>(bptNodeFileBlocksReady), sent[10].dwType);
    // Block 1000 was lost; the acknowledgement of 2000 marks it for resending (block 0 lay outside
    // the second request's range and was done with).
    uint8_t offsets[16];
    for (int i = 0; i < 8; ++i) {
        offsets[i] = static_cast<uint8_t>(2000ull >> (8 * i));
        offsets[8 + i] = static_cast<uint8_t>(3000ull >> (8 * i));
    }
    EXPECT_TRUE(agent->HandleMultipleBlocksAck(2, offsets));
    host.Drain();
    sent = host.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1000u, sent[0].qwOffset);
    EXPECT_TRUE(sent[0].bCRCValid);
    EXPECT_EQ(8, agent->GetBlocksInFlight());
}

TEST_F(FileUploadAgentBinaryTest, ARangeRequestKeepsBlocksInsideItAndAnOffsetAtTheEndSendsAnEmptyBlock) {
    CStickyPtr<CFileUploadAgent> agent = Start(5000, 0, 0);
    host.Take();
    Request(agent.Get(), 1000, 0);
    host.Take();
    EXPECT_EQ(4, agent->GetBlocksInFlight());  // 1000 .. 4000
    // A request for [2000, 4000): the blocks at 2000 and 3000 go again (once), the others are done
    // with; the range is then all sent.
    Request(agent.Get(), 2000, 2000);
    std::vector<SSentPacket> sent = host.Take();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(static_cast<uint32_t>(bptNodeFileBlocksReady), sent[2].dwType);
    EXPECT_EQ(2000u, sent[0].qwOffset);
    EXPECT_EQ(3000u, sent[1].qwOffset);
    EXPECT_EQ(2, agent->GetBlocksInFlight());

    // An offset equal to the file size: one empty block that carries the size.
    CStickyPtr<CFileUploadAgent> other = agents.CreateAgent();
    ASSERT_TRUE(other->SetProtocol(CFileUploadAgent::kProtocolBinary));
    other->SetBinaryPeer(CRecordingHost::kContextId, 0, {}, 8);
    ASSERT_TRUE(other->Open(3, u"", u"data.bin"));
    ASSERT_TRUE(other->SetUploadLocation(5000, 0));
    ASSERT_TRUE(other->StartUpload());
    sent = host.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(static_cast<uint32_t>(bptNodeFileBlock), sent[0].dwType);
    EXPECT_EQ(0u, sent[0].dwLength);
    EXPECT_EQ(5000u, sent[0].qwOffset);
    EXPECT_FALSE(other->SetUploadLocation(5001, 0));  // beyond the end
}

TEST_F(FileUploadAgentBinaryTest, TheWindowShrinksToThreeQuartersAndStopsAtOne) {
    CStickyPtr<CFileUploadAgent> agent = Start(1000, 0, 0);
    EXPECT_FALSE(agent->HasReducedSendLimit());
    EXPECT_TRUE(agent->ReduceSendLimit());
    EXPECT_EQ(48, agent->GetWindow());
    EXPECT_TRUE(agents.HasReducedSendLimit());
    while (agent->GetWindow() >= 2) EXPECT_TRUE(agent->ReduceSendLimit());
    EXPECT_EQ(1, agent->GetWindow());
    EXPECT_FALSE(agent->ReduceSendLimit());
}

}  // namespace
