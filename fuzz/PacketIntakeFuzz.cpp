// fuzz-links: qvx_server
// The relay server's binary packet intake on hostile bytes: the input is cut into datagrams (a u16
// little-endian length before each), and every datagram goes through the datagram intake
// (ProcessPacket, no known sender) and, when it parses, through the conversation routes
// (ProcessContextPacket) of a conversation that carries no device. Properties: no crash, no hang, and
// every pool packet is back in the pool after each input (scheduled resend tasks are run first).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct SIntake {
    SIntake() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        context = MakeSticky<CMessagingConnectionContext>();
        full = manager->GetNumberOfFreePackets();
    }
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> context;
    int32_t full = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static SIntake* pIntake = new SIntake();
    CMessagingProtocolManagement* pManager = pIntake->manager.Get();
    size_t position = 0;
    for (int32_t datagrams = 0; position + 2 <= size && datagrams < 64; ++datagrams) {
        size_t length = pData[position] | (static_cast<size_t>(pData[position + 1]) << 8);
        position += 2;
        if (length > size - position) length = size - position;
        const uint8_t* pDatagram = pData + position;
        position += length;
        pManager->ProcessPacket(nullptr, nullptr, "127.0.0.1", 40000, pDatagram, static_cast<int32_t>(length),
                                nullptr);
        SBinaryPacketFields* pPacket = pManager->AllocateBinaryPacket(57);
        Check(pPacket != nullptr);
        if (pPacket->Parse(pDatagram, static_cast<uint32_t>(length)) == bpprValid &&
            pPacket->MakeBufferOwned()) {
            bool bReturnToPool = true;
            pManager->ProcessContextPacket(pIntake->context.Get(), pPacket, bReturnToPool);
            if (bReturnToPool) pPacket->ReturnToPool();
        } else {
            pPacket->ReturnToPool();
        }
    }
    pManager->PollScheduler();
    Check(pManager->GetNumberOfFreePackets() == pIntake->full);
    return 0;
}
