// File block packets into the relay server's file block routes: blocks written by a Python sender
// (struct, zlib) are parsed and handed to the manager, which checks each block's CRC-32 and gives it
// to a download agent (a recording double that writes the file). The file must arrive byte-identical.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"
#include "server/packets/FileBlockAgents.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

// One download that writes its blocks into a file.
class RecordingAgent : public IFileBlockDownloadAgent {
  public:
    // Opening with trunc empties a file left at the path. The size given here is the agent's own
    // idea of the whole file and decides both which blocks fit and when the download is done.
    RecordingAgent(const std::string& strPath, uint32_t dwContextId, int32_t iDeviceId, uint64_t qwSize)
        : m_file(strPath, std::ios::binary | std::ios::trunc | std::ios::out),
          m_dwContextId(dwContextId),
          m_iDeviceId(iDeviceId),
          m_qwSize(qwSize) {}
    // The routes match this and the device number against the conversation a packet came in on, so
    // a test chooses the owner of a download through them.
    uint32_t GetContextId() override { return m_dwContextId; }
    int32_t GetDeviceId() override { return m_iDeviceId; }
    uint64_t GetBaseOffset() override { return 0; }
    // The reported size is only recorded for the test; the limit in m_qwSize stays as constructed.
    void SetFileSize(uint64_t qwSize) override { reportedSize = qwSize; }
    // Seeking to the block's offset lets blocks arrive in any order. A block reaching past the end
    // is refused before anything is written: in a file of 16 bytes, offset 8 with 8 bytes just
    // fits, while offset 12 with 8 bytes does not.
    bool HandleFileBlock(uint64_t qwOffset, const uint8_t* pData, uint32_t dwLength) override {
        if (qwOffset + dwLength > m_qwSize) return false;
        m_file.seekp(static_cast<std::streamoff>(qwOffset));
        m_file.write(reinterpret_cast<const char*>(pData), dwLength);
        stored += dwLength;
        ++blocks;
        return static_cast<bool>(m_file);
    }
    void EndTransfer() override { ended = true; }
    bool IsFinished() override {
        // Completion goes by the number of bytes stored, not by which ranges are filled, so each
        // block has to be delivered exactly once. The flush makes the data visible to sha256sum,
        // which reads the file while this stream may still be open.
        if (stored != m_qwSize) return false;
        m_file.flush();
        return true;
    }
    uint64_t stored = 0;
    uint64_t reportedSize = 0;
    int32_t blocks = 0;
    bool ended = false;

  private:
    std::ofstream m_file;
    uint32_t m_dwContextId;
    int32_t m_iDeviceId;
    uint64_t m_qwSize;
};

// The download agents collection as the routes see it.
class RecordingDownloads : public IFileBlockAgents {
  public:
    // The holder takes its own reference, so the agent outlives a CloseDownloadAgent() that
    // removes it from the map while the caller still uses the plain pointer. For an unknown number
    // the holder is left alone and null is returned.
    IFileBlockDownloadAgent* FindDownloadAgent(uint32_t dwAgentId,
                                               CStickyPtr<IFileBlockDownloadAgent>& holder) override {
        const auto found = agents.find(dwAgentId);
        if (found == agents.end()) return nullptr;
        holder = CStickyPtr<IFileBlockDownloadAgent>(found->second.Get());
        return holder.Get();
    }
    void CloseDownloadAgent(uint32_t dwAgentId, int32_t iFinalState) override {
        // The final state is kept after the agent has left the map, so a test can tell a closed
        // download from one that was never closed. Later packets for the same number find no
        // agent.
        closed[dwAgentId] = iFinalState;
        agents.erase(dwAgentId);
    }
    std::map<uint32_t, CStickyPtr<RecordingAgent>> agents;
    std::map<uint32_t, int32_t> closed;
};

