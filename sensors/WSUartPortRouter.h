#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

class CWSDevice;

// The connection manager of every UART bridge listener: routes each connection event to the sensor
// that owns the listening port (the event's local port), holding a counted reference to the sensor for
// the call.
//
// Listeners and their connections keep a plain pointer to their manager and may deliver an event after
// their owner closed them (an accept or a notification already under way). Giving them this
// process-lifetime object instead of the sensor itself means such a late event never reaches a
// destroyed sensor: it finds the port unregistered (or a sensor that has stopped its bridge) and the
// connection is disconnected. Thread-safe; events arrive on the polling threads.
class CWSUartPortRouter final : public IConnectionProtocolManagement {
  public:
    // The one router of the process.
    static CWSUartPortRouter& Instance();

    // Routes the events of `port` to `pDevice` (a counted reference is kept). False when the port is
    // already routed to another sensor (two sensors asking for one port: the second gets no listener).
    bool Register(uint16_t port, CWSDevice* pDevice);
    // Ends the route of `port` when it leads to `pDevice`; releases the reference.
    void Unregister(uint16_t port, const CWSDevice* pDevice);
    // The sensor the port is routed to, or null.
    CStickyPtr<CWSDevice> Find(uint16_t port);
    // Number of routed ports (for tests and diagnostics).
    int32_t GetRouteCount();

    // IConnectionProtocolManagement. An event on a port without a route disconnects its connection.
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;

  private:
    CWSUartPortRouter() = default;
};
