/*
 * Performs one HTTP GET per call, from the URL to the finished body. Fetch splits the URL,
 * resolves the host, connects a non-blocking socket, sends the request through CUpgradeConnection
 * and feeds what arrives to CUpgradeReplyReader until that reports the reply complete or failed.
 * Get and GetToSink differ only in whether the body collects in the result or goes to a sink block
 * by block. The failed stage is set ahead of each step, so an early return leaves behind which
 * step it was, and DescribeFailure turns that into text.
 */
#include "sensors/upgrade/UpgradeHttpClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Sticky.h"
#include "network/AddressResolution.h"
#include "network/HostResolverRegistry.h"
#include "network/SocketConnectionsProvider.h"
#include "platform/Clock.h"
#include "platform/ErrorCodes.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "sensors/upgrade/UpgradeConnection.h"
#include "sensors/upgrade/UpgradeReplyReader.h"

namespace {

constexpr size_t kMaxUrlLength = 2083;
constexpr size_t kReadBlockSize = 4096;
// The resolver queries a name again at most every 3 s; a wait a little longer sees each round's answer.
constexpr int64_t kRequeryWaitUs = 3'100'000;

// Refuses spaces, control characters and everything from 0x7F up. Host and path are copied
// unescaped into the request, where a space or a line break would change its structure.
bool IsUrlByteAllowed(char ch) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    return byte > 0x20 && byte < 0x7F;
}

// Told the answer of the resolver; the upgrade thread waits for it.
class CResolutionWaiter : public IAddressResolutionHandler {
  public:
    void HandleAddressResolution(const char*, uint32_t dwAddress) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dwAddress = dwAddress;
            m_bDone = true;
        }
        // Notified after the lock is released, so the woken thread does not have to wait for the
        // mutex at once.
        m_done.notify_all();
    }
    // The address once told (within `llWaitUs`), else kIpv4None.
    uint32_t Wait(int64_t llWaitUs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers an answer that came before the wait began, as well as wake-ups
        // without an answer.
        m_done.wait_for(lock, std::chrono::microseconds(llWaitUs), [this] { return m_bDone; });
        return m_bDone ? m_dwAddress : platform::kIpv4None;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_bDone = false;
    uint32_t m_dwAddress = platform::kIpv4None;
};

// The address of `strHost` (network byte order), or kIpv4None: a dotted address, "localhost", else the
// program's own resolver (its hosts file, then DNS for a dotted name or NetBIOS for a single label,
// the resolver the client conversations use), asked again every few seconds until `llDeadlineUs`.
uint32_t ResolveHost(const std::string& strHost, int64_t llDeadlineUs) {
    // This name and dotted addresses are settled without creating a resolver, so they also work
    // when none can be made.
    if (strHost == "localhost") return platform::Ipv4LoopbackAddress();
    uint32_t dwAddress = platform::kIpv4None;
    if (platform::ParseDottedQuad(strHost.c_str(), &dwAddress)) return dwAddress;
    CStickyPtr<IHostAddressResolver> resolver = GetHostResolverFactory()->CreateResolver(
        kResolverForStreams, GetSocketConnectionsProvider(), "", u"");
    if (!resolver) return platform::kIpv4None;
    CStickyPtr<CResolutionWaiter> waiter = MakeSticky<CResolutionWaiter>();
    while (platform::MonotonicMicroseconds() < llDeadlineUs) {
        std::string strAddress;
        // True means the answer is already in strAddress; otherwise it comes through the waiter.
        if (resolver->Resolve(strHost.c_str(), 0, &strAddress, waiter.Get())) {
            if (platform::ParseDottedQuad(strAddress.c_str(), &dwAddress)) break;
            // Set again so that a failed parse returns kIpv4None, whatever it left in the
            // variable.
            dwAddress = platform::kIpv4None;
            break;
        }
        const int64_t llLeftUs = llDeadlineUs - platform::MonotonicMicroseconds();
        // The smaller value keeps the last round inside the deadline: with 1 s left it waits 1 s,
        // not 3.1 s.
        dwAddress = waiter->Wait(std::min<int64_t>(llLeftUs, kRequeryWaitUs));
        if (dwAddress != platform::kIpv4None) break;
    }
    // Every way out of the loop passes here, while the waiter handed to Resolve still exists.
    resolver->Disconnect();
    return dwAddress;
}

