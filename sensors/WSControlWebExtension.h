#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "connection/WebServerExtension.h"
#include "device/NamedPortSetter.h"
#include "foundation/HttpResponse.h"
#include "foundation/IScheduler.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"
#include "foundation/URLParametersMap.h"
#include "foundation/XMLLogger.h"
#include "network/NetworkConnectionsProvider.h"
#include "sensors/CaptureDeviceDynamicPorts.h"
#include "sensors/MessagingClock.h"
#include "sensors/WSDevicesMap.h"
#include "sensors/WireConnection.h"
#include "sensors/WireFrame.h"
#include "sensors/WiredSender.h"

// Wire counters, as shown in the configuration device's statistics text.
struct SWireStatistics {
    int32_t Recons = 0;
    int32_t BytesReceived = 0;
    int32_t ReadFaults1 = 0;  // header read faults
    int32_t ReadFaults2 = 0;  // data read faults
    int32_t CrcFaults = 0;
    int32_t MessagesSent = 0;
    int32_t BytesSent = 0;
    int32_t MessagesReceived = 0;
    int32_t EmptyReads = 0;
};

// The sensor gateway: owns the wire to the coordinator. It sends frames for every part of the
// configurator (IWiredSender) and runs the thread "receive from wire", the only reader of the wire,
// which reads frames, checks their CRC, hands good ones to the sensor devices map and answers pings.
// Any read or CRC fault drops every sensor and reconnects the wire every 500 ms until it succeeds.
//
// Created with MakeSticky. The devices map holds a reference to this object (as its sender) until Stop
// shuts the map down, so Stop must be called before the owner lets go. Set-up calls come before Start;
// SendToWire, the statistics and the devices map are for any thread.
class CWSControlWebExtension : public CSimpleThread,
                               public IWiredSender,
                               public IWebServerExtension,
                               public ISetPortValueByName {
  public:
    static constexpr uint32_t kFaultRetryDelayMs = 500;  // between reconnect attempts after a fault
    static constexpr uint32_t kPartialReadDelayMs = 20;  // before reading the rest of a frame
    static constexpr int64_t kEmptyReadDelayCapMs = 500;
    static constexpr uint32_t kStopWaitMs = 100;  // Stop's wait for the thread before closing

    CWSControlWebExtension();
    ~CWSControlWebExtension() override;

    // Set-up (before Start). The wire connection and the logger are counted references; the scheduler
    // and the port owner are handed to the devices map.
    void SetWireConnection(IWireConnection* pConnection);
    void SetLogger(IXMLLogger* pLogger);
    void SetScheduler(IScheduler* pScheduler);
    void SetPortOwner(ICaptureDeviceDynamicPorts* pOwner);
    // The connections provider that new sensors open their UART bridge listeners with (process-wide,
    // not counted); handed to the devices map.
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
    // The clock of the devices list's up time (counted). Without one the foundation clock is read.
    void SetMessagingClock(IMessagingClock* pClock);

    // IWiredSender. Builds the header (CRC-7 of the data) and writes header and data under the send
    // lock. False, logged, when the wire takes fewer bytes than given, or when `length` exceeds 255.
    bool SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                    const uint8_t* data) override;

    // ISetPortValueByName: a user set the configuration device's dynamic output port `name`: the sensor
    // whose output carries that name is told (command 2, parameter 16). Always false, so that the
    // device keeps its cached port value until the sensor reports the new state. Any thread.
    bool SetPortValue(const std::u16string& name, int32_t value) override;

    // Starts the thread and sends the initial query (command 1, index 3, address 0). False when the
    // thread did not start or the query could not be sent (the thread then keeps running).
    bool Start();
    // Stops the thread: tells the sensors to disconnect when any are known, closes the wire, waits for
    // the thread to end and shuts the devices map down. Not from the wire thread itself.
    void Stop();
    // Starts the thread "receive from wire". True when it runs.
    bool StartReceive();
    // Drops every sensor, resets the counters and sends the initial query again (logged "Restarting
    // devices map").
    void RestartDevicesMap();

    // The statistics text (three "KOLT ..." lines) into `buffer` of `size` bytes. Returns its length,
    // or -1 when it did not fit.
    int FormatStatistics(char* buffer, size_t size) const;
    SWireStatistics GetStatistics() const;
    bool IsThreadRunning() const { return m_bThreadRunning.load(); }
    // The devices map (counted), or null after Stop.
    CStickyPtr<CWSDevicesMap> GetDevicesMap() const;
    CStickyPtr<IWireConnection> GetWireConnection() const;

    // Sensor web pages (WSPages*.cpp) -----------------------------------------------------------------
    //
    // The pages answer through `pReply` with a whole HTTP response (status line, headers, body); every
    // page is an HTTP 200 "text/html" without caching, "/uart_input" "text/plain". Paths are matched
    // exactly (case-sensitive, without the query). Form values are untrusted: numbers are read strictly
    // and sent only within the parameter catalogue's bounds, texts only when they are clean UTF-8, and
    // every text written into a page is entity-encoded. Pages run on the threads that carry HTTP
    // requests; they reach the sensors through the devices map and the wire's send lock.

    // A page operation: the reply and the request's name=value parameters (the query of a GET, the
    // URL-encoded body of a POST). Returns whether the reply was sent.
    using PageHandler = bool (CWSControlWebExtension::*)(IHttpResponseSink* pReply,
                                                         const CURLParametersMap& parameters);
    // Largest POST body the pages read, bytes.
    static constexpr int32_t kMaxFormBodySize = 4096;

    // GET of `szTarget` (path and query). While the wire is not connected every GET answers the
    // self-reloading page "Wired interface not ready!". False when no page has the path (the caller
    // answers that the page was not found).
    bool HandlePageGet(const char* szTarget, IHttpResponseSink* pReply);
    // POST of `szTarget` with its URL-encoded body, whatever the wire state. False when no page has
    // the path. A body over kMaxFormBodySize is answered 413 without reaching a page.
    bool HandlePagePost(const char* szTarget, const uint8_t* pBody, int32_t iLength,
                        IHttpResponseSink* pReply);
    // Whether the wire to the coordinator is connected (state 3).
    bool IsWireReady() const;

    // IWebServerExtension: the sensor pages as a web-server extension. A GET or POST whose path has
    // a page is answered through the context (a HEAD gets the GET page's header only); false leaves
    // the request to others. Bodies over 4096 bytes are not taken. The pages keep no per-request
    // state, so there is no reply buffer to free and no long answer to continue.
    bool HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) override;
    bool HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                    int32_t iLength) override;
    bool AcceptsLargeContent(IWebServerExtContext*, const char*, int32_t) override { return false; }
    void FreeReplyBuffer(void*) override {}
    void ContinueWithReadBlock(IWebServerExtContext*) override {}

    // Frame of every page.
    bool PageError(const char* szMessage, IHttpResponseSink* pReply);
    bool PageWireNotReady(IHttpResponseSink* pReply);
    bool PageRedirect(const char* szUrl, IHttpResponseSink* pReply, int32_t seconds);

    // Devices list and one-click actions.
    bool PageRoot(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageMainDevices(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageReset(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageResetDevice(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageSetDeviceDefaults(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageDisconnectWire(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    // General device parameters.
    bool PageEditGeneralDevice(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostSetGeneralDevice(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    // Logical ports and accelerometer.
    bool PageEditPorts(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostSetPortParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageEditAccelerometer(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostSetAccParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    // UART console and settings.
    bool PageUartExchange(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageUartOutForm(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostUartOut(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageUartIn(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageUartInput(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageEditUartParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostSetUartParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    // Network signal.
    bool PageEditSignalParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageMeasureSignal(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PageMeasureSignalChangeTarget(IHttpResponseSink* pReply, const CURLParametersMap& parameters);
    bool PostSetSignalParams(IHttpResponseSink* pReply, const CURLParametersMap& parameters);

  protected:
    // Waits at most `timeoutMs` on the stop event; true when the thread is to stop. Every wait of the
    // receive loop goes through here (a test seam for the loop's timing).
    virtual bool WaitForStop(uint32_t timeoutMs);

  private:
    // kClosed: the wire was not open when the read began (no frame fault).
    enum class EReadOutcome { kComplete, kStopped, kFault, kClosed };

    uint32_t Run(uintptr_t parameter) override;
    void ReadFromWire();
    EReadOutcome ReadBlock(uint8_t* buffer, int32_t count, bool bHeader, int64_t& backoffMs);
    // Clears the devices map and reopens the wire until it opens (or the thread stops). `bLog` false:
    // the wire was not open, so nothing of the fault is logged.
    void Recover(int cause, bool bLog = true);
    void ProcessWireMessage(const SWireFrameHeader& header, const uint8_t* data);
    void ResetCounters();
    CStickyPtr<IXMLLogger> GetLogger() const;
    void LogReadRecord(int32_t level, const char16_t* text, bool bHeader, int32_t expected, int32_t received,
                       int32_t remain, int32_t dataBytes, bool bFault);

    std::atomic<bool> m_bThreadRunning{false};
    std::atomic<bool> m_bKeepRunning{false};
    CManualResetEvent m_stopEvent;
    CManualResetEvent m_threadEndedEvent;
    CMutualExclusion m_sendLock;

    mutable CMutualExclusion m_stateMutex;  // guards the four references below
    CStickyPtr<IWireConnection> m_pWireConnection;
    CStickyPtr<CWSDevicesMap> m_pDevicesMap;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<IMessagingClock> m_pClock;

    std::atomic<int32_t> m_iRecons{0};
    std::atomic<int32_t> m_iBytesReceived{0};
    std::atomic<int32_t> m_iReadFaults1{0};
    std::atomic<int32_t> m_iReadFaults2{0};
    std::atomic<int32_t> m_iCrcFaults{0};
    std::atomic<int32_t> m_iMessagesSent{0};
    std::atomic<int32_t> m_iBytesSent{0};
    std::atomic<int32_t> m_iMessagesReceived{0};
    std::atomic<int32_t> m_iEmptyReads{0};

    // Receive buffers, owned by the wire thread.
    uint8_t m_header[kWireHeaderSize] = {};
    uint8_t m_data[kWireMaxDataSize] = {};
};
