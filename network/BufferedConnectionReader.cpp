#include "network/BufferedConnectionReader.h"

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"

namespace {

// The offset of the first `pText` (`iTextLength` bytes; an empty text is found at 0) in the
// `iLength` bytes at `pData`, or −1. A text of two bytes or more is looked for sixteen places at a
// time: a place is a candidate when its byte is the text's first and the byte `iTextLength` − 1
// further on is the text's last (the '<' and '>' of an end tag seldom stand that far apart elsewhere
// in XML), and only candidates are compared whole. The library's general search prepares a table on
// every call, which costs more than the search itself over the few hundred bytes of a status
// document.
int32_t FindText(const uint8_t* pData, int32_t iLength, const uint8_t* pText, int32_t iTextLength) {
    if (iTextLength <= 0) return 0;
    if (iTextLength > iLength) return -1;
    if (iTextLength == 1) {
        const void* hit = std::memchr(pData, pText[0], static_cast<size_t>(iLength));
        return hit != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - pData) : -1;
    }
    using Lanes = uint8_t __attribute__((vector_size(16)));
    constexpr int32_t kLanes = 16;
    const uint8_t first = pText[0];
    const uint8_t last = pText[iTextLength - 1];
    const size_t middle = static_cast<size_t>(iTextLength - 2);  // the bytes between first and last
    const auto matchesAt = [&](int32_t at) {
        return std::memcmp(pData + at + 1, pText + 1, middle) == 0;
    };
    Lanes firsts, lasts;
    std::memset(&firsts, first, sizeof(firsts));
    std::memset(&lasts, last, sizeof(lasts));
    int32_t at = 0;
    // Both loads of a block lie inside the data: the second ends at at + iTextLength − 1 + kLanes.
    for (; at <= iLength - (iTextLength - 1) - kLanes; at += kLanes) {
        Lanes head, tail;
        std::memcpy(&head, pData + at, sizeof(head));
        std::memcpy(&tail, pData + at + iTextLength - 1, sizeof(tail));
        const auto candidates = (head == firsts) & (tail == lasts);
        uint64_t halves[2];
        std::memcpy(halves, &candidates, sizeof(halves));
        if ((halves[0] | halves[1]) == 0) continue;
        for (int32_t lane = 0; lane < kLanes; ++lane) {
            if (candidates[lane] != 0 && matchesAt(at + lane)) return at + lane;
        }
    }
    // The last places, fewer than a block's worth, one at a time.
    for (; at <= iLength - iTextLength; ++at) {
        if (pData[at] == first && pData[at + iTextLength - 1] == last && matchesAt(at)) return at;
    }
    return -1;
}

}  // namespace

// A scan hands the bytes in front of the text to one of these. Both operations hand out bytes from the
// read position and advance it; they return false to end the scan with `*piResult`.
class CBufferedConnectionReader::IScanSink {
public:
    // The text starts `iFront` bytes behind the read position.
    virtual int32_t Found(int32_t iFront) = 0;
    // The text is not among the buffered bytes; the first `iFront` of them cannot start it.
    virtual bool Partial(int32_t iFront, int32_t* piResult) = 0;

protected:
    ~IScanSink() = default;
};

// Gives the buffer back, on leaving the operation that holds it, when that operation left nothing
// buffered.
class CBufferedConnectionReader::CReleaseWhenIdle {
public:
    explicit CReleaseWhenIdle(CBufferedConnectionReader& reader) : m_reader(reader) {}
    ~CReleaseWhenIdle() { m_reader.ReleaseBufferIfIdle(); }
    CReleaseWhenIdle(const CReleaseWhenIdle&) = delete;
    CReleaseWhenIdle& operator=(const CReleaseWhenIdle&) = delete;

private:
    CBufferedConnectionReader& m_reader;
};

CBufferedConnectionReader::CBufferedConnectionReader(IConnection* pConnection, int32_t iBufferSize)
    : m_pConnection(pConnection), m_iBufferSize(std::max<int32_t>(iBufferSize, 0)) {}

