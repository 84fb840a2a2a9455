// fuzz-links: qvx_server
// The XMPP stream framing of the push client, as a push service (or anyone between it and us) may send
// it. Besides crashes and sanitizer reports, checks that the framing does not depend on how the stream
// is cut into reads (the same events for one piece and for pieces of every size the input picks), that
// no event is longer than the stanza bound, and that a stanza reads as the client reads it (XML tree,
// "gcm" child, JSON text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/JSONObject.h"
#include "foundation/XMLElement.h"
#include "server/push/XmppStanzaReader.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Event {
    CXmppStanzaReader::EEvent kind;
    std::string text;
    CXmppStanzaReader::EError error;
    bool operator==(const Event& other) const {
        return kind == other.kind && text == other.text && error == other.error;
    }
};

std::vector<Event> Frame(const uint8_t* data, size_t size, size_t chunk) {
    CXmppStanzaReader reader;
    std::vector<Event> events;
    size_t position = 0;
    while (position < size && !reader.HasFailed()) {
        const size_t piece = std::min(chunk, size - position);
        size_t offset = 0;
        while (offset < piece) {
            CXmppStanzaReader::SEvent event;
            const size_t left = piece - offset;
            const size_t used =
                reader.Feed(reinterpret_cast<const char*>(data) + position + offset, left, event);
            Check(used <= left);
            offset += used;
            if (event.eEvent == CXmppStanzaReader::evNone) {
                Check(used == left);  // without an event the whole piece is taken
                break;
            }
            Check(event.strText.size() <= CXmppStanzaReader::kMaxStanzaLength);
            events.push_back({event.eEvent, event.strText, event.eError});
            if (event.eEvent == CXmppStanzaReader::evError) return events;
        }
        position += piece;
    }
    Check(reader.GetDepth() <= CXmppStanzaReader::kMaxDepth);
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 16;
    const std::vector<Event> whole = Frame(data + 1, size - 1, size);
    const std::vector<Event> pieces = Frame(data + 1, size - 1, chunk);
    Check(whole == pieces);
    for (const Event& event : whole) {
        if (event.kind != CXmppStanzaReader::evStanza) continue;
        CXMLElement document;
        const CXMLElementRef stanza = document.LoadFromText(event.text);
        if (!stanza.IsValid()) continue;
        const CXMLElementRef gcm = stanza.FindChildNS(u"gcm", u"google:mobile:data");
        std::string text;
        if (gcm.IsValid() && gcm.GetTextUTF8(text)) {
            CJSONObjectPtr json = CJSONObjectPtr::Create();
            if (json.ParseUTF8(text)) {
                std::string from;
                json.GetMemberUTF8(u"from", from);
            }
        }
    }
    return 0;
}
