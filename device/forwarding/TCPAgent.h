#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/ConnectionInterfaces.h"
#include "records/CaptureDeviceCommand.h"

class CTCPAgentsCollection;
class INetworkConnectionsProvider;

// Monitor message types of a TCP tunnel.
constexpr int32_t kMonitorMessageClientConnected = 33;
constexpr int32_t kMonitorMessageClientDisconnected = 34;
constexpr int32_t kMonitorMessageClientData = 35;
// Monitor messages of a device go out in this distribution mode.
constexpr int32_t kForwardingSendMode = 4;

// Result of CTCPAgent::SendToTarget.
enum class EForwardResult {
    Taken,     // the data is queued for the target (or was empty)
    NotReady,  // the tunnel is not connected yet: the data was dropped
    Stuck,     // the target does not read and the agent's bound is reached: the data was dropped
    Closed,    // the agent is closed
};

// The device side of one tunnelled TCP connection (made by command 107 "Connect"): it connects to a
// forwarding rule's address and port, relays the target's bytes to the requesting monitor as
// "Client Data" monitor messages and the monitor's "Send" data to the target.
//
// Counted (MakeSticky). Its collection, the event router and a running event each hold a reference,
// so the agent lives until the last of them lets go, even when it is closed from inside its own
// connection event. Data for the target that the connection cannot take at once waits in the agent,
// at most kMaxPendingBytes; beyond that the target is stuck and the agent closes (only this agent).
// Thread-safety: events come on the connections' threads, SendToTarget and Close on the command
// thread; the agent's lock guards its connection, its attempts and the waiting data, and is never
// held while the relay manager is called.
class CTCPAgent : public virtual ISticky {
  public:
    static constexpr size_t kMaxPendingBytes = 4u << 20;      // bytes waiting for a slow target, per agent
    static constexpr int32_t kMaxReadPerMessage = 60 * 1024;  // bytes of one "Client Data" at most
    static constexpr int64_t kRetryDelayUs = 10'000;          // a refused "Client Data" is offered again
    static constexpr int32_t kMaxRetries = 3000;              // ~30 s refused: the requester is stuck

    // `command` is copied (its attachment is not kept); `pRelay`, `pLogger` and `pOwner` are counted
    // (each may be null). `pOwner` is told once when the remote side closes the tunnel.
    CTCPAgent(IDeviceMessagingManager* pRelay, IXMLLogger* pLogger, const SCaptureDeviceCommand& command,
              CTCPAgentsCollection* pOwner);
    ~CTCPAgent() override;
    CTCPAgent(const CTCPAgent&) = delete;
    CTCPAgent& operator=(const CTCPAgent&) = delete;

    // Starts connecting to `host`:`port`: one attempt per network interface of the provider (bound
    // to the interface's address), or a single attempt without an interface list. False when no
    // attempt could start (no provider, no interface, every Connect failed). Command thread.
    bool Connect(INetworkConnectionsProvider* pProvider, const std::string& host, uint32_t port);

    // A connection event (through the event router): 1 connected (the first attempt to connect wins,
    // the others are dropped), 2 data (relayed as one "Client Data" message), 3 output drained (the
    // waiting data goes on), 4 disconnected ("Client Disconnected", then the agent leaves its
    // collection). Events of a connection that is not the agent's are ignored.
    void OnConnectionEvent(IInternetConnection* pConnection, const char* szRemoteAddress,
                           uint32_t dwRemotePort, int32_t iEvent);

    // Queues `length` bytes of "Send" data for the target. See EForwardResult. Any thread.
    EForwardResult SendToTarget(const uint8_t* pData, int32_t length);

    // Whether `command` names this tunnel: same MonitorsChain, ReceiveToken and Index.
    bool Matches(const SCaptureDeviceCommand& command) const;

    // Drops every connection and attempt and forgets the waiting data; sends nothing. Safe to call
    // more than once and from inside an event. After it the agent ignores every event.
    void Close();

    // Sends "Client Disconnected" for this tunnel (used when the agent is closed for the requester).
    void ReportDisconnected();

    bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
    bool IsConnected() const;
    size_t GetPendingBytes() const;
    const SCaptureDeviceCommand& GetCommand() const { return m_command; }

    // Offers the refused "Client Data" again and goes on reading the target (the retry task's work).
    // Returns whether data is still waiting for the requester.
    bool RetryTargetData();
    int32_t GetRetryCount() const { return m_iRetries.load(std::memory_order_acquire); }

  private:
    // The monitor message of this tunnel with `type`, without attachment.
    void FillMessage(SMonitorMessage& message, int32_t type) const;
    // Returns how many receivers took the message (0 or less: none).
    int32_t SendMessage(int32_t type, const uint8_t* pData, int32_t length);
    void ScheduleRetry();
    static void RetryTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    static void RetryAbort(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    void LogEvent(const char16_t* text, const char* szAddress, uint32_t port) const;
    // Hands waiting data to the connection while it takes it. Agent lock held.
    void FlushPendingLocked();
    void RelayTargetData(IInternetConnection* pConnection);
    // The target closed: what it sent before is read to the end (until a "Client Data" is refused).
    // True when everything reached the requester, false when data waits for the retry task.
    bool DrainEndedTarget(IInternetConnection* pConnection);
    // Sends "Client Disconnected" and closes the agent through its collection (or alone).
    void EndTunnel();

    const CStickyPtr<IDeviceMessagingManager> m_pRelay;
    const CStickyPtr<IXMLLogger> m_pLogger;
    SCaptureDeviceCommand m_command;
    std::atomic<bool> m_bClosed{false};

    mutable CMutualExclusion m_lock;  // guards the members below
    CStickyPtr<CTCPAgentsCollection> m_pOwner;
    CStickyPtr<IInternetConnection> m_pConnection;
    std::vector<CStickyPtr<IInternetConnection>> m_pending;
    std::deque<std::vector<uint8_t>> m_waiting;  // data for the target, oldest first
    size_t m_waitingOffset = 0;                  // bytes of the front block already sent
    size_t m_waitingBytes = 0;

    // The requester's side has no flow control of its own: "Client Data" that the relay manager could
    // not deliver waits here (one message at most) and the target is not read until it went, so the
    // target is held back by TCP instead of data being lost.
    CMutualExclusion m_receiveLock;  // one reader of the target's data at a time; guards the two below
    std::vector<uint8_t> m_receiveBuffer;
    std::vector<uint8_t> m_undelivered;
    std::atomic<bool> m_bRetryScheduled{false};
    std::atomic<int32_t> m_iRetries{0};
    // The target closed while its last data waited for the requester: the retry task ends the tunnel
    // once that data went, so the disconnection never overtakes it.
    std::atomic<bool> m_bTargetEnded{false};
    std::atomic<bool> m_bEnding{false};  // EndTunnel ran: the disconnection is reported once
};
