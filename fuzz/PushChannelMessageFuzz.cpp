// fuzz-links: qvx_server
// Messages that a push-only device sends upstream through the push channel, on hostile bytes: the
// input is one message, dispatched by its first byte ('<' XML with an attachment after a zero byte,
// 'Q' one binary packet, 'x' a zlib-compressed message, anything else refused) on a push
// conversation of a real relay manager. Properties: no crash, no hang, and every pool packet is back
// in the pool after each input (scheduled tasks are run first).

#include <cstdint>
#include <cstdlib>

#include "connection/MessagingConnectionContext.h"
#include "server/MessagingProtocolManagement.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct SPushConversation {
    SPushConversation() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        context = MakeSticky<CMessagingConnectionContext>(true);
        Check(context->StartFCMClientConnection(manager.Get(), nullptr, "org.example.app", "tok-1"));
        full = manager->GetNumberOfFreePackets();
    }
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> context;
    int32_t full = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static SPushConversation* pPush = new SPushConversation();
    if (size > (1u << 20)) return 0;
    pPush->manager->ProcessExternalBinaryMessage(pPush->context.Get(), pData, static_cast<int32_t>(size));
    pPush->manager->PollScheduler();
    Check(pPush->manager->GetNumberOfFreePackets() == pPush->full);
    return 0;
}
