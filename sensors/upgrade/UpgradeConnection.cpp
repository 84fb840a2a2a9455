/*
 * Carries one request and its reply over a socket, directly or through a TLS session working on
 * memory buffers. With TLS, SendAll gives the session the data and flushes the records it
 * produced; Receive then alternates between letting the session read, flushing its answers and
 * fetching more raw bytes from the socket. The carrier's two buffers and its two end flags are the
 * state shared between session and connection. StartTls creates both objects, and the presence of
 * m_pSession selects the path in SendAll and Receive.
 */
#include "sensors/upgrade/UpgradeConnection.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "network/ConnectionInterfaces.h"
#include "platform/Clock.h"
#include "platform/ErrorCodes.h"
#include "platform/Poller.h"
#include "security/StdSecureSession.h"

// The carrier under the upgrade's TLS session: bytes from the socket wait in `input` for the session
// to read them; the records the session sends collect in `output` until the connection writes them to
// the socket. A send is complete at once (the connection empties `output` right after each session
// call). A session that gives up (a fatal alert) disconnects or reconnects its carrier: that marks the
// carrier broken. Used by the connection's one thread.
class CUpgradeTlsCarrier : public IInternetConnection {
  public:
    void Disconnect() override { bBroken = true; }
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    // The handler is told before Send returns, because a copy in `output` already counts as sent.
    // A broken carrier takes nothing and returns 0.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (bBroken || iLength <= 0 || pData == nullptr) return 0;
        output.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, kTransportSent);
        return iLength;
    }
    // Hands over at most what is waiting and removes it; a negative length counts as 0, and so
    // does an empty queue.
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        const size_t n = std::min(input.size(), static_cast<size_t>(std::max(iLength, 0)));
        std::copy_n(input.begin(), n, static_cast<char*>(pBuffer));
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return bBroken ? csDisconnected : csConnected; }
    int32_t Reconnect() override {
        bBroken = true;
        return rrNotPossible;
    }
    int32_t GetReadQueueState() override {
        // Waiting bytes are reported ahead of the closed state, so records that came before the
        // peer's end can still be read.
        if (!input.empty()) return rqsDataWaiting;
        return bEnded || bBroken ? rqsClosed : rqsEmpty;
    }
    int32_t GetAvailableReadQueueLength() override { return static_cast<int32_t>(input.size()); }
    int32_t GetAvailableWriteQueueLength() override { return bBroken ? 0 : kQueueRoom; }
    int32_t GetMaximalWriteQueueLength() override { return kQueueRoom; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return ""; }
    uint32_t GetLocalPort() override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    // The socket is connected before the carrier exists, so there is nothing to open here.
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return false; }
    bool HasElapsed(int64_t) override { return false; }

    static constexpr int32_t kQueueRoom = 1 << 20;
    // A deque, since bytes leave at the front while new blocks join at the back.
    std::deque<char> input;
    std::string output;
    bool bEnded = false;   // the socket's peer closed its side
    bool bBroken = false;  // the session gave up on the conversation
};

namespace {

constexpr size_t kRawBlockSize = 16 * 1024;

}  // namespace

CUpgradeConnection::CUpgradeConnection(platform::SocketHandle socket, int64_t llTimeoutUs)
    : m_socket(socket), m_llTimeoutUs(llTimeoutUs) {}

CUpgradeConnection::~CUpgradeConnection() = default;

void CUpgradeConnection::StartTls(std::vector<uint8_t> certificate) {
    m_pCarrier = MakeSticky<CUpgradeTlsCarrier>();
    m_pSession = MakeSticky<CStdSecureSession>();
    m_pSession->SetConnection(m_pCarrier.Get());
    m_pSession->SetPinnedServerCertificate(std::move(certificate));
}

// The time-out starts afresh with each call, so it bounds one wait and not the whole transfer.
// Inside a call the deadline is fixed, and polls that return early do not extend it.
bool CUpgradeConnection::WaitReady(short events) const {
    const int64_t llDeadlineUs = platform::MonotonicMicroseconds() + m_llTimeoutUs;
    for (;;) {
        const int64_t llLeftUs = llDeadlineUs - platform::MonotonicMicroseconds();
        if (llLeftUs <= 0) return false;
        platform::PollEntry entry{m_socket, events, 0};
        int iError = 0;
        // Rounded up to whole milliseconds: 1 microsecond left becomes 1 ms, where plain division
        // would give 0 and make the loop spin until the deadline.
        const int iReady = platform::PollSockets(&entry, 1, static_cast<int>((llLeftUs + 999) / 1000), &iError);
        if (iReady < 0) return false;
        if (iReady > 0) return true;  // errors and hang-ups show in the next call's result
    }
}

