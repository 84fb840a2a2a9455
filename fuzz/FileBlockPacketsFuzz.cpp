// fuzz-links: qvx_server
// Feeds arbitrary bytes, parsed as a binary packet, to the relay server's file block routes with one
// download agent on the fuzzed conversation. A block reaches the agent only with a matching CRC-32
// and inside the file; nothing is kept by the routes.
#include <cstdint>
#include <cstdlib>

#include "connection/MessagingConnectionContext.h"
#include "records/BinaryPacketFields.h"
#include "records/FileBlockCRC.h"
#include "server/MessagingProtocolManagement.h"
#include "server/packets/FileBlockAgents.h"

namespace {

// Calls std::abort() instead of using assert, so a broken property also stops builds that define
// NDEBUG.
void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr uint32_t kContextId = 7;
constexpr uint64_t kFileSize = 1 << 20;

class Agent : public IFileBlockDownloadAgent {
  public:
    uint32_t GetContextId() override { return kContextId; }
    int32_t GetDeviceId() override { return 3; }
    uint64_t GetBaseOffset() override { return 0; }
    void SetFileSize(uint64_t) override {}
    // The offset is compared first so that the subtraction cannot wrap. At offset 1048576 a length
    // of 0 passes and a length of 1 is refused, and a refused block is not counted.
    bool HandleFileBlock(uint64_t qwOffset, const uint8_t* pData, uint32_t dwLength) override {
        Check(dwLength == 0 || pData != nullptr);
        if (qwOffset > kFileSize || dwLength > kFileSize - qwOffset) return false;
        uint32_t dwSum = 0;
        for (uint32_t i = 0; i < dwLength; ++i) dwSum += pData[i];  // touches every byte handed over
        (void)dwSum;
        ++blocks;
        return true;
    }
    void EndTransfer() override { ended = true; }
    bool IsFinished() override { return ended; }
    int32_t blocks = 0;
    bool ended = false;
};

class Agents : public IFileBlockAgents {
  public:
    // Only id 1 finds the agent. The pointer returned is the one in the caller's holder, so it
    // does not depend on the agent member, which CloseDownloadAgent() may clear.
    IFileBlockDownloadAgent* FindDownloadAgent(uint32_t dwAgentId,
                                               CStickyPtr<IFileBlockDownloadAgent>& holder) override {
        if (dwAgentId != 1 || !agent) return nullptr;
        holder = CStickyPtr<IFileBlockDownloadAgent>(agent.Get());
        return holder.Get();
    }
    void CloseDownloadAgent(uint32_t, int32_t) override { agent = nullptr; }
    CStickyPtr<Agent> agent;
};

struct SFixture {
    SFixture() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetFileBlockAgents(&agents);
        context = MakeSticky<CMessagingConnectionContext>(false);
        context->SetContextId(kContextId);
    }
    // Declared before the manager, which is given its address, and so destroyed after it.
    Agents agents;
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SFixture fixture;
    // The fixture lasts for the whole process, so a new agent per input resets the block count and
    // the ended flag.
    fixture.agents.agent = MakeSticky<Agent>();
    SBinaryPacketFields packet;
    if (packet.Parse(data, static_cast<uint32_t>(size)) != 0) return 0;
    // Computed before the route gets the packet through a non-const pointer.
    const bool bValidCRC = HasValidFileBlockCRC(packet);
    bool bReturnToPool = false;
    fixture.manager->HandleFileBlockPacket(fixture.context.Get(), &packet, bReturnToPool);
    // The packet lives on this stack frame, so a route that kept it would be left with a dangling
    // pointer.
    Check(bReturnToPool);
    // Checked in one direction only: a block with a good CRC may still be refused, for its agent
    // id or range. The agent is null here if the route closed it.
    if (fixture.agents.agent && fixture.agents.agent->blocks > 0) Check(bValidCRC);
    return 0;
}