class FileBlockPacketsTest : public ::testing::Test {
  protected:
    // The manager gets the logger and the downloads by address, and the conversation gets the
    // number that agents must carry to count as its own.
    FileBlockPacketsTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
        manager->SetFileBlockAgents(&downloads);
        context = MakeSticky<CMessagingConnectionContext>(false);
        context->SetContextId(kContextId);
    }
    ~FileBlockPacketsTest() override { manager->ReleaseAllResources(); }

    // Runs the Python sender; returns the SHA-256 it printed and the packets file's path.
    std::string Send(const std::string& arguments, int32_t* piPackets) {
        // The sender writes its packets to a file and prints the source's SHA-256, then the number
        // of packets; they are read back in that order.
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/FileBlockSender.py") + " " +
                directory.File("source") + " " + directory.File("packets") + " " + arguments,
            "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        std::istringstream stream(result.output);
        std::string strHash;
        stream >> strHash >> *piPackets;
        return strHash;
    }
    // Parses every packet of the packets file and hands it to the manager. Returns how many were
    // handled; every packet must stay with the caller (none is kept).
    int32_t Deliver() {
        std::ifstream in(directory.File("packets"), std::ios::binary);
        int32_t iHandled = 0;
        std::vector<uint8_t> buffer;
        // Each packet in the file follows its length, four bytes read in the machine's own byte
        // order. The loop ends at the end of the file or at a packet cut short, and the caller
        // notices missing packets by comparing counts.
        for (uint32_t dwLength = 0; in.read(reinterpret_cast<char*>(&dwLength), 4);) {
            buffer.resize(dwLength);
            if (!in.read(reinterpret_cast<char*>(buffer.data()), dwLength)) break;
            SBinaryPacketFields packet;
            EXPECT_EQ(0, packet.Parse(buffer.data(), dwLength));
            // Starts out false, so the check below passes only if the manager itself hands the
            // packet back.
            bool bReturnToPool = false;
            // Handled means that the packet belongs to these routes, not that its block was
            // stored: a block with a bad CRC is counted here as well.
            if (manager->HandleFileBlockPacket(context.Get(), &packet, bReturnToPool)) ++iHandled;
            EXPECT_TRUE(bReturnToPool);
        }
        return iHandled;
    }
    std::string Sha256(const std::string& strPath) {
        const SShellResult result = RunShellWithInput("sha256sum " + strPath, "", 60);
        // sha256sum prints 64 hex digits and then the file name, which is cut off.
        return result.output.substr(0, 64);
    }

    static constexpr uint32_t kContextId = 77;
    // The logger and the downloads are declared before the manager that holds their addresses, so
    // they are destroyed after it.
    CMemoryLogger logger{kLogLevelChatter};
    RecordingDownloads downloads;
    ScratchDirectory directory;
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> context;
};

TEST_F(FileBlockPacketsTest, FiftyMegabytesOfNodeBlocksArriveByteIdenticalAndACorruptBlockIsRefused) {
    constexpr uint32_t kFileId = 5;
    constexpr uint64_t kSize = 50ull * 1024 * 1024;
    downloads.agents[kFileId] = MakeSticky<RecordingAgent>(directory.File("received"), kContextId, 0, kSize);
    // A reference of the test's own, because closing the download erases the map's entry and the
    // counters are read after that.
    CStickyPtr<RecordingAgent> agent = downloads.agents[kFileId];
    int32_t iPackets = 0;
    // The third number names the download and must equal kFileId. With --corrupt the sender adds a
    // damaged copy of a block, while the good one is sent too.
    const std::string strHash = Send("50 65536 5 --corrupt 17", &iPackets);
    ASSERT_EQ(64u, strHash.size());
    EXPECT_EQ(iPackets, Deliver());
    EXPECT_EQ(1, manager->GetCorruptFileBlocks());
    EXPECT_TRUE(logger.Contains(u"CRC verification failure for node file block!"));
    // 50 MiB in blocks of 65,536 bytes make 52,428,800 / 65,536 = 800.
    EXPECT_EQ(800, agent->blocks);  // the corrupt copy never reached the agent
    // Looked up with count() first, because operator[] on the next line would itself add an entry
    // for a download that was not closed.
    ASSERT_EQ(1u, downloads.closed.count(kFileId));
    EXPECT_EQ(1, downloads.closed[kFileId]);
    EXPECT_EQ(strHash, Sha256(directory.File("received")));
}