void CBufferedConnectionReader::ReleaseBufferIfIdle() {
    if (!m_pBuffer || m_iDataEnd > m_iReadPosition) return;
    m_pBuffer.reset();
    m_iDataEnd = 0;
    m_iReadPosition = 0;
}

CBufferedConnectionReader::~CBufferedConnectionReader() {
    if (m_bDisconnectOnDestroy && m_pConnection) m_pConnection->Disconnect();
}

void CBufferedConnectionReader::Reset() { ResetToPosition(0); }

void CBufferedConnectionReader::ResetToPosition(uint64_t ullPosition) {
    m_iDataEnd = 0;
    m_iReadPosition = 0;
    m_bBuffering = true;
    m_ullByteCount = ullPosition;
    m_pBuffer.reset();
}

void CBufferedConnectionReader::Discard() {
    m_iDataEnd = 0;
    m_iReadPosition = 0;
    m_pBuffer.reset();
}

uint64_t CBufferedConnectionReader::GetBytesConsumed() const {
    return m_ullByteCount - static_cast<uint64_t>(m_iDataEnd - m_iReadPosition);
}

int32_t CBufferedConnectionReader::CopyFromBuffer(uint8_t** ppDestination, int32_t* piCount) {
    const int32_t n = std::min(*piCount, m_iDataEnd - m_iReadPosition);
    if (n <= 0) return 0;
    std::memcpy(*ppDestination, m_pBuffer.get() + m_iReadPosition, static_cast<size_t>(n));
    *ppDestination += n;
    *piCount -= n;
    m_iReadPosition += n;
    return n;
}

int32_t CBufferedConnectionReader::ReceiveDirect(uint8_t* pDestination, int32_t iLength,
                                                 bool bAvailableOnly) {
    const int32_t r = bAvailableOnly ? m_pConnection->ReceiveAvailable(pDestination, iLength)
                                     : m_pConnection->Receive(pDestination, iLength);
    // A connection that claims more than it was asked for is not believed.
    const int32_t n = std::clamp(r, 0, iLength);
    m_ullByteCount += static_cast<uint64_t>(n);
    return n;
}

int32_t CBufferedConnectionReader::RefillBuffer(int32_t iOffset) {
    TRACE_FRAME("BCR::RB");
    TRACE_VARIABLE("iOffset", &iOffset, tvtInt32);
    if (!m_pConnection || m_iBufferSize == 0 || iOffset < 0 || iOffset >= m_iBufferSize - 1) return 0;
    if (!m_pBuffer) {
        // Made for the receive; kept only when bytes came (an idle conversation holds none). One
        // byte more than the size, so that the NUL behind a full buffer never needs a check.
        m_pBuffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(m_iBufferSize) + 1);
        m_pBuffer[0] = 0;
    }
    // One receive into all the free room: what it returns is what was there.
    const int32_t r = ReceiveDirect(m_pBuffer.get() + iOffset, m_iBufferSize - 1 - iOffset, true);
    if (r == 0) {
        // Nothing came: the buffer is untouched, and given back when it holds nothing.
        if (iOffset == 0) ReleaseBufferIfIdle();
        return 0;
    }
    m_iDataEnd = iOffset + r;
    m_iReadPosition = 0;
    m_pBuffer[m_iDataEnd] = 0;
    return r;
}

int32_t CBufferedConnectionReader::Read(void* pDestination, int32_t iCount, bool bWaitAll) {
    TRACE_FRAME("BCR::Rd");
    int32_t iBytesToRead = iCount;
    int32_t iBytesRead = 0;
    TRACE_VARIABLE("iBytesToRead", &iBytesToRead, tvtInt32);
    TRACE_VARIABLE("iBytesRead", &iBytesRead, tvtInt32);
    if (iCount < 1 || !pDestination) return 0;
    CReleaseWhenIdle release(*this);

    uint8_t* out = static_cast<uint8_t*>(pDestination);
    int32_t remaining = iCount;
    iBytesRead = CopyFromBuffer(&out, &remaining);
    if (remaining == 0) return iBytesRead;

    if (remaining < m_iBufferSize && m_bBuffering) {
        do {
            if (RefillBuffer(0) == 0) break;
            iBytesRead += CopyFromBuffer(&out, &remaining);
        } while (bWaitAll && remaining > 0);
        return iBytesRead;
    }

    // A read larger than the buffer, or buffering off: straight from the connection.
    if (!m_pConnection) return iBytesRead;
    if (bWaitAll) {
        while (remaining > 0) {
            const int32_t r = ReceiveDirect(out, remaining, false);
            if (r < 1) break;
            out += r;
            remaining -= r;
            iBytesRead += r;
        }
        return iBytesRead;
    }
    iBytesRead += ReceiveDirect(out, remaining, true);
    return iBytesRead;
}

