// The wire side of the sensor gateway: sending frames, the thread "receive from wire", recovery after
// faults and the wire statistics.
#include <cstring>

#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "platform/Thread.h"
#include "sensors/WSControlWebExtension.h"

namespace {

// Records of the three recovery causes: header fault, data fault, CRC fault.
struct SRecoveryTexts {
    // Each row holds the text logged before the devices map is cleared, the level of that record,
    // the text for a successful reconnect and the text for a query that fails after it.
    const char16_t* Deleting;
    int32_t DeletingLevel;
    const char16_t* Reconnected;
    const char16_t* QueryFailed;
};
// Recover indexes this table with cause - 1, so the row order is fixed: cause 2, a data fault,
// takes row 1. The CRC row logs its deletion at detail level because ReadFromWire has already
// logged the bad frame at normal level.
constexpr SRecoveryTexts kRecoveryTexts[3] = {
    {u"Deleting devices from map (1)", kLogLevelNormal, u"Wired connection to sensor device (1)",
     u"Failed to send initial query message (1)"},
    {u"Deleting devices from map (2)", kLogLevelNormal, u"Wired connection to sensor device (2)",
     u"Failed to send initial query message (2)"},
    {u"Deleting devices from map (3)", kLogLevelDetail, u"Wired connection to sensor device (3)",
     u"Failed to send initial query message (3)"},
};

}  // namespace

// The map exists from construction, so the set-up calls below can forward to it before Start. Once
// Stop has dropped it, they do nothing.
CWSControlWebExtension::CWSControlWebExtension() : m_pDevicesMap(MakeSticky<CWSDevicesMap>()) {}

CWSControlWebExtension::~CWSControlWebExtension() {
    TRACE_FRAME("WSCWE::~WSCWE");
    Stop();
}

void CWSControlWebExtension::SetWireConnection(IWireConnection* pConnection) {
    CMutualExclusionLock lock(m_stateMutex);
    m_pWireConnection = pConnection;
}

// The map is called only after m_stateMutex is released, so no map code runs while that lock is
// held.
void CWSControlWebExtension::SetLogger(IXMLLogger* pLogger) {
    CStickyPtr<CWSDevicesMap> map;
    {
        CMutualExclusionLock lock(m_stateMutex);
        m_pLogger = pLogger;
        map = m_pDevicesMap;
    }
    if (map) map->SetLogger(pLogger);
}

void CWSControlWebExtension::SetScheduler(IScheduler* pScheduler) {
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->SetScheduler(pScheduler);
}

void CWSControlWebExtension::SetPortOwner(ICaptureDeviceDynamicPorts* pOwner) {
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->SetPortOwner(pOwner);
}

void CWSControlWebExtension::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->SetConnectionsProvider(pProvider);
}

void CWSControlWebExtension::SetMessagingClock(IMessagingClock* pClock) {
    CMutualExclusionLock lock(m_stateMutex);
    m_pClock = pClock;
}

// The caller gets its own counted reference, taken under the lock. It stays usable even if Stop
// clears the member a moment later.
CStickyPtr<CWSDevicesMap> CWSControlWebExtension::GetDevicesMap() const {
    CMutualExclusionLock lock(m_stateMutex);
    return m_pDevicesMap;
}

CStickyPtr<IWireConnection> CWSControlWebExtension::GetWireConnection() const {
    CMutualExclusionLock lock(m_stateMutex);
    return m_pWireConnection;
}

CStickyPtr<IXMLLogger> CWSControlWebExtension::GetLogger() const {
    CMutualExclusionLock lock(m_stateMutex);
    return m_pLogger;
}

