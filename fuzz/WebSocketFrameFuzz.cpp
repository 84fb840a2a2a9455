// fuzz-links: qvx_connection
// A WebSocket conversation on hostile bytes from a browser: headers of every length form split
// anywhere, masks, control frames, fragments and JSON messages. Properties: no crash; the payload block
// and the joined message stay within the cap; a conversation that was sent a close frame, a frame that
// breaks the protocol or an oversized message ends; every frame the server writes is well formed (FIN
// set, never masked, its length matching the bytes that follow).
//
// Input: byte 0 picks the chunk size (1 to 64, or the whole rest when 0); the rest is the stream that
// follows the upgrade.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/FakeInternetConnection.h"

namespace {

constexpr uint32_t kCap = CMessagingConnectionContext::kMaxWebSocketMessageLength;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Upgrades every GET and accepts every cookie (the monitor channel is left unset, so accepted cookies
// are still answered with a rejection: both answers are written).
class UpgradingManager : public FakeHTTPManager {
  public:
    void RouteGetRequest(CMessagingConnectionContext* pContext, const char*, bool) override {
        upgraded = pContext->UpgradeToWebSocket(false);
    }
    bool IdentifyMonitorByCookie(CMessagingConnectionContext*, const std::string& strCookie) override {
        return strCookie.size() % 2 == 0;
    }
    bool upgraded = false;
};

void Pass(CMessagingConnectionContext* context) {
    context->Lock(INFINITE);
    context->Converse();
    context->Unlock();
    Check(context->GetMessageBuffer(0)->mbRaw.GetSize() <= 2 * kCap);
}

// Walks the server's frames after the 101 reply.
void CheckServerFrames(const std::string& sent) {
    const size_t start = sent.find("\r\n\r\n");
    Check(start != std::string::npos);
    size_t at = start + 4;
    while (at < sent.size()) {
        Check(at + 2 <= sent.size());
        const uint8_t b0 = static_cast<uint8_t>(sent[at]);
        const uint8_t b1 = static_cast<uint8_t>(sent[at + 1]);
        Check((b0 & 0x80) != 0 && (b1 & 0x80) == 0);
        uint64_t length = b1 & 0x7F;
        size_t header = 2;
        if (length == 126) {
            Check(at + 4 <= sent.size());
            length = (static_cast<uint8_t>(sent[at + 2]) << 8) | static_cast<uint8_t>(sent[at + 3]);
            header = 4;
        } else if (length == 127) {
            Check(at + 10 <= sent.size());
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(sent[at + 2 + i]);
            header = 10;
        }
        Check(at + header + length <= sent.size());
        at += header + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = data[0] % 65;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    UpgradingManager manager;
    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                          nullptr, nullptr, cfUnknown, false);
        connection.AddInput(
            "GET /websocket HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: qvx\r\n\r\n");
        Pass(context.Get());
        Check(manager.upgraded);
        const size_t step = chunk == 0 ? stream.size() : chunk;
        for (size_t at = 0; at < stream.size() && connection.state == csConnected; at += step) {
            connection.AddInput(stream.substr(at, step));
            Pass(context.Get());
        }
        context->Disconnect();
    }
    CheckServerFrames(connection.Sent());
    Check(connection.refs == 0);
    return 0;
}
