// fuzz-links: qvx_records
// Reads arbitrary bytes as a protocol message (UTF-8 XML) into a device event, a devices summary and a
// log record rendering, and as events-history attribute text into a device event. Checks that what
// the event writes reads back into an equal event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceEvent.h"
#include "records/DevicesSummaryMessage.h"

namespace {

// Writes `event` as a message, parses the text and reads it into a fresh event: it must be equal.
void CheckRoundTrip(SCaptureDeviceEvent& event) {
    CXMLElement out;
    CXMLElementRef root = out.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    event.ToXML(root);
    // 16-bit text: a lone surrogate (from a character reference) has no UTF-8 form to survive.
    std::u16string text;
    if (!out.ToText(text)) __builtin_trap();
    CXMLElement in;
    CXMLElementRef reread = in.LoadFromTextW(text);
    if (!reread.IsValid()) __builtin_trap();
    if (event.Type == 0) return;
    SCaptureDeviceEvent back;
    back.FromXML(reread.GetFirstChild());
    if (!(back == event)) __builtin_trap();

    std::u16string attributes;
    event.ToText(attributes);
    SCaptureDeviceEvent fromText;
    if (!fromText.FromText(attributes) || !(fromText == event)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);

    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(bytes, size);
    if (root.IsValid()) {
        SCaptureDeviceEvent fromRoot;
        fromRoot.FromXML(root);
        CheckRoundTrip(fromRoot);
        SCaptureDeviceEvent fromChild;
        fromChild.FromXML(root.GetFirstChild());
        CheckRoundTrip(fromChild);

        SDevicesSummaryMessage summary;
        summary.FromXML(root.FindChild(u"qvx:DevicesSummary"));
        summary.FromXML(root);
        CXMLElement out;
        summary.ToXML(out.CreateRoot(u"qvx:Message", kQvxNamespaceURI));

        std::u16string rendered;
        FormatXMLMessageText(root, rendered, u"\r\n");
    }

    SCaptureDeviceEvent fromText;
    fromText.FromText(UTF8ToWide(bytes, size));
    CheckRoundTrip(fromText);

    // A log record carrying the input as its text and as a parameter must render and write.
    CXMLLogMessage message(UTF8ToWide(bytes, size));
    message.AddParameter(u"Input", std::string(bytes, size));
    std::u16string line;
    FormatXMLMessageText(message.GetRoot(), line, u"\r\n");
    std::string xml;
    message.GetDocument().ToUTF8Text(xml);
    return 0;
}
