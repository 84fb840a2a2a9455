// The device locations query that the map page polls.
#include "server/pages/DeviceLocationsQuery.h"

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/DeviceLocationsMap.h"

namespace device_pages {

// Answers a map poll by building an XML message and letting the device locations map fill it
// through two callbacks, one that decides whether the conversation may see a device and one that
// supplies its last status. The document is turned into text before anything is sent, so a failure
// can still be answered with 500.
bool SendDeviceLocationsQuery(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                              bool bSendBody) {
    TRACE_FRAME("MPM::SDLQ");
    if (pManager == nullptr || pContext == nullptr || pManager->IsReleased()) return false;
    CXMLElement document;
    CXMLElementRef root = CMessagingProtocolManagement::XmlCreateMessageRoot(document);
    if (!root.IsValid()) return pContext->SendHTTPTextReply(500, "Internal Server Error");
    // Without a locations map the reply is still a valid message, just with no locations in it.
    if (CDeviceLocationsMap* pLocations = pManager->GetDeviceLocationsMap()) {
        pLocations->WriteXML(
            root,
            [pManager, pContext](int32_t iDeviceId) {
                return pManager->IsDeviceAccessAllowed(iDeviceId, pContext,
                                                       CDeviceLocationsMap::kPassiveLevel);
            },
            [pManager](int32_t iDeviceId, CCaptureDeviceStatus& status) {
                return pManager->GetLastDeviceStatus(iDeviceId, &status);
            });
    }
    std::string strText;
    if (!document.ToUTF8Text(strText)) return pContext->SendHTTPTextReply(500, "Internal Server Error");
    // The size is passed even when bSendBody is false.
    return pContext->SendHTTPContent("text/xml", false, strText.data(), static_cast<int64_t>(strText.size()),
                                     bSendBody);
}

}  // namespace device_pages
