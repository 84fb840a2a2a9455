/*
 * Carries a login name and password to and from XML, and turns them into an HTTP query string.
 * ToXML and FromXML both go through Serialize, whose flag picks the direction, so the written and
 * the read form cannot drift apart.
 */
#include "records/MonitorIdentification.h"

#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLNamespace.h"
#include "records/XMLFieldHelpers.h"

namespace {

// UTF-8 of `text`, URL-encoded.
std::string EncodeQueryValue(const std::u16string& text) {
    std::string encoded = WideToUTF8(text);
    UrlEncodeInPlace(encoded);
    return encoded;
}

}  // namespace

void CMonitorIdentification::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("MI::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:MonitorIdentification", kQvxNamespaceURI);
    if (element.IsValid()) Serialize(element, true);
}

void CMonitorIdentification::FromXML(CXMLElementRef element) {
    TRACE_FRAME("MI::FromXML");
    Serialize(element, false);
}

// Returns a length of 0 and leaves the caller's pointer unset, so the length has to be tested
// before the pointer is used.
int32_t CMonitorIdentification::GetBinaryData(const uint8_t**& /*ppBinaryData*/) { return 0; }

void CMonitorIdentification::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("MI::Ser");
    SerializeChildText(element, u"qvx:UserName", kQvxNamespaceURI, write, UserName);
    SerializeChildText(element, u"qvx:Password", kQvxNamespaceURI, write, Password);
}

bool CMonitorIdentification::Equals(const CMonitorIdentification& other) const {
    return UserName == other.UserName && Password == other.Password;
}

// With the name "ann" and the password "pw" the result is "username=ann&password=pw"; an empty
// password drops the whole second part. `out` is first assigned after both tests of the user name,
// which is what leaves it untouched on failure.
bool CMonitorIdentification::FormatQueryString(std::string& out, bool includePassword) const {
    TRACE_FRAME("MI::FQS");
    if (UserName.empty()) return false;
    const std::string user = EncodeQueryValue(UserName);
    if (user.empty()) return false;
    out = "username=";
    out += user;
    if (includePassword) {
        const std::string password = EncodeQueryValue(Password);
        if (!password.empty()) {
            out += "&password=";
            out += password;
        }
    }
    return true;
}