TEST_F(FileBlockPacketsTest, DeviceBlocksToTheServerSetTheFileSizeAndEndTheTransfer) {
    constexpr uint32_t kFileId = 9;
    constexpr int32_t kDeviceId = 31;
    constexpr uint64_t kSize = 2ull * 1024 * 1024;
    downloads.agents[kFileId] =
        MakeSticky<RecordingAgent>(directory.File("received"), kContextId, kDeviceId, kSize);
    CStickyPtr<RecordingAgent> agent = downloads.agents[kFileId];
    int32_t iPackets = 0;
    // The device number must equal the agent's. Blocks of 10,000 bytes do not divide 2 MiB evenly:
    // 209 full ones leave 7,152 bytes for a short last block.
    const std::string strHash = Send("2 10000 9 --device 31 --corrupt 3", &iPackets);
    EXPECT_EQ(iPackets, Deliver());
    EXPECT_EQ(1, manager->GetCorruptFileBlocks());
    EXPECT_TRUE(logger.Contains(u"CRC verification failure for device file block!"));
    // The agent learns the file size from the device's packets through SetFileSize(), which the
    // node blocks test does not check.
    EXPECT_EQ(kSize, agent->reportedSize);
    // Closed as finished by its last block; the end packet that follows finds no agent any more.
    EXPECT_EQ(1, downloads.closed[kFileId]);
    EXPECT_FALSE(agent->ended);
    EXPECT_EQ(strHash, Sha256(directory.File("received")));
}

TEST_F(FileBlockPacketsTest, BlocksOfOtherConversationsOrUnverifiedDevicesReachNobody) {
    constexpr uint32_t kFileId = 4;
    // The agent belongs to another conversation and to device 8, which this conversation has not
    // verified. Its 1,024 bytes have room for the small payload, so a refusal comes from the
    // routes and not from the agent's own limit.
    downloads.agents[kFileId] =
        MakeSticky<RecordingAgent>(directory.File("received"), kContextId + 1, 8, 1024);
    CStickyPtr<RecordingAgent> agent = downloads.agents[kFileId];
    const uint8_t payload[16] = {1, 2, 3};
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t deviceId;
        std::vector<uint32_t> monitors;
    };
    // Node packets are to fail on the conversation and device packets on the unverified device,
    // with a monitor listed or not. Ending and stopping packets are covered as well, since they
    // could cut off another's download.
    const Case cases[] = {
        {"node block of another conversation", bptNodeFileBlock, 0, {}},
        {"node end of another conversation", bptNodeFileBlocksReady, 0, {}},
        {"device block of an unverified device", bptDeviceFileBlock, 8, {}},
        {"device block for a monitor from an unverified device", bptDeviceFileBlock, 8, {3}},
        {"device close of an unverified device", bptDeviceFileStop, 8, {}},
    };
    for (const Case& c : cases) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.type;
        packet.FileID = kFileId;
        packet.DeviceID = c.deviceId;
        packet.m_vItems = c.monitors;
        if (c.type == bptNodeFileBlock || c.type == bptDeviceFileBlock) {
            packet.m_pPayloadPtr = payload;
            packet.m_iPayloadLength = sizeof(payload);
            // The CRC is not computed from the payload. The corrupt block count of 0 checked below
            // depends on the refusal coming first.
            packet.CRC = 0;
        }
        ASSERT_TRUE(packet.CreatePacketFromInfo()) << c.name;
        // The packet is built into bytes and parsed again, so the manager sees it as it would
        // arrive over a connection.
        SBinaryPacketFields received;
        ASSERT_EQ(0, received.Parse(packet.m_pBuffer, packet.m_iPacketLength)) << c.name;
        bool bReturnToPool = false;
        // A refused packet still counts as handled, and it goes back to the caller. False is kept
        // for types outside these routes, as the video packet at the end shows.
        EXPECT_TRUE(manager->HandleFileBlockPacket(context.Get(), &received, bReturnToPool)) << c.name;
        EXPECT_TRUE(bReturnToPool) << c.name;
    }
    EXPECT_EQ(0, agent->blocks);
    EXPECT_FALSE(agent->ended);
    EXPECT_TRUE(downloads.closed.empty());
    EXPECT_EQ(0, manager->GetCorruptFileBlocks());  // refused before the CRC was looked at
    SBinaryPacketFields other;
    other.m_bptPacketType = bptVideo;
    bool bReturnToPool = false;
    EXPECT_FALSE(manager->HandleFileBlockPacket(context.Get(), &other, bReturnToPool));
}

