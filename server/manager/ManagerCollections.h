/*
 * Forwards the manager's calls to its device handlers, monitor handlers and connection contexts,
 * and converts two class pointers to their base interfaces. Apart from the two conversions, the
 * functions use their collection or context pointer without a null test, so the caller checks it
 * first. Lookups put what they find in a holder supplied by the caller. No function here takes a
 * lock of its own.
 */
#pragma once
// The manager's few uses of its member collections' own vocabulary, in one place.
#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/MonitorHandler.h"
#include "server/collections/MonitorHandlersVector.h"

inline IConnectionContextsSet* AsNetworkContextsSet(CConnectionContextsSet* pSet) {
    return pSet;
}

inline void AddDeviceHandler(CCaptureDeviceHandlersVector* pVector, ICaptureDeviceHandler* pHandler) {
    pVector->AddHandler(pHandler);
}

// Adds the handler and tells it its id. Returns the id (0 when refused).
inline int32_t AddMonitorHandler(CMonitorHandlersVector* pVector, IMonitorHandler* pHandler) {
    // The id exists only once the vector has accepted the handler, so the handler learns it
    // afterwards; a refused one keeps the id it had.
    const uint32_t dwId = pVector->AddHandler(pHandler);
    if (dwId != 0) pHandler->SetHandlerID(dwId);
    return static_cast<int32_t>(dwId);
}

inline void ClearDeviceHandlers(CCaptureDeviceHandlersVector* pVector) {
    pVector->ReleaseAll();
}
inline void ClearMonitorHandlers(CMonitorHandlersVector* pVector) {
    pVector->ReleaseAll();
}

inline void FindDeviceHandler(CCaptureDeviceHandlersVector* pVector, int32_t iDeviceId,
                              CStickyPtr<ICaptureDeviceHandler>& holder) {
    // The raw result goes straight into the caller's holder, which is empty when the vector
    // returns null.
    holder = pVector->FindDevice(iDeviceId);
}

inline ISticky* AsSticky(ICaptureDeviceHandler* pHandler) {
    return pHandler;
}

inline CMessagingConnectionContext* FindContextById(CConnectionContextsSet* pSet, uint32_t dwId,
                                                    CStickyPtr<CMessagingConnectionContext>& holder) {
    return pSet->FindContextById(dwId, holder);
}

inline void AddCountProbe(CConnectionContextsSet* pSet, IActiveConnectionsCountProbe* pProbe) {
    pSet->AddActiveConnectionsCountProbe(pProbe);
}
inline void RemoveCountProbe(CConnectionContextsSet* pSet, IActiveConnectionsCountProbe* pProbe) {
    pSet->RemoveActiveConnectionsCountProbe(pProbe);
}

inline bool IsServerSideContext(CMessagingConnectionContext* pContext) {
    return pContext->IsServerSide();
}
