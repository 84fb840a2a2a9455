#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "network/NetworkConnectionsProvider.h"
#include "sensors/WSDeviceParameters.h"
#include "sensors/WireFrame.h"
#include "sensors/WiredSender.h"

// One wireless sensor heard on the wire: its 16-bit network address, its parameter table, the queue
// of UART bytes it sent and its UART-over-TCP bridge. Created by the sensor devices map for a new
// address (MakeSticky<CWSDevice>); shared by counted references, so a page that found the sensor keeps
// it alive after its removal.
//
// The bridge: while parameter 37 holds a port number, the sensor listens on that TCP port (every local
// address); bytes from any accepted connection go out to the sensor in paced wire messages (command 2,
// index 13), and the sensor's UART bytes (reports with index 13) go to every accepted connection and
// into the UART input queue that the web pages read. The listener's events reach the sensor through
// CWSUartPortRouter, which holds a reference to the sensor while its port is routed, so the owner must
// call StopUartBridge when it drops the sensor (the devices map does, on removal).
class CWSDevice : public virtual ISticky, public IConnectionProtocolManagement {
  public:
    // Each UART queue holds this many bytes; what does not fit is dropped (input) or left in the
    // connection until there is room (output).
    static constexpr int32_t kUartQueueSize = 4096;
    // At most this many UART bytes go to the sensor in one wire message.
    static constexpr int32_t kUartChunkSize = 96;
    // A character on the sensor's UART takes 8 bit times: n characters take n * 8,000,000 / baud us.
    static constexpr int64_t kUartBitTimesPerCharUs = 8'000'000;
    // Accepted connections one bridge keeps at once; further clients are disconnected at once.
    static constexpr int32_t kMaxUartClients = 8;
    // Reads of one data event (bounds the work of one event).
    static constexpr int32_t kMaxReadsPerEvent = 16;

    // A sensor at `address`; the address is also stored in its parameter table.
    explicit CWSDevice(uint16_t address);
    ~CWSDevice() override;
    CWSDevice(const CWSDevice&) = delete;
    CWSDevice& operator=(const CWSDevice&) = delete;

    // Applies one wire frame addressed to this sensor and appends the table's change records to
    // `changes`. Only reports (command 3) are applied: index 13 carries UART bytes (queued for the pages
    // and sent to the bridge's clients; the table untouched); any other index is stored as that
    // parameter's value (index 20: a bundle; an empty bundle ends the query cycle). Afterwards the
    // sensor takes the address its table now holds and follows parameter 37 (UpdateUartTcpPort).
    // `data` holds `header.Size` bytes. Called by the wire thread.
    void HandleReport(const SWireFrameHeader& header, const uint8_t* data, CWSParameterChanges& changes);

    // The sensor's address (its key in the devices map). Any thread.
    uint16_t GetAddress() const { return m_wAddress.load(); }
    // The parameter table, owned by the sensor; valid while the caller holds a reference.
    CWSDeviceParameters& GetParameters() { return m_parameters; }
    const CWSDeviceParameters& GetParameters() const { return m_parameters; }
    // The queue of UART bytes received from the sensor (a counted reference), or null before the first
    // ones arrived.
    CStickyPtr<CSafeStreamBuffer> GetUartInputQueue() const;
    // The queue of bytes from the bridge's clients waiting to go to the sensor, or null before any came.
    CStickyPtr<CSafeStreamBuffer> GetUartOutputQueue() const;

    // Hands the contiguous readable block of the UART input queue to `send` without waiting, and
    // consumes exactly those bytes when `send` returns true. Readers are serialised (the queue has one
    // consumer), so every byte is delivered once. `send` gets (null, 0) when nothing is queued. Returns
    // what `send` returned. Any thread; `send` runs under the readers' lock and must not call back.
    bool ServeUartInput(const std::function<bool(const uint8_t*, int32_t)>& send);

    // UART bridge ---------------------------------------------------------------------------------

    // The services of the bridge, given by the devices map before the first report: the wire sender
    // and the scheduler (counted references, kept until StopUartBridge) and the connections provider
    // (process-wide, not counted). Null leaves a service out: no listener without a provider, no paced
    // sending without a scheduler or a sender.
    void SetBridgeServices(IWiredSender* pSender, INetworkConnectionsProvider* pProvider,
                           IScheduler* pScheduler);

