#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "records/BinaryPacketInfo.h"

// The relay server's own idea of the time, for when a server or a GPS fix tells it the time: an
// offset kept in the process and added to the system clock, so that setting the time never changes
// the machine's clock unless the owner asks for it (SetHostClockAllowed, off by default). With that
// option on, the system clock is set too, through the platform's system-time seam, and the offset
// goes back to 0 when that succeeds. Thread-safe (atomics).
class CServerClock {
  public:
    static constexpr int64_t kMinimumGlobalTimeSeconds = 86'400;  // a fix's time that carries a date

    // Whether setting the time may change the machine's clock (off after construction).
    void SetHostClockAllowed(bool bAllowed) { m_bHostClockAllowed.store(bAllowed); }
    bool IsHostClockAllowed() const { return m_bHostClockAllowed.load(); }

    // Makes `local` (a local calendar time) the current time. False when it is not a valid date
    // (the offset is unchanged). With the host clock allowed, a clock that refuses to be set leaves
    // the time kept as an offset; the result is still true.
    bool SetTime(const SDateTime& local);
    // Makes a GPS fix's global time (flag 0x10 and at least one day after 1970) the current time.
    // False when the fix carries no full date.
    bool SetTimeFromLocation(const SDeviceLocation& location);

    // The offset added to the system clock, in microseconds (0 until a time is set).
    int64_t GetOffsetMicroseconds() const { return m_iOffsetUs.load(); }
    // The server's current UTC time: the system clock plus the offset.
    FileTime GetUTCFileTime() const;
    // The same in Unix microseconds.
    int64_t GetUnixMicroseconds() const;

  private:
    bool SetUnixMicroseconds(int64_t target);

    std::atomic<bool> m_bHostClockAllowed{false};
    std::atomic<int64_t> m_iOffsetUs{0};
};