bool CWSControlWebExtension::SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                                        const uint8_t* data) {
    TRACE_FRAME("WSCWE::STW");
    // The size byte cannot say more than 255: a longer frame would desynchronise the coordinator.
    if (length > kWireMaxDataSize || (length > 0 && data == nullptr)) {
        CStickyPtr<IXMLLogger> logger = GetLogger();
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Wired message data too long");
            message.AddParameter(u"Sending", static_cast<int32_t>(length));
            message.Log(logger.Get(), kLogLevelNormal);
        }
        return false;
    }
    // The header is built from locals and arguments, so this needs no lock. The CRC covers the
    // data only, not the command, index or address.
    SWireFrameHeader header;
    header.Command = command;
    header.Index = index;
    header.Size = static_cast<uint8_t>(length);
    header.Crc = CalculateCRC7(0, data, length);
    header.Address = address;
    uint8_t bytes[kWireHeaderSize];
    EncodeWireFrameHeader(header, bytes);

    const char16_t* failure = nullptr;
    int32_t sending = 0;
    int32_t sent = 0;
    bool bOpen = false;
    {
        // One lock spans both writes. Without it, a ping answer from the wire thread could land
        // between the header and the data of a frame sent by another thread.
        CMutualExclusionLock lock(m_sendLock);
        CStickyPtr<IWireConnection> wire = GetWireConnection();
        // A missing wire counts as -1 bytes sent, which takes the same failure branch as a short
        // write.
        sent = wire ? wire->Send(bytes, kWireHeaderSize) : -1;
        // Read after the header write and used only to decide whether a failure is logged; it does
        // not change the result.
        bOpen = wire && wire->GetConnectionState() == csConnected;
        if (sent < kWireHeaderSize) {
            failure = u"Failed to send message header";
            sending = kWireHeaderSize;
        } else {
            // Header bytes count as soon as they are written, but data bytes and the message count
            // only when the whole frame went out. If 2 of 3 data bytes are taken, the byte counter
            // grows by the header alone.
            m_iBytesSent += kWireHeaderSize;
            if (length > 0) {
                sent = wire->Send(data, length);
                if (sent != length) {
                    failure = u"Failed to send message data";
                    sending = length;
                }
            }
            if (failure == nullptr) {
                ++m_iMessagesSent;
                m_iBytesSent += length;
            }
        }
    }
    if (failure == nullptr) return true;
    // A wire that is not open (no coordinator yet) has no frames to fail: the wire thread waits for it.
    if (!bOpen) return false;
    // Logging waits until the send lock is released, so a slow logger does not hold up other
    // senders.
    CStickyPtr<IXMLLogger> logger = GetLogger();
    if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(failure);
        message.AddParameter(u"Sending", sending);
        message.AddParameter(u"Sent", sent);
        message.AddParameter(u"Sent so far", m_iBytesSent.load());
        message.Log(logger.Get(), kLogLevelNormal);
    }
    return false;
}

bool CWSControlWebExtension::Start() {
    TRACE_FRAME("WSCWE::Start");
    // Reset before the thread starts, so nothing it counts is lost to the reset.
    ResetCounters();
    if (!StartReceive()) return false;
    // The thread is already reading when the query goes out. If the wire is not open yet this
    // returns false, and Recover sends the query again after it reconnects.
    return SendToWire(wcQuery, kWireIndexInitialQuery, 0, 0, nullptr);
}

bool CWSControlWebExtension::StartReceive() {
    TRACE_FRAME("WSCWE::SR");
    // A second call while the thread runs must leave the events and flags alone, since the running
    // loop depends on them.
    if (m_bThreadRunning.load()) return true;
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    if (!map) return false;  // stopped for good
    // The map needs its sender before the thread can hand it a frame. This also closes a reference
    // cycle between map and gateway, which Stop breaks through Shutdown.
    map->SetSender(this);
    m_bKeepRunning.store(true);
    // A stop event left set would end each WaitForStop at once and turn the delays of the receive
    // loop into a busy loop.
    m_stopEvent.Reset();
    m_threadEndedEvent.Reset();
    // Set before the thread can end, so the thread's own clearing is never overwritten.
    m_bThreadRunning.store(true);
    const bool bStarted = CSimpleThread::Start("receive from wire", 0);
    // Taken back on failure, so that Stop does not wait for a thread that never ran.
    if (!bStarted) m_bThreadRunning.store(false);
    return bStarted;
}

