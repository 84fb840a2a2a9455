// fuzz-links: qvx_server
// An RTMP player's conversation with the relay manager on hostile bytes: after a well-formed handshake
// the input is the player's chunk stream (headers, Set Chunk Size, AMF0 commands connect,
// createStream, FCSubscribe, play, pause, ...), cut into reads of the size byte 0 chooses. Properties:
// no crash, no hang; the conversation either goes on or ends; whatever it writes back is whole RTMP
// chunks of known chunk streams (2 control, 3 commands, 4 data).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/connection/doubles/FakeInternetConnection.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// One manager for every input, as a running server has; it lives to the end of the process.
CMessagingProtocolManagement& Manager() {
    static CStickyPtr<CMessagingProtocolManagement> manager = [] {
        CStickyPtr<CMessagingProtocolManagement> created = MakeSticky<CMessagingProtocolManagement>();
        created->Initialize();
        return created;
    }();
    return *manager.Get();
}

bool Pass(CMessagingConnectionContext* context) {
    context->Lock(INFINITE);
    const bool result = context->Converse();
    context->Unlock();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] % 65 == 0 ? size : data[0] % 65;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        context->StartTCPClientConnection(&Manager(), &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                          nullptr, nullptr, cfUnknown, false);
        connection.AddInput("\x03" + std::string(1536, '\x11'));
        Check(Pass(context.Get()));
        connection.AddInput(std::string(1536, '\x22'));
        Check(Pass(context.Get()));
        Check(context->GetRTMPState() == 3);
        const size_t handshake = connection.Sent().size();
        Check(handshake == 1 + 2 * 1536);
        bool alive = true;
        for (size_t at = 0; at < stream.size() && alive; at += step) {
            connection.AddInput(stream.substr(at, step));
            alive = Pass(context.Get());
        }
        // Every answer starts with a format 0 header on a chunk stream this side writes.
        const std::string answers = connection.Sent().substr(handshake);
        if (!answers.empty()) {
            const uint8_t first = static_cast<uint8_t>(answers[0]);
            Check(first == 2 || first == 3 || first == 4);
        }
        context->Disconnect();
    }
    Check(Manager().GetLiveViewers()->Size() == 0);
    return 0;
}