int32_t CBufferedConnectionReader::ReadWithoutAdvance(void* pDestination, int32_t iCount) {
    TRACE_FRAME("BCR::RWA");
    if (iCount < 1 || !pDestination) return 0;
    uint8_t* out = static_cast<uint8_t*>(pDestination);
    int32_t remaining = iCount;
    int32_t copied = CopyFromBuffer(&out, &remaining);
    if (copied == 0) {
        if (RefillBuffer(0) == 0) return 0;
        copied = CopyFromBuffer(&out, &remaining);
    }
    m_iReadPosition -= copied;
    return copied;
}

int32_t CBufferedConnectionReader::Skip(int32_t iCount, bool bWaitAll) {
    TRACE_FRAME("BCR::Sk");
    if (iCount < 1) return 0;
    CReleaseWhenIdle release(*this);
    int32_t skipped = 0;
    for (;;) {
        const int32_t n = std::min(m_iDataEnd - m_iReadPosition, iCount - skipped);
        m_iReadPosition += n;
        skipped += n;
        if (skipped == iCount || !bWaitAll) break;
        if (RefillBuffer(0) == 0) break;
    }
    return skipped;
}

bool CBufferedConnectionReader::ReadUntilChar(uint8_t c, bool bConsume, uint32_t* pdwRunningCount) {
    TRACE_FRAME("BCR::RUC");
    CReleaseWhenIdle release(*this);
    for (;;) {
        const int32_t avail = m_iDataEnd - m_iReadPosition;
        const uint8_t* start = avail > 0 ? m_pBuffer.get() + m_iReadPosition : nullptr;
        const void* hit = avail > 0 ? std::memchr(start, c, static_cast<size_t>(avail)) : nullptr;
        if (hit) {
            const int32_t front = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - start);
            if (pdwRunningCount) *pdwRunningCount += static_cast<uint32_t>(front);
            m_iReadPosition += front + (bConsume ? 1 : 0);
            return true;
        }
        if (pdwRunningCount) *pdwRunningCount += static_cast<uint32_t>(avail);
        // The bytes seen are discarded even when the refill brings nothing, so that they are not
        // counted again by the next call.
        m_iReadPosition = m_iDataEnd;
        if (RefillBuffer(0) == 0) return false;
    }
}

int32_t CBufferedConnectionReader::ScanForText(const uint8_t* pText, int32_t iTextLength, IScanSink& sink) {
    const int32_t L = iTextLength;
    if (L < 0 || L >= m_iBufferSize || (L > 0 && !pText)) return rsrBadArgument;
    CReleaseWhenIdle release(*this);
    for (;;) {
        // Have at least L bytes buffered (appending behind what is there).
        const int32_t p = m_iReadPosition;
        while (m_iDataEnd < L) {
            if (RefillBuffer(m_iDataEnd) == 0) {
                m_iReadPosition = p;
                return rsrNoMoreData;
            }
        }
        m_iReadPosition = p;
        const int32_t avail = m_iDataEnd - p;
        // An empty text is found at once, with or without a buffer.
        if (avail == 0 && L == 0) return sink.Found(0);
        // Bytes are buffered (avail or L above 0), so the buffer exists.
        uint8_t* const buffer = m_pBuffer.get();
        if (avail >= L) {
            const int32_t at = FindText(buffer + p, avail, pText, L);
            if (at >= 0) return sink.Found(at);
            // The last L − 1 bytes may start the text: they stay for the next refill.
            int32_t result = 0;
            if (!sink.Partial(avail - (L - 1), &result)) return result;
        }
        // Move the kept bytes to the front and read more behind them.
        const int32_t keep = m_iDataEnd - m_iReadPosition;
        std::memmove(buffer, buffer + m_iReadPosition, static_cast<size_t>(keep));
        m_iDataEnd = keep;
        m_iReadPosition = 0;
        buffer[keep] = 0;
    }
}