void CWSControlWebExtension::Stop() {
    TRACE_FRAME("WSCWE::Stop");
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<IWireConnection> wire = GetWireConnection();
    // The disconnect command must go out before the members are cleared, because SendToWire
    // fetches the wire from m_pWireConnection.
    if (map && wire && map->GetNumberOfDevices() > 0) SendToWire(wcDisconnect, 0, 0, 0, nullptr);

    // The flag drops before the event is set: WaitForStop decides by the flag, so a thread woken
    // in the opposite order could still read true and carry on.
    m_bKeepRunning.store(false);
    m_stopEvent.Set();
    const bool bWasRunning = m_bThreadRunning.load();
    // A short grace period lets the thread leave by itself before the wire is closed under it.
    if (bWasRunning) m_threadEndedEvent.Wait(kStopWaitMs);

    {
        CMutualExclusionLock lock(m_stateMutex);
        // Cleared before Disconnect, so a later pass of Recover finds no wire to reopen. The local
        // reference keeps the object alive for the call.
        m_pWireConnection = nullptr;
    }
    if (wire) wire->Disconnect();
    wire = nullptr;
    // Closing the wire ends a pending read; the thread uses the devices map until it has ended, so
    // the map is shut down only after it.
    if (bWasRunning && GetThreadID() != platform::CurrentThreadId()) WaitForExit(INFINITE);

    {
        CMutualExclusionLock lock(m_stateMutex);
        // The logger and map stay available until the wait above is over, because the thread uses
        // both while it finishes. A repeated Stop finds null here and skips the shutdown.
        m_pDevicesMap = nullptr;
        m_pLogger = nullptr;
        m_pClock = nullptr;
    }
    if (map) map->Shutdown();
}

void CWSControlWebExtension::RestartDevicesMap() {
    TRACE_FRAME("WSCWE::RDM");
    LogXMLTextIfLevel(GetLogger().Get(), kLogLevelDetail, u"Restarting devices map");
    // Clearing comes before the query; the other way round, sensors that had just answered it
    // could be dropped again.
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->Clear();
    ResetCounters();
    SendToWire(wcQuery, kWireIndexInitialQuery, 0, 0, nullptr);
}

int CWSControlWebExtension::FormatStatistics(char* buffer, size_t size) const {
    const SWireStatistics s = GetStatistics();
    return FormatText(buffer, size,
                      "KOLT recons=%d readfaults1=%d readfaults2=%d crcfaults=%d\r\n"
                      "KOLT bytes_sent=%d messages_sent=%d\r\n"
                      "KOLT bytes_received=%d messages_received=%d empty_reads=%d\r\n",
                      s.Recons, s.ReadFaults1, s.ReadFaults2, s.CrcFaults, s.BytesSent, s.MessagesSent,
                      s.BytesReceived, s.MessagesReceived, s.EmptyReads);
}

// Each counter is loaded atomically but separately, so a snapshot taken during traffic may pair a
// new byte count with an older message count.
SWireStatistics CWSControlWebExtension::GetStatistics() const {
    SWireStatistics s;
    s.Recons = m_iRecons.load();
    s.BytesReceived = m_iBytesReceived.load();
    s.ReadFaults1 = m_iReadFaults1.load();
    s.ReadFaults2 = m_iReadFaults2.load();
    s.CrcFaults = m_iCrcFaults.load();
    s.MessagesSent = m_iMessagesSent.load();
    s.BytesSent = m_iBytesSent.load();
    s.MessagesReceived = m_iMessagesReceived.load();
    s.EmptyReads = m_iEmptyReads.load();
    return s;
}

bool CWSControlWebExtension::WaitForStop(uint32_t timeoutMs) {
    // The result of the wait is ignored. The event only cuts the delay short, and the flag tells
    // whether to stop.
    m_stopEvent.Wait(timeoutMs);
    return !m_bKeepRunning.load();
}

// Reconnects and the three fault counters are left out on purpose of the reset, so they keep
// adding up across recoveries while the traffic counters start again.
void CWSControlWebExtension::ResetCounters() {
    m_iEmptyReads.store(0);
    m_iMessagesReceived.store(0);
    m_iMessagesSent.store(0);
    m_iBytesReceived.store(0);
    m_iBytesSent.store(0);
}

uint32_t CWSControlWebExtension::Run(uintptr_t) {
    ReadFromWire();
    return 0;
}

