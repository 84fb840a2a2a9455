/*
 * Maps listening ports to the sensors that own them and hands connection events to those sensors.
 * A sensor's port enters the table through Register and leaves through Unregister; in between, an
 * event arriving at ManageConnectionProtocol is looked up with Find and forwarded with its
 * arguments unchanged. The router object itself holds no data: the table and its mutex sit in a
 * function-local static, and each access to the table takes that mutex.
 */
#include "sensors/WSUartPortRouter.h"

#include <map>

#include "foundation/MutualExclusion.h"
#include "foundation/TraceFrame.h"
#include "sensors/WSDevice.h"

namespace {

// The routes, port -> sensor. Function-local statics: built on first use, alive until exit. At a
// proper shutdown every sensor has stopped its bridge, so the table is empty by then.
struct SRoutes {
    CMutualExclusion Mutex;
    std::map<uint16_t, CStickyPtr<CWSDevice>> Devices;
};

SRoutes& Routes() {
    static SRoutes routes;
    return routes;
}

}  // namespace

CWSUartPortRouter& CWSUartPortRouter::Instance() {
    static CWSUartPortRouter router;
    return router;
}

bool CWSUartPortRouter::Register(uint16_t port, CWSDevice* pDevice) {
    TRACE_FRAME("WSUPR::Reg");
    if (pDevice == nullptr) return false;
    SRoutes& routes = Routes();
    CMutualExclusionLock lock(routes.Mutex);
    auto found = routes.Devices.find(port);
    // The same sensor registering again gets true and the map keeps its one reference, so a single
    // Unregister ends the route. Another sensor gets false and the existing route stays.
    if (found != routes.Devices.end()) return found->second.Get() == pDevice;
    routes.Devices.emplace(port, CStickyPtr<CWSDevice>(pDevice));
    return true;
}

void CWSUartPortRouter::Unregister(uint16_t port, const CWSDevice* pDevice) {
    TRACE_FRAME("WSUPR::Unreg");
    CStickyPtr<CWSDevice> released;  // released after the lock: it may be the last reference
    SRoutes& routes = Routes();
    CMutualExclusionLock lock(routes.Mutex);
    auto found = routes.Devices.find(port);
    // Comparing the owner keeps a sensor whose Register was refused from ending the other sensor's
    // route.
    if (found == routes.Devices.end() || found->second.Get() != pDevice) return;
    released = std::move(found->second);
    routes.Devices.erase(found);
}

CStickyPtr<CWSDevice> CWSUartPortRouter::Find(uint16_t port) {
    SRoutes& routes = Routes();
    CMutualExclusionLock lock(routes.Mutex);
    auto found = routes.Devices.find(port);
    return found == routes.Devices.end() ? nullptr : found->second;
}

int32_t CWSUartPortRouter::GetRouteCount() {
    SRoutes& routes = Routes();
    CMutualExclusionLock lock(routes.Mutex);
    return static_cast<int32_t>(routes.Devices.size());
}

int32_t CWSUartPortRouter::ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                                    const char* szRemoteAddress, uint32_t dwRemotePort,
                                                    const char* szLocalAddress, uint32_t dwLocalPort,
                                                    IInternetConnection* pConnection, int32_t iEvent,
                                                    INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("WSUPR::MCP");
    // The range test must precede the cast, which would wrap: 70000 would become 4464 and could
    // reach that port's sensor.
    CStickyPtr<CWSDevice> device = dwLocalPort <= 0xFFFF ? Find(static_cast<uint16_t>(dwLocalPort)) : nullptr;
    if (!device) {
        // A connection of a listener that has closed: nobody reads it.
        if (pConnection != nullptr && iEvent != ceDisconnected) pConnection->Disconnect();
        return 0;
    }
    // The routes mutex is already released here, so routes can change while the sensor handles the
    // event.
    return device->ManageConnectionProtocol(bAccepted, szRemoteHost, szRemoteAddress, dwRemotePort,
                                            szLocalAddress, dwLocalPort, pConnection, iEvent, pProvider);
}