int32_t CBufferedConnectionReader::ReadBytesUntilText(void* pDestination, int32_t iCapacity, const void* pText,
                                                      int32_t iTextLength, int32_t* piCount) {
    TRACE_FRAME("BCR::RBUT");
    class CSink final : public IScanSink {
    public:
        CSink(CBufferedConnectionReader& reader, uint8_t* out, int32_t capacity, int32_t* count)
            : m_reader(reader), m_out(out), m_capacity(std::max(capacity, 0)), m_count(count) {}
        int32_t Found(int32_t iFront) override { return Copy(iFront) ? rsrFound : rsrLimitReached; }
        bool Partial(int32_t iFront, int32_t* piResult) override {
            if (Copy(iFront)) return true;
            *piResult = rsrLimitReached;
            return false;
        }

    private:
        // Copies up to `n` bytes into the room left; true when all `n` fitted.
        bool Copy(int32_t n) {
            const int32_t take = std::min(n, m_capacity);
            if (take > 0) {
                std::memcpy(m_out, m_reader.m_pBuffer.get() + m_reader.m_iReadPosition, static_cast<size_t>(take));
                m_out += take;
                m_capacity -= take;
                m_reader.m_iReadPosition += take;
                *m_count += take;
            }
            return take == n;
        }
        CBufferedConnectionReader& m_reader;
        uint8_t* m_out;
        int32_t m_capacity;
        int32_t* m_count;
    };
    int32_t count = 0;
    int32_t* pCount = piCount ? piCount : &count;
    *pCount = 0;
    if (!pDestination && iCapacity > 0) return rsrBadArgument;
    CSink sink(*this, static_cast<uint8_t*>(pDestination), iCapacity, pCount);
    return ScanForText(static_cast<const uint8_t*>(pText), iTextLength, sink);
}

int32_t CBufferedConnectionReader::ReadUntilText(const void* pText, int32_t iTextLength, int32_t* piCount) {
    TRACE_FRAME("BCR::RUT");
    class CSink final : public IScanSink {
    public:
        CSink(CBufferedConnectionReader& reader, int32_t* count) : m_reader(reader), m_count(count) {}
        int32_t Found(int32_t iFront) override {
            Consume(iFront);
            return rsrFound;
        }
        bool Partial(int32_t iFront, int32_t*) override {
            Consume(iFront);
            return true;
        }

    private:
        void Consume(int32_t n) {
            m_reader.m_iReadPosition += n;
            *m_count += n;
        }
        CBufferedConnectionReader& m_reader;
        int32_t* m_count;
    };
    int32_t count = 0;
    int32_t* pCount = piCount ? piCount : &count;
    *pCount = 0;
    CSink sink(*this, pCount);
    return ScanForText(static_cast<const uint8_t*>(pText), iTextLength, sink);
}

