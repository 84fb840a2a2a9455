#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "network/BufferedReader.h"
#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// Result codes of the scanning reads (ReadBytesUntilText, ReadUntilText, ReadStringEndingWith).
enum EReaderScanResult : int32_t {
    rsrBadArgument = 1,   // text length negative or not below the buffer size; empty terminator
    rsrLimitReached = 2,  // the output capacity or maximum length was reached
    rsrNoMoreData = 3,    // the connection had no more data before the text was found
    rsrFound = 4,
};

// The one reader through which protocol code parses bytes from a connection: one byte buffer in front
// of an IConnection, with reads by count, peeks, skips and scans for a character, a byte pattern or a
// terminating text. It never waits: every refill takes what the connection has now
// (IConnection::ReceiveAvailable, one receive into the free room), so a read that finds too little
// ends short (or with rsrNoMoreData) and the caller tries again on the connection's next data event.
//
// The buffer holds at most buffer size − 1 data bytes; the byte behind the data is kept 0. It is made
// when the first bytes arrive and given back whenever a read leaves nothing buffered, so that an idle
// connection's reader holds no buffer (a server keeps thousands of idle conversations).
//
// Not thread-safe: one owner uses a reader at a time (the thread that handles its connection's
// events). It takes no lock.
class CBufferedConnectionReader final : public IBufferedReader {
public:
    static constexpr int32_t kDefaultBufferSize = 0x20000;  // 128 KiB, what every connection reader uses

    // Takes a counted reference to `pConnection` (may be null: every read then gives nothing).
    // `iBufferSize` below 0 counts as 0 (a reader that never buffers anything).
    explicit CBufferedConnectionReader(IConnection* pConnection, int32_t iBufferSize = kDefaultBufferSize);
    // Disconnects the connection first when SetDisconnectOnDestroy(true) was called; then releases it.
    ~CBufferedConnectionReader();
    CBufferedConnectionReader(const CBufferedConnectionReader&) = delete;
    CBufferedConnectionReader& operator=(const CBufferedConnectionReader&) = delete;

    // Empties (and gives back) the buffer, turns buffering on and restarts the byte count at 0 (or at
    // `ullPosition`), for a new conversation on the same connection.
    void Reset();
    void ResetToPosition(uint64_t ullPosition);
    // Drops the buffered bytes unread and gives the buffer back (a conversation that will read no
    // more). The byte count keeps what was read from the connection.
    void Discard();

    void SetDisconnectOnDestroy(bool bDisconnect) { m_bDisconnectOnDestroy = bDisconnect; }
    // With buffering off, Read hands out what is buffered and then reads straight from the connection.
    void SetBuffering(bool bBuffering) { m_bBuffering = bBuffering; }
    IConnection* GetConnection() const { return m_pConnection.Get(); }
    int32_t GetBufferSize() const { return m_iBufferSize; }
    // Bytes read from the connection and not handed out yet.
    int32_t GetBufferedLength() const { return m_iDataEnd - m_iReadPosition; }
    // Whether the buffer is held now: only while bytes are buffered or a peek or a queue query has
    // read ahead.
    bool HoldsBuffer() const { return m_pBuffer != nullptr; }

    // The bytes handed out since the last reset (the bytes read from the connection minus those still
    // buffered), plus the position given to ResetToPosition.
    uint64_t GetBytesConsumed() const;

    // Copies up to `*piCount` buffered bytes to `*ppDestination` and advances the destination, the
    // count and the read position by what was copied. Returns the bytes copied.
    int32_t CopyFromBuffer(uint8_t** ppDestination, int32_t* piCount);
    // Reads what the connection has now into the buffer at `iOffset` (0 when the buffer was used up;
    // the data end to append behind the buffered bytes, after which the caller restores the read
    // position), making the buffer when there is none. Sets the data end behind the new bytes and the
    // read position to 0. Returns the bytes read; 0 (buffer untouched, and given back when it holds
    // nothing) when nothing is available or there is no room.
    int32_t RefillBuffer(int32_t iOffset);

