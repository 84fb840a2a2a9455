#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The upgrade's HTTP client: one GET over HTTP/1.1 on a fresh connection ("Connection: close"), with a
// time-out on every wait, a per-block progress callback, a cancel flag and a cap on the body size. The
// host is an IPv4 address, "localhost" or a name the program's own resolver finds (hosts file, DNS,
// NetBIOS; its answers arrive on the program's polling thread). An "https://" address goes through the
// program's own TLS 1.0 / SSL 3.0 client, which takes the site only when its certificate is the pinned
// one (SetPinnedCertificate); without a pin an "https://" address is refused. A body is delimited by
// its Content-Length, by its chunks ("Transfer-Encoding: chunked") or by the end of the connection
// (CUpgradeReplyReader), within the same cap on its size. Blocking: the upgrade runs it on its own
// thread. One request at a time per object.

struct SHttpGetResult {
    // The step a failed request ended in.
    enum EStage : int32_t { kNone = 0, kAddress, kNameResolution, kConnection, kReply };
    int32_t iStatus = 0;   // the reply's status code; 0 when no reply was read
    std::string strBody;   // the whole body (only for a 200 reply read to its end)
    std::string strError;  // why the request failed (empty on success)
    std::string strHost;   // the host of the address, once it was split
    uint16_t wPort = 0;
    int32_t iFailedStage = kNone;  // EStage; kNone on success

    // "the name HOST could not be resolved", "the connection to HOST:PORT failed (...)" or "the reply
    // of HOST:PORT failed (...)", for the operator; empty on success.
    std::string DescribeFailure() const;
};

class CUpgradeHttpClient {
  public:
    static constexpr int32_t kDefaultTimeoutMs = 10'000;            // every connect/send/receive wait
    static constexpr uint64_t kDefaultMaxBodyBytes = 256ull << 20;  // an installer above 256 MiB is refused

    // Told the bytes of the body read so far and the Content-Length (-1 when the reply has none).
    // Returns false to stop the download (the result is then a failure "Cancelled").
    using ProgressCallback = std::function<bool(uint64_t qwReceived, int64_t llTotal)>;

    void SetTimeoutMs(int32_t iTimeoutMs) { m_iTimeoutMs = iTimeoutMs; }
    void SetMaxBodyBytes(uint64_t qwMaxBytes) { m_qwMaxBodyBytes = qwMaxBytes; }
    // The DER certificate an "https://" site must present, byte for byte (empty: such sites are refused).
    void SetPinnedCertificate(std::vector<uint8_t> certificate) { m_pinnedCertificate = std::move(certificate); }

    // Given each part of the body as it arrives, in order; returns false to stop the download (the
    // result is then a failure "Write failed").
    using BodySink = std::function<bool(const char* pData, size_t length)>;

    // GETs `strUrl` ("http://host[:port]/path" or "https://..."; at most 2083 characters). True for a 200 reply read
    // whole; false otherwise, with the status (0 when none) and the reason in `result`.
    bool Get(const std::string& strUrl, SHttpGetResult& result, const ProgressCallback& progress = nullptr);
    // The same, but the body goes to `sink` as it arrives and is not kept in `result` (so a large body
    // never sits in memory). A false result may come after part of the body went to the sink.
    bool GetToSink(const std::string& strUrl, SHttpGetResult& result, const BodySink& sink,
                   const ProgressCallback& progress = nullptr);

    // Splits an "http://" or "https://" URL (default port 80 or 443; `pbSecure`, when given, tells which).
    // False for another scheme, an empty or over-long URL, a bad port, or a host or path holding a blank
    // or a control character.
    static bool SplitUrl(const std::string& strUrl, std::string& strHost, uint16_t& wPort,
                         std::string& strPath, bool* pbSecure = nullptr);

  private:
    bool Fetch(const std::string& strUrl, SHttpGetResult& result, const BodySink* pSink,
               const ProgressCallback& progress);

    int32_t m_iTimeoutMs = kDefaultTimeoutMs;
    uint64_t m_qwMaxBodyBytes = kDefaultMaxBodyBytes;
    std::vector<uint8_t> m_pinnedCertificate;
};
