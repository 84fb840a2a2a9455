#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// The two ends of a byte stream handed between threads (a stream buffer, a file writer).

class IStreamReader : public virtual ISticky {
public:
    // Reads at most `iMaximum` bytes into `pBuffer`, waiting until at least `iMinimum` bytes were read
    // or the writer closed. Returns the bytes read (0 when the stream is not open or has ended).
    virtual int32_t Read(void* pBuffer, int32_t iMinimum, int32_t iMaximum) = 0;
    // True while more bytes may come: the stream is open and its writer has not closed, or unread
    // bytes remain.
    virtual bool IsReadable() = 0;
};

class IStreamWriter : public virtual ISticky {
public:
    // Writes what fits of `iLength` bytes without waiting. Returns the bytes written.
    virtual int32_t Write(const void* pData, int32_t iLength) = 0;
    // Ends the stream: readers get the remaining bytes, then the end.
    virtual void CloseWriter() = 0;
};
