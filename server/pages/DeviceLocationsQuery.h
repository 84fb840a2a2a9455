#pragma once

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

namespace device_pages {

// "/queries/getdevicelocations": a "qvx:Message" document whose "qvx:LocationsSummary" holds the last
// location of every device the conversation may see at the passive level; "text/xml", not cacheable.
// Returns the result of the send. Polling threads.
bool SendDeviceLocationsQuery(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                              bool bSendBody);

}  // namespace device_pages
