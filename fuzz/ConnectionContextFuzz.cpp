// fuzz-links: qvx_connection
// A connection context's input path on hostile bytes from a peer: first-byte recognition, the XML
// stream reader (in chunks of any size, so documents split anywhere), dispatch to the manager, the
// periodic pass, external messages and data blocks, documents announcing attachments. Properties: no
// crash, no unbounded growth (the message text never exceeds the document limit, nor the free
// allowance on an accepted conversation that did not log in unless it is a device's configuration,
// its login, within the device login's limit), every dispatched element is a known
// message, and the input budget is whole again once the conversation is gone.
//
// Input: byte 0 picks the chunk size (1 to 64, or the whole rest when 0); byte 1 the switches: bit 0
// refuse insecure conversations, bit 1 refuse SSL, bit 2 start as an outgoing XML conversation, bit 3
// also hand the rest in as an external message and as a data block. The rest is the peer's stream.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/DeviceLoginText.h"
#include "connection/InputBudget.h"
#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/connection/doubles/FakeMessagingManager.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = data[0] % 65;
    const uint8_t switches = data[1];
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    FakeMessagingManager manager;
    manager.allowInsecure = (switches & 1) == 0;
    manager.allowSSL = (switches & 2) == 0;
    manager.readAttachment = true;
    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        const bool outgoing = (switches & 4) != 0;
        context->SetTimeouts(60, !outgoing);
        context->StartTCPClientConnection(&manager, &connection, !outgoing, "127.0.0.9", "127.0.0.9", 5555,
                                          false, nullptr, nullptr, outgoing ? cfXML : cfUnknown, false);
        const size_t step = chunk == 0 ? (stream.empty() ? 1 : stream.size()) : chunk;
        for (size_t at = 0; at < stream.size(); at += step) {
            connection.AddInput(stream.substr(at, step));
            context->Lock(INFINITE);
            context->Converse();
            context->Unlock();
            Check(context->GetMessageBuffer(0)->strMessageText.size() <=
                  CMessagingConnectionContext::kMaxXMLMessageLength);
            if (!context->IsInputTrusted()) {
                // Only a device's configuration (its login) may pass the allowance, to its own limit.
                const std::string& text = context->GetMessageBuffer(0)->strMessageText;
                Check(text.size() <= static_cast<size_t>(CMessagingConnectionContext::kFreeInputAllowance) ||
                      (ClassifyDeviceLoginText(text.data(), text.size()) == dltDeviceLogin &&
                       text.size() <= CMessagingConnectionContext::kMaxDeviceLoginLength));
            }
        }
        if ((switches & 8) != 0) {
            context->HandleExternalXML(reinterpret_cast<const uint8_t*>(stream.data()),
                                       static_cast<int32_t>(stream.size()));
            SMessageBuffer* buffer = context->GetMessageBuffer(1);
            buffer->mbData.SetData(stream.data(), static_cast<uint32_t>(stream.size()));
            buffer->dwDataLength = static_cast<uint32_t>(stream.size());
            buffer->dwReadPosition = 0;
            context->ProcessDataBuffer(buffer);
        }
        for (int period = 0; period < 3; ++period) context->OnSchedulerPeriod();
        context->Disconnect();
    }
    for (const FakeMessagingManager::SCall& call : manager.Calls()) {
        Check(call.element.rfind(u"qvx:", 0) == 0);
    }
    Check(connection.refs == 0);
    Check(CInputBudget::Global().GetInUse() == 0);
    return 0;
}