    // Follows parameter 37 (2 bytes; absent: the current port stays). When it differs from the current
    // port, the old listener and all its connections are closed and, for a port other than 0, a new
    // listener opens on every local address (none when the provider is missing, the port is routed to
    // another sensor or cannot be opened). Wire thread.
    void UpdateUartTcpPort();
    // The port the bridge follows (0: none) and whether a listener is open on it.
    uint16_t GetUartTcpPort() const;
    bool IsUartListening() const;
    // Accepted connections now in the bridge's set.
    int32_t GetUartClientCount() const;

    // Ends the bridge for good: cancels the paced send task, closes the listener and every connection,
    // ends the port's route and lets go of the sender and the scheduler. The queues stay (a page may
    // still read the input). Called by the devices map when it removes the sensor. Any thread except
    // from inside a connection event of this sensor.
    void StopUartBridge();

    // IConnectionProtocolManagement: the events of the bridge's connections (through the router):
    // 1 connected (kept, with a reference), 2 data (read into the output queue, paced sender armed),
    // 4 disconnected (dropped); others are ignored. Polling threads.
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;

    // Sends `length` bytes to every connection of the bridge (what a client cannot take now is lost
    // for it). Wire thread.
    void SendUartToTcpClients(const uint8_t* bytes, int32_t length);
    // Arms the paced sender when bytes wait in the output queue and none is armed. `first`: the queue
    // was empty before these bytes (the first message waits only for the bytes a full message lacks).
    // Nothing is armed while parameter 12 is 5 or more (no such baud rate).
    void ScheduleUartSend(bool first);
    // The delay before the next paced message: `waiting` bytes queued, baud-rate index `baudIndex`.
    // -1 when the index names no baud rate (nothing is sent).
    static int64_t GetUartSendDelay(int32_t waiting, uint32_t baudIndex, bool first);
    // The scheduled task "send uart to sensor": one wire message of at most kUartChunkSize queued bytes,
    // then the next one is armed while bytes remain. Scheduler thread.
    void SendUartChunk();

  private:
    void QueueUartInput(const uint8_t* data, int32_t length);
    void OnConnected(uint32_t dwLocalPort, IInternetConnection* pConnection);
    void OnDataToRead(IInternetConnection* pConnection);
    void OnDisconnected(IInternetConnection* pConnection);
    bool IsClient(IInternetConnection* pConnection);
    // Closes a listener and connections taken out of the bridge (no lock held).
    void CloseBridgeObjects(uint16_t port, CStickyPtr<IConnectionsListener> listener,
                            std::vector<CStickyPtr<IInternetConnection>> connections);
    void ExecuteUartSend(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void AbortUartSend(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);

    std::atomic<uint16_t> m_wAddress;
    CWSDeviceParameters m_parameters;
    mutable CMutualExclusion m_queueMutex;  // guards the input queue pointer, not the queue
    CStickyPtr<CSafeStreamBuffer> m_pUartInputQueue;
    CMutualExclusion m_inputReadMutex;  // one reader of the input queue at a time

    // Bridge state, guarded by m_bridgeMutex. Never held while calling a connection, the listener, the
    // router or the scheduler.
    mutable CMutualExclusion m_bridgeMutex;
    uint16_t m_wUartTcpPort = 0;
    bool m_bBridgeStopped = false;
    CStickyPtr<IConnectionsListener> m_pListener;
    std::vector<CStickyPtr<IInternetConnection>> m_connections;
    CStickyPtr<IWiredSender> m_pSender;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    CStickyPtr<IScheduler> m_pScheduler;

    // Output side, guarded by m_outputMutex: the queue pointer, its writers (connection events may
    // come on several polling threads, the queue takes one writer at a time) and the armed flag, which
    // keeps at most one paced send queued. Taken before m_bridgeMutex, never after it.
    mutable CMutualExclusion m_outputMutex;
    CStickyPtr<CSafeStreamBuffer> m_pUartOutputQueue;
    bool m_bSendArmed = false;
    CScheduledTaskMethod<CWSDevice> m_sendTask;
};
