#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reads an HTTP/1.1 body sent with "Transfer-Encoding: chunked" as it arrives, in pieces split
// anywhere. The bytes on the wire:
//
//   chunk       = HEXSIZE [ ";" extension ] CRLF  DATA (HEXSIZE bytes)  CRLF
//   last-chunk  = "0"... [ ";" extension ] CRLF
//   trailer     = *( field-line CRLF )  CRLF
//
// Extensions and trailer fields are read and dropped. Every length is untrusted: a size line longer
// than kMaxSizeLineBytes, a size of more than 16 hexadecimal digits, a body that would grow past the
// limit given at construction, or a trailer section of more than kMaxTrailerBytes is refused before
// anything of it is kept. One thread.
class CChunkedBodyDecoder {
  public:
    static constexpr size_t kMaxSizeLineBytes = 1024;      // a chunk's size line with its extensions
    static constexpr size_t kMaxTrailerBytes = 16 * 1024;  // the trailer fields after the last chunk

    // `qwMaxBodyBytes`: the most body bytes taken; one more fails with "Reply too large".
    explicit CChunkedBodyDecoder(uint64_t qwMaxBodyBytes) : m_qwMaxBodyBytes(qwMaxBodyBytes) {}

    // Reads the next `length` bytes and appends the body bytes among them to `body`. Returns the count
    // of bytes used: all of them, or fewer once the body is whole (the rest follows the reply). Returns
    // kFailed on malformed input or a limit passed (GetError tells which); the decoder stays failed.
    static constexpr size_t kFailed = SIZE_MAX;
    size_t Read(const char* pData, size_t length, std::string& body);

    // True once the last chunk and the trailer section are read.
    bool IsDone() const { return m_eState == EState::kDone; }
    bool HasFailed() const { return m_eState == EState::kFailed; }
    // The body bytes decoded so far.
    uint64_t GetBodyBytes() const { return m_qwBodyBytes; }
    // Why Read failed ("Bad chunk size", "Chunk size line too long", "Bad chunk end", "Bad trailer",
    // "Trailer too long", "Reply too large"); empty otherwise.
    const std::string& GetError() const { return m_strError; }

  private:
    enum class EState {
        kSize,
        kSizeExtension,
        kSizeLineEnd,
        kData,
        kDataCR,
        kDataLF,
        kTrailer,
        kDone,
        kFailed
    };

    size_t Fail(const char* szError);

    const uint64_t m_qwMaxBodyBytes;
    EState m_eState = EState::kSize;
    uint64_t m_qwChunkLeft = 0;  // while in kSize: the size read so far; in kData: the bytes still due
    int m_iSizeDigits = 0;
    size_t m_lineBytes = 0;           // bytes of the size line or of the trailer read so far
    bool m_bTrailerLineEmpty = true;  // no byte yet on the trailer line being read
    bool m_bTrailerCR = false;        // the trailer line's CR came; its LF is due
    uint64_t m_qwBodyBytes = 0;
    std::string m_strError;
};