// One pass handles one frame: header, data, CRC, dispatch. After a Recover the loop always starts
// again at a header, never in the middle of a frame.
void CWSControlWebExtension::ReadFromWire() {
    TRACE_FRAME("WSCWE::RFW");
    // Grows while the wire keeps returning nothing and never shrinks again.
    int64_t backoffMs = kPartialReadDelayMs;
    while (m_bKeepRunning.load()) {
        EReadOutcome outcome = ReadBlock(m_header, kWireHeaderSize, true, backoffMs);
        if (outcome == EReadOutcome::kStopped) break;
        if (outcome == EReadOutcome::kClosed) {
            // Not a frame fault: the wire is not open (the coordinator is absent or being opened).
            Recover(1, false);
            continue;
        }
        if (outcome == EReadOutcome::kFault) {
            ++m_iReadFaults1;
            Recover(1);
            continue;
        }
        // Bytes are added per complete block, so the part of a block that ended in a fault is
        // missing from the total.
        m_iBytesReceived += kWireHeaderSize;
        const SWireFrameHeader header = DecodeWireFrameHeader(m_header);
        if (header.Size > 0) {
            outcome = ReadBlock(m_data, header.Size, false, backoffMs);
            if (outcome == EReadOutcome::kStopped) break;
            // ReadBlock reports kClosed for header reads only, so here a lost connection arrives
            // as a fault.
            if (outcome == EReadOutcome::kFault) {
                ++m_iReadFaults2;
                Recover(2);
                continue;
            }
            m_iBytesReceived += header.Size;
        }
        // With Size 0 m_data still holds bytes of an earlier frame; the length of 0 keeps them out
        // of the CRC.
        const uint8_t crc = CalculateCRC7(0, m_data, header.Size);
        if (crc != header.Crc) {
            ++m_iCrcFaults;
            CStickyPtr<IXMLLogger> logger = GetLogger();
            if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Bad wired message data CRC");
                // "Expected" is the CRC computed from the data that arrived, and "Received" is the
                // one carried in the header.
                message.AddParameter(u"Expected", static_cast<int32_t>(crc));
                message.AddParameter(u"Received", static_cast<int32_t>(header.Crc));
                message.AddParameter(u"Received Total", m_iBytesReceived.load());
                message.AddParameter(u"Command", static_cast<int32_t>(header.Command));
                message.AddParameter(u"Index", static_cast<int32_t>(header.Index));
                message.AddParameter(u"Size", static_cast<int32_t>(header.Size));
                message.AddParameter(u"Address", static_cast<int32_t>(header.Address));
                message.AddParameter(u"Data (Hex)", BytesToHexString(m_data, header.Size, 1));
                message.Log(logger.Get(), kLogLevelNormal);
            }
            Recover(3);
            continue;
        }
        ++m_iMessagesReceived;
        // m_data is overwritten by the next frame with data, so the pointer is good only for the
        // duration of this call.
        ProcessWireMessage(header, m_data);
    }
    // The event is set before the flag drops: a Stop that sees the flag down may free this object at
    // once, so nothing of it may be touched after the store.
    m_threadEndedEvent.Set();
    m_bThreadRunning.store(false);
}

CWSControlWebExtension::EReadOutcome CWSControlWebExtension::ReadBlock(uint8_t* buffer, int32_t count,
                                                                       bool bHeader, int64_t& backoffMs) {
    // Fields not read yet show as 0 in the records.
    std::memset(buffer, 0, static_cast<size_t>(count));
    // The wire is fetched once per block, so a connection set meanwhile is used from the next
    // block on.
    CStickyPtr<IWireConnection> wire = GetWireConnection();
    int32_t got = 0;
    while (true) {
        const int32_t remaining = count - got;
        // Never more than the rest of this block: a frame's bytes are never read past.
        const int32_t result = wire ? wire->Receive(buffer + got, remaining) : -1;
        // Tested before the result, because Stop closes the wire to end a pending read; that must
        // not be counted or logged as a fault.
        if (!m_bKeepRunning.load()) return EReadOutcome::kStopped;
        // Applies only while nothing of a frame has arrived. A wire that closes after part of a
        // header is a fault.
        if (result < 0 && got == 0 && bHeader && (!wire || wire->GetConnectionState() != csConnected))
            return EReadOutcome::kClosed;
        // A result above the requested count would push got past count and the next write beyond
        // the buffer, so it is treated like an error.
        if (result < 0 || result > remaining) {
            LogReadRecord(kLogLevelNormal,
                          bHeader ? u"Invalid number of header bytes received"
                                  : u"Invalid number of data bytes received",
                          bHeader, remaining, result, 0, bHeader ? 0 : got, true);
            return EReadOutcome::kFault;
        }
        if (result == 0) {
            ++m_iEmptyReads;
        } else {
            got += result;
            if (got == count) return EReadOutcome::kComplete;
            LogReadRecord(kLogLevelNormal,
                          bHeader ? u"Received partial header bytes" : u"Received partial data bytes",
                          bHeader, remaining, result, count - got, bHeader ? 0 : got, false);
        }
        // The rest of a started frame is awaited at the short fixed delay. Only an idle wire backs
        // off: from 20 ms the waits are 40, 80, 160, 320 and then 500, as 640 is capped.
        uint32_t delayMs = kPartialReadDelayMs;
        if (bHeader && got == 0) {
            if (backoffMs < kEmptyReadDelayCapMs) backoffMs *= 2;
            if (backoffMs > kEmptyReadDelayCapMs) backoffMs = kEmptyReadDelayCapMs;
            delayMs = static_cast<uint32_t>(backoffMs);
        }
        if (WaitForStop(delayMs)) return EReadOutcome::kStopped;
    }
}

