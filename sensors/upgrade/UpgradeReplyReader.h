#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sensors/upgrade/ChunkedBodyDecoder.h"

// Reads the reply to one upgrade GET as it arrives, in pieces split anywhere: the header (at most
// kMaxHeaderBytes, "HTTP/1.x NNN ..." and its fields), then a body delimited by its Content-Length,
// sent chunked ("Transfer-Encoding: chunked", which outweighs a Content-Length), or running to the end
// of the connection. A reply other than 200 is refused at its header; so is a body that is announced
// or turns out to be larger than the limit given at construction, whichever way it is delimited.
// Bytes after a whole body are not part of it. One thread.
class CUpgradeReplyReader {
  public:
    static constexpr size_t kMaxHeaderBytes = 16 * 1024;  // a longer header is refused

    enum class EResult { kMore, kComplete, kFailed };

    // `qwMaxBodyBytes`: the most body bytes taken.
    explicit CUpgradeReplyReader(uint64_t qwMaxBodyBytes) : m_qwMaxBodyBytes(qwMaxBodyBytes) {}

    // Reads the next `length` bytes of the reply and appends the body bytes among them to `body`.
    // kComplete once the body is whole, kFailed on a refused or malformed reply (GetError tells why;
    // the reader stays failed), else kMore.
    EResult Read(const char* pData, size_t length, std::string& body);
    // The connection ended: kComplete for a whole body (or one that runs to the end of the connection),
    // else kFailed ("Bad reply header" before the header ended, "Reply cut short" within the body).
    EResult ReadEnd();

    bool HasHeader() const { return m_bHeaderDone; }
    // The reply's status code; 0 before its status line was read.
    int32_t GetStatus() const { return m_iStatus; }
    // The body's announced length; -1 when the reply gives none (chunked, or to the end).
    int64_t GetContentLength() const { return m_llContentLength; }
    // The body bytes read so far.
    uint64_t GetBodyBytes() const;
    // Why the reply was refused ("Bad reply header", "Bad status line", "Reply status N", "Transfer-Encoding
    // X is not supported", "Bad Content-Length", "Reply too large", "Reply cut short", or the chunked
    // decoder's reason); empty otherwise.
    const std::string& GetError() const { return m_strError; }

  private:
    EResult Fail(std::string strError);
    // Reads the status line and the fields of the whole header in m_strHeader (its last CRLF kept).
    EResult TakeHeader();
    EResult ReadBody(const char* pData, size_t length, std::string& body);

    const uint64_t m_qwMaxBodyBytes;
    std::string m_strHeader;
    bool m_bHeaderDone = false;
    bool m_bFailed = false;
    bool m_bComplete = false;
    int32_t m_iStatus = 0;
    int64_t m_llContentLength = -1;
    uint64_t m_qwBodyBytes = 0;  // with a Content-Length or to the end of the connection
    std::optional<CChunkedBodyDecoder> m_chunked;
    std::string m_strError;
};