// Waits until `socket` is ready for `events` or the deadline passes. False on time-out or error.
bool WaitReady(platform::SocketHandle socket, short events, int64_t llDeadlineUs) {
    for (;;) {
        const int64_t llLeftUs = llDeadlineUs - platform::MonotonicMicroseconds();
        if (llLeftUs <= 0) return false;
        platform::PollEntry entry{socket, events, 0};
        int iError = 0;
        const int iReady =
            platform::PollSockets(&entry, 1, static_cast<int>((llLeftUs + 999) / 1000), &iError);
        if (iReady < 0) return false;
        if (iReady > 0) return true;  // errors and hang-ups show in the next call's result
    }
}

}  // namespace

bool CUpgradeHttpClient::SplitUrl(const std::string& strUrl, std::string& strHost, uint16_t& wPort,
                                  std::string& strPath, bool* pbSecure) {
    constexpr std::string_view kPlain = "http://";
    constexpr std::string_view kSecure = "https://";
    if (strUrl.empty() || strUrl.size() > kMaxUrlLength) return false;
    // The scheme is matched exactly, in lower case only.
    const bool bSecure = strUrl.compare(0, kSecure.size(), kSecure) == 0;
    if (!bSecure && strUrl.compare(0, kPlain.size(), kPlain) != 0) return false;
    for (const char ch : strUrl) {
        if (!IsUrlByteAllowed(ch)) return false;
    }
    if (pbSecure != nullptr) *pbSecure = bSecure;
    const size_t hostBegin = bSecure ? kSecure.size() : kPlain.size();
    const size_t slash = strUrl.find('/', hostBegin);
    const std::string strAuthority =
        strUrl.substr(hostBegin, slash == std::string::npos ? std::string::npos : slash - hostBegin);
    // A URL that ends after the host asks for "/", since the request line needs a path. Otherwise
    // everything from the first slash on is kept, a query included.
    strPath = slash == std::string::npos ? "/" : strUrl.substr(slash);
    const size_t colon = strAuthority.find(':');
    strHost = strAuthority.substr(0, colon);
    wPort = bSecure ? 443 : 80;
    if (colon != std::string::npos) {
        const std::string strPort = strAuthority.substr(colon + 1);
        // Five digits reach at most 99999, so the sum below cannot overflow; the range test after
        // the loop then removes 0 and values above 65535.
        if (strPort.empty() || strPort.size() > 5) return false;
        uint32_t dwPort = 0;
        for (const char ch : strPort) {
            if (ch < '0' || ch > '9') return false;
            dwPort = dwPort * 10 + static_cast<uint32_t>(ch - '0');
        }
        if (dwPort == 0 || dwPort > 65535) return false;
        wPort = static_cast<uint16_t>(dwPort);
    }
    // An "@" would mean user data before the host, which is not supported. In "user:word@host" the
    // part after the colon already fails as a port.
    return !strHost.empty() && strHost.find('@') == std::string::npos;
}

bool CUpgradeHttpClient::Get(const std::string& strUrl, SHttpGetResult& result,
                             const ProgressCallback& progress) {
    // Without a sink the whole body is held in memory, bounded by m_qwMaxBodyBytes.
    return Fetch(strUrl, result, nullptr, progress);
}

std::string SHttpGetResult::DescribeFailure() const {
    // Host and port are set only once the URL has been accepted, so the text for kAddress does
    // without them.
    const std::string endpoint = strHost + ":" + std::to_string(wPort);
    switch (iFailedStage) {
        case kAddress:
            return "the address could not be read (" + strError + ")";
        case kNameResolution:
            return "the name " + strHost + " could not be resolved";
        case kConnection:
            return "the connection to " + endpoint + " failed (" + strError + ")";
        case kReply:
            return "the reply of " + endpoint + " failed (" + strError + ")";
        default:
            return "";
    }
}

bool CUpgradeHttpClient::GetToSink(const std::string& strUrl, SHttpGetResult& result, const BodySink& sink,
                                   const ProgressCallback& progress) {
    // The pointer to the sink is used only during this call.
    return Fetch(strUrl, result, &sink, progress);
}