bool CUpgradeConnection::WriteRaw(const char* pData, size_t length, std::string& strError) {
    size_t sent = 0;
    while (sent < length) {
        if (!WaitReady(platform::kPollWriteNormal)) {
            strError = "Send timed out";
            return false;
        }
        // May take only part of the data; the loop then waits again and goes on from `sent`.
        // Would-block and interrupted results leave `sent` alone and are retried the same way.
        const platform::IoResult io = platform::Send(m_socket, pData + sent, length - sent);
        if (io.bytes < 0 && io.error != platform::kErrorWouldBlock && io.error != platform::kErrorInterrupted) {
            strError = "Send failed";
            return false;
        }
        if (io.bytes > 0) sent += static_cast<size_t>(io.bytes);
    }
    return true;
}

bool CUpgradeConnection::FlushSession(std::string& strError) {
    if (m_pCarrier->output.empty()) return true;
    std::string pending;
    // The swap empties the carrier before the write, so the same records cannot be sent twice. If
    // the write fails they are gone, and the stream cannot be continued.
    pending.swap(m_pCarrier->output);
    return WriteRaw(pending.data(), pending.size(), strError);
}

std::string CUpgradeConnection::DescribeSessionFailure() const {
    const int32_t iSent = m_pSession->GetLastAlertSent();
    const int32_t iReceived = m_pSession->GetLastAlertReceived();
    // The certificate alert is tested first to give it its own text. An alert sent here comes
    // before one received, and the last text serves when neither was recorded.
    if ((iSent & 0xFF) == CStdSecureSession::adBadCertificate)
        return "TLS: the site's certificate is not the pinned one";
    if (iSent != 0) return "TLS: alert " + std::to_string(iSent & 0xFF) + " sent";
    if (iReceived != 0) return "TLS: alert " + std::to_string(iReceived & 0xFF) + " received";
    return "TLS: the conversation ended before the handshake";
}

bool CUpgradeConnection::SendAll(const std::string& data, std::string& strError) {
    if (!m_pSession) return WriteRaw(data.data(), data.size(), strError);
    // The session must accept all of the data in one call; a smaller count is treated as a
    // failure, not as a partial send.
    if (data.size() > static_cast<size_t>(CStdSecureSession::kMaxPendingOutput) ||
        m_pSession->Send(data.data(), static_cast<int32_t>(data.size()), nullptr) != static_cast<int32_t>(data.size())) {
        strError = DescribeSessionFailure();
        return false;
    }
    // True means the records made so far were written. Data still held for the handshake goes out
    // during later Receive calls, so the caller has to go on to Receive.
    return FlushSession(strError);
}

int32_t CUpgradeConnection::Receive(char* pBuffer, size_t size, std::string& strError) {
    const int32_t iWanted = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
    if (!m_pSession) {
        for (;;) {
            if (!WaitReady(platform::kPollReadNormal)) {
                strError = "Receive timed out";
                return -1;
            }
            const platform::IoResult io = platform::Receive(m_socket, pBuffer, static_cast<size_t>(iWanted));
            // A count of 0 is the peer's orderly end and is passed on as the end of the stream.
            if (io.bytes >= 0) return static_cast<int32_t>(io.bytes);
            if (io.error == platform::kErrorWouldBlock || io.error == platform::kErrorInterrupted) continue;
            strError = "Receive failed";
            return -1;
        }
    }
    for (;;) {
        // The session reads the records waiting in its carrier; what it answers (handshake messages,
        // the held request once the handshake is done, alerts) goes to the socket before any wait.
        const int32_t iRead = m_pSession->Receive(pBuffer, iWanted);
        // Flushed before the result is examined, so that an alert still reaches the peer when this
        // pass ends in a failure.
        if (!FlushSession(strError)) return -1;
        if (iRead > 0) return iRead;
        const bool bEstablished = m_pSession->GetHandshakeState() == CStdSecureSession::hsEstablished;
        // The end of the socket counts as a failure only before the handshake is complete;
        // afterwards it is the end of the stream, handled below.
        if (m_pCarrier->bBroken || m_pSession->GetHandshakeState() == CStdSecureSession::hsFailed ||
            (m_pCarrier->bEnded && !bEstablished)) {
            strError = DescribeSessionFailure();
            return -1;
        }
        if (m_pCarrier->bEnded || m_pSession->GetReadState() == CStdSecureSession::rsStopped) return 0;
        // Reached only when the session could deliver nothing from the bytes it had. Waiting any
        // earlier could time out on a quiet socket while a complete record sat in the carrier.
        if (!WaitReady(platform::kPollReadNormal)) {
            strError = "Receive timed out";
            return -1;
        }
        char raw[kRawBlockSize];
        const platform::IoResult io = platform::Receive(m_socket, raw, sizeof(raw));
        if (io.bytes < 0) {
            if (io.error == platform::kErrorWouldBlock || io.error == platform::kErrorInterrupted) continue;
            strError = "Receive failed";
            return -1;
        }
        if (io.bytes == 0) {
            // The loop runs once more instead of returning, so the session sees the closed queue
            // and can hand over what it still holds before 0 or a failure is reported.
            m_pCarrier->bEnded = true;
        } else {
            m_pCarrier->input.insert(m_pCarrier->input.end(), raw, raw + io.bytes);
        }
    }
}
