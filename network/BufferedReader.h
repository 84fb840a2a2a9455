#pragma once
#include <cstdint>

// The narrow reading interface that protocol readers above the network layer parse a connection
// through: the connection's buffered reader offers it, and tests give a double. It never waits for
// the peer unless `bWaitAll` is set.
class IBufferedReader {
public:
    // Copies up to `iCount` bytes into `pDestination`. With `bWaitAll` it keeps reading until the count
    // is met or the connection has nothing more; without it, it takes what is available now. Returns
    // the bytes read (0 when nothing is available yet), or a negative value when the connection failed.
    // Called from the one thread that reads the connection.
    virtual int32_t Read(void* pDestination, int32_t iCount, bool bWaitAll) = 0;

  protected:
    ~IBufferedReader() = default;
};