bool CUpgradeHttpClient::Fetch(const std::string& strUrl, SHttpGetResult& result, const BodySink* pSink,
                               const ProgressCallback& progress) {
    // Cleared first, so a result object used again carries nothing over from an earlier request.
    result = SHttpGetResult();
    std::string strHost;
    uint16_t wPort = 0;
    std::string strPath;
    result.iFailedStage = SHttpGetResult::kAddress;
    bool bSecure = false;
    if (!SplitUrl(strUrl, strHost, wPort, strPath, &bSecure)) {
        result.strError = "Bad address";
        return false;
    }
    if (bSecure && m_pinnedCertificate.empty()) {
        result.strError = "No pinned certificate for an https:// site";
        return false;
    }
    result.strHost = strHost;
    result.wPort = wPort;
    result.iFailedStage = SHttpGetResult::kNameResolution;
    platform::Ipv4Endpoint remote;
    // Resolution, connecting and each later socket wait get the full time-out separately, so a
    // request may take longer than m_iTimeoutMs in all. The widening to 64 bits comes before the
    // multiplication to avoid overflow.
    remote.address = ResolveHost(strHost, platform::MonotonicMicroseconds() + int64_t{m_iTimeoutMs} * 1000);
    remote.port = wPort;
    if (remote.address == platform::kIpv4None) {
        result.strError = "Unknown host";
        return false;
    }
    result.iFailedStage = SHttpGetResult::kConnection;
    platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream));
    if (!socket.IsValid()) {
        result.strError = "No socket";
        return false;
    }
    const int64_t llTimeoutUs = static_cast<int64_t>(m_iTimeoutMs) * 1000;
    int iError = platform::Connect(socket.Get(), remote);
    // A non-blocking connect normally finishes later. The socket turns writable on success and on
    // failure alike, so the pending error read into iError decides, and the test below handles it
    // together with an immediate failure.
    if (iError == platform::kErrorIoPending) {
        if (!WaitReady(socket.Get(), platform::kPollWriteNormal,
                       platform::MonotonicMicroseconds() + llTimeoutUs) ||
            platform::GetPendingError(socket.Get(), &iError) != 0) {
            result.strError = "Connection timed out";
            return false;
        }
    }
    if (iError != 0) {
        result.strError = "Connection failed: " + platform::ErrorText(iError);
        return false;
    }
    result.iFailedStage = SHttpGetResult::kReply;

    // Only borrows the socket, so it must not outlive it; being declared later, it is destroyed
    // first.
    CUpgradeConnection connection(socket.Get(), llTimeoutUs);
    if (bSecure) connection.StartTls(m_pinnedCertificate);
    const std::string strRequest = "GET " + strPath + " HTTP/1.1\r\nHost: " + strHost +
                                   (wPort != (bSecure ? 443 : 80) ? ":" + std::to_string(wPort) : std::string()) +
                                   "\r\nUser-Agent: QVX-Upgrade\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!connection.SendAll(strRequest, result.strError)) return false;

    CUpgradeReplyReader reader(m_qwMaxBodyBytes);
    std::string strBody;  // the body read so far, or with a sink the part not yet handed over
    char buffer[kReadBlockSize];
    for (;;) {
        const int32_t iRead = connection.Receive(buffer, sizeof(buffer), result.strError);
        if (iRead < 0) return false;
        // The end of the stream goes to the reader as well, which decides whether the reply was
        // whole or cut short.
        const CUpgradeReplyReader::EResult eRead =
            iRead == 0 ? reader.ReadEnd() : reader.Read(buffer, static_cast<size_t>(iRead), strBody);
        // Copied before the failure test, so the status known so far is in the result even when
        // the reply is refused.
        result.iStatus = reader.GetStatus();
        if (eRead == CUpgradeReplyReader::EResult::kFailed) {
            result.strError = reader.GetError();
            return false;
        }
        if (!reader.HasHeader()) continue;
        if (pSink != nullptr && !strBody.empty()) {
            // Blocks reach the sink in stream order, and a false return ends the download. Bytes
            // already handed over are not taken back, so the sink's owner deals with the partial
            // output.
            if (!(*pSink)(strBody.data(), strBody.size())) {
                result.strError = "Write failed";
                return false;
            }
            // Emptied after each hand-over, so the sink gets no byte twice and memory use does not
            // grow with the download.
            strBody.clear();
        }
        // Called after the sink and before the completion test, so the count covers bytes already
        // handed over and the last call sees the final count. A false return there still cancels a
        // reply that is complete.
        if (progress && !progress(reader.GetBodyBytes(), reader.GetContentLength())) {
            result.strError = "Cancelled";
            return false;
        }
        if (eRead == CUpgradeReplyReader::EResult::kComplete) break;
    }
    // Moved only on success, so a failed request leaves the result's body empty. With a sink
    // nothing remains to move.
    result.strBody = std::move(strBody);
    // Set nowhere else in Fetch; any earlier return keeps the stage it stopped in.
    result.iFailedStage = SHttpGetResult::kNone;
    return true;
}
