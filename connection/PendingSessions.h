#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"

// The datagram sessions (message packets or a packet stream) that peers opened on this server and
// that have not logged in yet. One datagram opens such a session, so their number is bounded, per
// peer address and in total; a session leaves the count when it logs in or ends. Thread-safe.
class CPendingSessions {
public:
    static constexpr int32_t kMaxPerAddress = 32;
    static constexpr int32_t kMaxTotal = 1024;

    // The count every manager of the process shares.
    static CPendingSessions& Global();

    // Counts a new session of `strAddress`. False (nothing counted) when the address or the process
    // already holds its most. `*pbFirstRefusal` (may be null) is set for the first refusal after a
    // session was admitted, so that a flood is logged once.
    bool TryAdmit(const std::string& strAddress, bool* pbFirstRefusal);
    // A session of `strAddress` counted by TryAdmit logged in or ended.
    void Leave(const std::string& strAddress);
    int32_t GetTotal();

private:
    CMutualExclusion m_mutex;
    std::map<std::string, int32_t> m_perAddress;
    int32_t m_iTotal = 0;
    bool m_bRefusing = false;
};
