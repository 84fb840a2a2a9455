#pragma once
#include <cstdint>
#include <string>

// Follows the bytes of one HTTP reply that this server writes, to tell when the reply is complete: a
// conversation whose request asked for the connection to close (HTTP/1.0, "Connection: close") is
// closed right after its reply. Interim replies (1xx) are skipped; the final reply ends with its
// header when it has no body (a HEAD request, 204, 304), else after the Content-Length bytes. A reply
// framed otherwise (chunked, or delimited by the close itself) is never complete here.
// Not thread-safe: the owner serialises Start and Feed.
class CHTTPReplyTracker {
public:
    // Header bytes kept before the tracker gives up (a header this long is none of this server's).
    static constexpr size_t kMaxHeaderLength = 16384;

    // Begins a new reply; `bHeadRequest`: the request was a HEAD (the reply carries no body).
    void Start(bool bHeadRequest);
    // Takes the next `iLength` bytes written on the conversation. True once the reply is complete
    // (and on every later call); bytes after the end are ignored.
    bool Feed(const void* pData, int32_t iLength);
    // Takes the next `llLength` bytes without their content (a file range written straight from the
    // file): they are body bytes; where a header is still expected the reply is no longer followed.
    // True once the reply is complete.
    bool FeedLength(int64_t llLength);
    bool IsComplete() const { return m_eState == stComplete; }

private:
    enum EState : int32_t { stIdle, stHeader, stBody, stComplete, stUntracked };

    // Decides from the complete header (without its blank line) what follows it.
    void HandleHeader();

    EState m_eState = stIdle;
    bool m_bHeadRequest = false;
    std::string m_strHeader;
    int64_t m_llBodyLeft = 0;
};
