// fuzz-links: qvx_server
// Feeds arbitrary bytes, parsed as a binary packet, to the relay server's file block reply route
// (block requests, acknowledgements, multiple acknowledgements) with one binary upload agent of the
// fuzzed conversation serving a small file. The conversation is not registered, so nothing leaves the
// process; the route keeps no packet and the agent never has more than 64 blocks in flight.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Utf8.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr uint32_t kContextId = 7;
constexpr uint32_t kTransferId = 1;

struct SFixture {
    SFixture() {
        char szTemplate[] = "/tmp/qvx-fuzz-replies-XXXXXX";
        const char* szDirectory = mkdtemp(szTemplate);
        Check(szDirectory != nullptr);
        root = szDirectory;
        std::ofstream file(root + "/data.bin", std::ios::binary);
        const std::string bytes(70'000, 'x');
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetFileTransferRoots(UTF8ToWide(root), u"", UTF8ToWide(root));
        context = MakeSticky<CMessagingConnectionContext>(false);
        context->SetContextId(kContextId);
    }
    ~SFixture() {
        manager->ReleaseAllResources();
        std::remove((root + "/data.bin").c_str());
        rmdir(root.c_str());
    }
    std::string root;
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SFixture fixture;
    CUploadAgentsCollection* pUploads = fixture.manager->GetUploadAgents();
    CStickyPtr<CFileUploadAgent> agent = pUploads->FindAgentByIdList(kContextId, {}, kTransferId);
    if (!agent) {
        agent = pUploads->CreateAgent();
        Check(agent && agent->SetProtocol(CFileUploadAgent::kProtocolBinary));
        agent->SetBinaryPeer(kContextId, 0, {}, kTransferId);
        Check(agent->Open(3, u"", u"data.bin"));
    }
    SBinaryPacketFields packet;
    if (packet.Parse(data, static_cast<uint32_t>(size)) != 0) return 0;
    bool bReturnToPool = false;
    fixture.manager->HandleDeviceFileBlockReplyPacket(fixture.context.Get(), &packet, bReturnToPool);
    Check(bReturnToPool);
    Check(agent->GetBlocksInFlight() <= CFileUploadAgent::kWindowSlots);
    return 0;
}