int32_t CBufferedConnectionReader::ReadStringEndingWith(std::string& str, const char* szTerminator,
                                                        bool bIncludeTerminator, uint32_t dwMaximumLength,
                                                        bool bStopAtLimit) {
    TRACE_FRAME("BCR::RSEW");
    const size_t terminatorLength = szTerminator ? std::strlen(szTerminator) : 0;
    if (terminatorLength == 0 || terminatorLength >= static_cast<size_t>(m_iBufferSize)) return rsrBadArgument;
    const int32_t L = static_cast<int32_t>(terminatorLength);

    class CSink final : public IScanSink {
    public:
        CSink(CBufferedConnectionReader& reader, std::string& str, int32_t terminatorLength, bool include,
              uint32_t maximum, bool stopAtLimit)
            : m_reader(reader),
              m_str(str),
              m_L(terminatorLength),
              m_include(include),
              m_maximum(maximum),
              m_stopAtLimit(stopAtLimit) {}
        int32_t Found(int32_t iFront) override {
            const int32_t n = iFront + (m_include ? m_L : 0);
            if (Exceeds(n)) {
                if (m_stopAtLimit) {
                    TakeUpToLimit(iFront);
                } else {
                    m_reader.m_iReadPosition += n;
                }
                return rsrLimitReached;
            }
            const char* start = reinterpret_cast<const char*>(m_reader.m_pBuffer.get() + m_reader.m_iReadPosition);
            m_reader.m_iReadPosition += n;
            m_str.append(start, static_cast<size_t>(n));
            return rsrFound;
        }
        bool Partial(int32_t iFront, int32_t* piResult) override {
            const int32_t avail = iFront + m_L - 1;
            if (Exceeds(avail)) {
                *piResult = rsrLimitReached;
                if (m_stopAtLimit) {
                    TakeUpToLimit(iFront);
                    return false;
                }
                // An over-long line is dropped whole: the string and everything buffered.
                m_str.clear();
                m_reader.m_iDataEnd = 0;
                m_reader.m_iReadPosition = 0;
                m_reader.m_pBuffer[0] = 0;
                return false;
            }
            m_str.append(reinterpret_cast<const char*>(m_reader.m_pBuffer.get() + m_reader.m_iReadPosition),
                         static_cast<size_t>(iFront));
            m_reader.m_iReadPosition += iFront;
            return true;
        }

    private:
        bool Exceeds(int32_t n) const {
            return m_maximum != 0 && m_str.size() + static_cast<uint64_t>(n) > m_maximum;
        }
        // Appends what still fits of the `iFront` bytes that cannot be part of the terminator.
        void TakeUpToLimit(int32_t iFront) {
            const uint64_t room = m_str.size() < m_maximum ? m_maximum - m_str.size() : 0;
            const int32_t n = static_cast<int32_t>(std::min<uint64_t>(room, static_cast<uint64_t>(iFront)));
            m_str.append(reinterpret_cast<const char*>(m_reader.m_pBuffer.get() + m_reader.m_iReadPosition),
                         static_cast<size_t>(n));
            m_reader.m_iReadPosition += n;
        }
        CBufferedConnectionReader& m_reader;
        std::string& m_str;
        int32_t m_L;
        bool m_include;
        uint32_t m_maximum;
        bool m_stopAtLimit;
    };
    CSink sink(*this, str, L, bIncludeTerminator, dwMaximumLength, bStopAtLimit);
    return ScanForText(reinterpret_cast<const uint8_t*>(szTerminator), L, sink);
}

int32_t CBufferedConnectionReader::GetReadQueueState() {
    TRACE_FRAME("BCR::GRQS");
    CBufferedConnectionReader* pbcrThis = this;
    TRACE_VARIABLE("pbcrThis", &pbcrThis, tvtPointer);
    if (m_iDataEnd > m_iReadPosition) return rqsDataWaiting;
    if (!m_pConnection) return rqsClosed;
    const int32_t state = m_pConnection->GetReadQueueState();
    if (state == rqsDataWaiting && RefillBuffer(0) == 0) return rqsClosed;
    return state;
}

int32_t CBufferedConnectionReader::GetAvailableReadQueueSize() {
    TRACE_FRAME("BCR::GARQS");
    CBufferedConnectionReader* pbcrThis = this;
    TRACE_VARIABLE("pbcrThis", &pbcrThis, tvtPointer);
    const int32_t avail = m_pConnection ? m_pConnection->GetAvailableReadQueueLength() : 0;
    const int32_t buffered = m_iDataEnd - m_iReadPosition;
    if (buffered > 0) {
        const int64_t total = static_cast<int64_t>(std::max(avail, 0)) + buffered;
        return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    }
    if (avail < 1) return 0;
    // The refill may take more than was counted a moment ago: what it buffered is the answer.
    return RefillBuffer(0);
}