// The file block task writes a block whose write was deferred: the agent the packet names stores it
// and is closed once its file is whole; a block for no agent is only logged. The packet always goes
// back to the pool, also when the manager was released before the task ran.
TEST_F(FileBlockPacketsTest, TheFileBlockTaskWritesTheDeferredBlockAndGivesThePacketBack) {
    constexpr uint32_t kFileId = 12;
    static const uint8_t kBlock[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    downloads.agents[kFileId] = MakeSticky<RecordingAgent>(directory.File("deferred"), kContextId, 0, 16);
    CStickyPtr<RecordingAgent> agent = downloads.agents[kFileId];
    // Taken before the first packet is allocated, so a count that returns to this value shows that
    // the task gave its packet back.
    const int32_t iFree = manager->GetNumberOfFreePackets();
    // Without a packet from the caller this takes one from the pool. The payload pointer is set to
    // the shared test block, so the task reads its data from there.
    auto RunTask = [&](uint32_t dwFileId, uint64_t qwOffset, SBinaryPacketFields* pPacket = nullptr) {
        if (pPacket == nullptr) pPacket = manager->AllocateBinaryPacket(bptNodeFileBlock);
        EXPECT_NE(nullptr, pPacket);
        if (pPacket == nullptr) return;
        pPacket->FileID = dwFileId;
        pPacket->Offset = qwOffset;
        pPacket->m_pPayloadPtr = kBlock;
        pPacket->m_iPayloadLength = sizeof(kBlock);
        // The packet travels as a plain integer in the task's first parameter, and from here on
        // the task is responsible for returning it.
        manager->TaskToSaveDownloadedBlock(nullptr, reinterpret_cast<uintptr_t>(pPacket), 0, nullptr);
        EXPECT_EQ(iFree, manager->GetNumberOfFreePackets());
    };
    // The first 8 of 16 bytes leave the download open; the second half at offset 8 completes it,
    // and the task closes it with state 1.
    RunTask(kFileId, 0);
    EXPECT_EQ(1, agent->blocks);
    EXPECT_EQ(0u, downloads.closed.count(kFileId));
    RunTask(kFileId, 8);
    EXPECT_EQ(16u, agent->stored);
    EXPECT_EQ(1, downloads.closed[kFileId]);
    // No agent has this number. The block is logged and dropped, and RunTask() still checks that
    // the packet came back.
    RunTask(99, 0);
    EXPECT_TRUE(logger.Contains(u"File block without a matching download agent"));

    downloads.agents[kFileId + 1] = MakeSticky<RecordingAgent>(directory.File("late"), kContextId, 0, 16);
    CStickyPtr<RecordingAgent> late = downloads.agents[kFileId + 1];
    // Allocated before the release, as for a task that was queued while the manager was still
    // working.
    SBinaryPacketFields* pLate = manager->AllocateBinaryPacket(bptNodeFileBlock);
    manager->ReleaseAllResources();
    // After the release the matching agent is still in the map, yet it must get no block. The
    // packet nevertheless has to be counted as free again.
    RunTask(kFileId + 1, 0, pLate);
    EXPECT_EQ(0, late->blocks);
}

}  // namespace