    // Reads up to `iCount` bytes: the buffered ones, then what the connection has now. With `bWaitAll`
    // it keeps reading while the connection gives data and bytes are missing. Returns the bytes read.
    int32_t Read(void* pDestination, int32_t iCount, bool bWaitAll) override;
    // Copies up to `iCount` bytes without consuming them (refilling once when nothing is buffered).
    // Returns the bytes copied; the next read returns them again.
    int32_t ReadWithoutAdvance(void* pDestination, int32_t iCount);
    // Discards up to `iCount` bytes (refilling while `bWaitAll` and bytes are missing). Returns the
    // bytes skipped.
    int32_t Skip(int32_t iCount, bool bWaitAll);
    // Discards bytes up to the first `c`; consumes `c` too when `bConsume`. Every discarded byte is
    // added to `*pdwRunningCount` (may be null). False when the connection ran dry first (the bytes
    // seen are discarded and counted all the same).
    bool ReadUntilChar(uint8_t c, bool bConsume, uint32_t* pdwRunningCount);
    // Copies the bytes in front of `pText` (`iTextLength` bytes) to `pDestination` (at most
    // `iCapacity`), leaving the read position at the first byte of the text. `*piCount` = bytes copied.
    // rsrFound when the text was found and everything in front of it fitted; rsrLimitReached when the
    // capacity ran out first; rsrNoMoreData when the connection ran dry (what was copied stays copied).
    int32_t ReadBytesUntilText(void* pDestination, int32_t iCapacity, const void* pText, int32_t iTextLength,
                               int32_t* piCount);
    // Discards the bytes in front of `pText`, counting them in `*piCount`; leaves the read position at
    // the first byte of the text. rsrFound, rsrNoMoreData or rsrBadArgument.
    int32_t ReadUntilText(const void* pText, int32_t iTextLength, int32_t* piCount);
    // Appends to `str` the bytes up to the NUL-terminated `szTerminator` (and the terminator itself
    // when `bIncludeTerminator`; otherwise it stays unread). The search is bounded by the buffered
    // length, so NUL bytes in the data are data. `dwMaximumLength` (0: none) bounds the string: a line
    // that would exceed it is consumed and dropped with rsrLimitReached, or, with `bStopAtLimit`,
    // appended only up to the limit (never part of the terminator) with the rest left unread, so that
    // the caller may decide on what it holds and read on with a larger limit. rsrNoMoreData when the
    // connection ran dry first; the bytes appended so far stay in `str`.
    int32_t ReadStringEndingWith(std::string& str, const char* szTerminator, bool bIncludeTerminator,
                                 uint32_t dwMaximumLength, bool bStopAtLimit = false);

    // An EReadQueueState value: data waiting when bytes are buffered, closed without a connection,
    // else the connection's own state (closed when it reports data but gives none).
    int32_t GetReadQueueState();
    // The bytes readable now: the connection's available count plus the buffered bytes.
    int32_t GetAvailableReadQueueSize();

private:
    // What a scan does with the bytes in front of the text: hands out up to `iLength` bytes from the
    // read position (advancing it) and returns false to stop the scan with `*piResult`.
    class IScanSink;
    class CReleaseWhenIdle;
    // Frees the buffer when nothing is buffered.
    void ReleaseBufferIfIdle();
    // The loop shared by the three text scans.
    int32_t ScanForText(const uint8_t* pText, int32_t iTextLength, IScanSink& sink);
    // Receives at most `iLength` bytes from the connection, counting them; never negative. With
    // `bAvailableOnly` through IConnection::ReceiveAvailable (what is there now), else through Receive.
    int32_t ReceiveDirect(uint8_t* pDestination, int32_t iLength, bool bAvailableOnly);

    CStickyPtr<IConnection> m_pConnection;
    std::unique_ptr<uint8_t[]> m_pBuffer;  // null while nothing is buffered
    bool m_bBuffering = true;
    bool m_bDisconnectOnDestroy = false;
    int32_t m_iBufferSize;
    int32_t m_iDataEnd = 0;
    int32_t m_iReadPosition = 0;
    uint64_t m_ullByteCount = 0;
};