// Expected is what the last read asked for, not the block size. If 6 of 10 data bytes arrive, the
// record shows Expected 10, Received 6, Remain 4, and a failure of the next read shows Expected 4.
// Call it from the wire thread only, as it reads m_header and m_data without a lock.
void CWSControlWebExtension::LogReadRecord(int32_t level, const char16_t* text, bool bHeader,
                                           int32_t expected, int32_t received, int32_t remain,
                                           int32_t dataBytes, bool bFault) {
    CStickyPtr<IXMLLogger> logger = GetLogger();
    if (!IsLogLevelEnabled(logger.Get(), level)) return;
    const SWireFrameHeader header = DecodeWireFrameHeader(m_header);
    CXMLLogMessage message(text);
    message.AddParameter(u"Expected", expected);
    message.AddParameter(u"Received", received);
    if (bFault) {
        message.AddParameter(u"OK so far", m_iBytesReceived.load());
    } else {
        message.AddParameter(u"Remain", remain);
    }
    message.AddParameter(u"Command", static_cast<int32_t>(header.Command));
    message.AddParameter(u"Index", static_cast<int32_t>(header.Index));
    message.AddParameter(u"Size", static_cast<int32_t>(header.Size));
    message.AddParameter(u"Address", static_cast<int32_t>(header.Address));
    if (!bHeader)
        message.AddParameter(u"Data (Hex)", BytesToHexString(m_data, static_cast<size_t>(dataBytes), 1));
    message.Log(logger.Get(), level);
}

void CWSControlWebExtension::Recover(int cause, bool bLog) {
    TRACE_FRAME("WSCWE::Recover");
    const SRecoveryTexts& texts = kRecoveryTexts[cause - 1];
    if (bLog) LogXMLTextIfLevel(GetLogger().Get(), texts.DeletingLevel, texts.Deleting);
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->Clear();
    while (m_bKeepRunning.load()) {
        // The wait comes first, so even the first attempt is 500 ms after the fault, and a failed
        // query is paced the same way.
        if (WaitForStop(kFaultRetryDelayMs)) return;
        // Fetched anew on each pass, so a connection set while the loop is waiting is picked up.
        CStickyPtr<IWireConnection> wire = GetWireConnection();
        if (!wire || wire->Reconnect() != IWireConnection::kReconnected) continue;
        // Counts successful reconnects, not recoveries: if the query fails twice and then
        // succeeds, one recovery adds 3.
        ++m_iRecons;
        LogXMLTextIfLevel(GetLogger().Get(), kLogLevelDetail, texts.Reconnected);
        // Reset before the query, so that the query is the first message counted on the new
        // connection.
        ResetCounters();
        if (SendToWire(wcQuery, kWireIndexInitialQuery, 0, 0, nullptr)) return;
        LogXMLTextIfLevel(GetLogger().Get(), kLogLevelNormal, texts.QueryFailed);
    }
}

void CWSControlWebExtension::ProcessWireMessage(const SWireFrameHeader& header, const uint8_t* data) {
    TRACE_FRAME("WSCWE::PWM");
    if (CStickyPtr<CWSDevicesMap> map = GetDevicesMap()) map->ProcessWireMessage(header, data);
    // The map sees pings too. The answer returns the ping's index, address and data unchanged, and
    // goes through the send lock like any other frame.
    if (header.Command == wcPing) SendToWire(wcPingAnswer, header.Index, header.Address, header.Size, data);
}
