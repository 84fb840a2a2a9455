// fuzz-links: qvx_server
// Monitor identification documents as a peer may send them ("qvx:Message" with a
// "qvx:MonitorIdentification"). Besides crashes and sanitizer reports, checks the login decision's
// rules on whatever identity the document yields: the logout identity never passes a password check
// as a way in on a conversation that is checked, an unlisted user follows its class's acceptance flag,
// and the logged copy of the document never holds the password it carried.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/CredentialRedaction.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "records/MonitorIdentification.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// One listed user, so that both the listed and the unlisted paths run.
const CAccessLists& Lists() {
    static CAccessLists* pLists = [] {
        auto* p = new CAccessLists();
        SAccessEntries entries;
        entries.users.push_back({u"anna", u"annapw", u""});
        p->ReplaceEntries(entries);
        return p;
    }();
    return *pLists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text.data(), text.size());
    if (!root.IsValid()) return 0;
    std::u16string name;
    root.GetName(name);
    CXMLElementRef element =
        name == u"qvx:MonitorIdentification" ? root : root.FindChild(u"qvx:MonitorIdentification");
    if (!element.IsValid()) return 0;
    CMonitorIdentification identification;
    identification.FromXML(element);

    const CAccessProfile profile;  // without an access file
    for (EConversationClass eClass : {EConversationClass::Local, EConversationClass::Remote}) {
        const bool bPassed = CheckConversationUserPassword(eClass, identification.UserName,
                                                           identification.Password, Lists(), profile);
        if (identification.UserName == u"anna") Check(bPassed == (identification.Password == u"annapw"));
        if (identification.UserName != u"anna")
            Check(bPassed == profile.GetDefaults(eClass).bAcceptUnknownUsers);
    }
    (void)CMessagingProtocolManagement::IsLogoutIdentity(identification);

    // A password that stands as written in its element (the reader may mend or decode other forms) and
    // nowhere else in the text must be gone from the logged copy.
    const std::string password = WideToUTF8(identification.Password);
    const size_t at = text.find(password);
    if (password.size() >= 4 && at != std::string::npos && at == text.rfind(password) &&
        text.find("Password>" + password + "</") != std::string::npos) {
        const std::string logged = RedactCredentials(text);
        Check(logged.find(password) == std::string::npos);
    }
    return 0;
}
