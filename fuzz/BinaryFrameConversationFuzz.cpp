// fuzz-links: qvx_connection
// A binary-framed conversation on hostile bytes from a peer: marker search, headers and bodies split
// anywhere, every body kind (embedded packet, clear XML, zlib stream), dispatch to the manager, and
// the inflation of external compressed messages. Properties: no crash; the raw body block and the
// text block stay within the frame cap (a zip bomb stops at it); every dispatched element is a known
// message; a text we frame ourselves is read back whole.
//
// Input: byte 0 picks the chunk size (1 to 64, or the whole rest when 0); byte 1 the switches: bit 0
// also hand the rest in as an external compressed message, bit 1 also frame the rest with our writer
// and read that frame back on a second conversation. The rest is the peer's stream after its first
// byte 0x01 (which selects binary frames).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/connection/doubles/FakeMessagingManager.h"

namespace {

constexpr uint32_t kCap = CMessagingConnectionContext::kMaxBinaryBodyLength;

void Check(bool condition) {
    if (!condition) std::abort();
}

CStickyPtr<CMessagingConnectionContext> StartServerSide(FakeMessagingManager& manager,
                                                        FakeInternetConnection& connection) {
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    context->SetSleepFunction([](uint32_t) {});
    context->SetTimeouts(60, true);
    context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                      nullptr, nullptr, cfUnknown, false);
    return context;
}

void Pass(CMessagingConnectionContext* context) {
    context->Lock(INFINITE);
    context->Converse();
    context->Unlock();
    // Blocks grow by doubling up to the cap: never beyond twice of it.
    Check(context->GetMessageBuffer(0)->mbRaw.GetSize() <= 2 * kCap);
    Check(context->GetMessageBuffer(0)->mbData.GetSize() <= 2 * kCap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = data[0] % 65;
    const uint8_t switches = data[1];
    const std::string stream = "\x01" + std::string(reinterpret_cast<const char*>(data + 2), size - 2);

    FakeMessagingManager manager;
    manager.readAttachment = true;
    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = StartServerSide(manager, connection);
        const size_t step = chunk == 0 ? stream.size() : chunk;
        for (size_t at = 0; at < stream.size(); at += step) {
            connection.AddInput(stream.substr(at, step));
            Pass(context.Get());
        }
        if ((switches & 1) != 0) {
            context->HandleExternalCompressedMessage(stream.data() + 1,
                                                     static_cast<int32_t>(stream.size() - 1));
            Check(context->GetMessageBuffer(1)->mbData.GetSize() <= 2 * kCap);
        }
        context->Disconnect();
    }
    for (const FakeMessagingManager::SCall& call : manager.Calls())
        Check(call.element.rfind(u"qvx:", 0) == 0);
    Check(connection.refs == 0);

    if ((switches & 2) != 0) {
        // Our own frame of the text, read by another conversation, gives the text back.
        const std::string text = stream.substr(1);
        FakeMessagingManager senderManager;
        FakeInternetConnection senderConnection;
        FakeMessagingManager readerManager;
        FakeInternetConnection readerConnection;
        CStickyPtr<CMessagingConnectionContext> sender = MakeSticky<CMessagingConnectionContext>(true);
        sender->SetSleepFunction([](uint32_t) {});
        sender->StartTCPClientConnection(&senderManager, &senderConnection, false, "127.0.0.9", "127.0.0.9",
                                         5555, false, nullptr, nullptr, cfBinary, false);
        const bool sent =
            sender->SendCompressedFrame(text.data(), static_cast<int32_t>(text.size()), nullptr);
        if (sent && !text.empty()) {
            CStickyPtr<CMessagingConnectionContext> reader = StartServerSide(readerManager, readerConnection);
            readerConnection.AddInput("\x01" + senderConnection.Sent());
            for (int pass = 0; pass < 64; ++pass) Pass(reader.Get());
            // A clear text that does not start like XML would read as a zlib stream: only compressed
            // frames and "<qvx:" texts are checked.
            const std::string framed = senderConnection.Sent();
            const bool clear = framed.size() >= 13 && framed.compare(8, 5, text.substr(0, 5)) == 0;
            if (!clear || text.rfind("<qvx:", 0) == 0) {
                const SMessageBuffer* buffer = reader->GetMessageBuffer(0);
                Check(buffer->dwDataLength == text.size());
                Check(std::memcmp(buffer->mbData.GetData(), text.data(), text.size()) == 0);
            }
            reader->Disconnect();
        }
        sender->Disconnect();
    }
    return 0;
}
