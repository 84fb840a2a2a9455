#include "server/channels/EarthTimeSource.h"

#include "connection/MessagingConnectionContext.h"
#include "network/EarthTime.h"

namespace {

constexpr int kPairReadAttempts = 3;  // a synchronisation between the reads makes us read again

}  // namespace

CEarthTimeSource::CEarthTimeSource(CEarthTime* pEarthTime) : m_pEarthTime(pEarthTime) {}

CEarthTimeSource::~CEarthTimeSource() = default;

bool CEarthTimeSource::IsSynchronized() { return m_pEarthTime && m_pEarthTime->IsTimeKnown(); }

bool CEarthTimeSource::GetLastSynchronization(int64_t& networkTime, int64_t& localMicroseconds) {
    if (!IsSynchronized()) return false;
    for (int attempt = 0; attempt < kPairReadAttempts; ++attempt) {
        const uint64_t before = m_pEarthTime->GetServerTime();
        const int64_t local = m_pEarthTime->GetLocalTime();
        if (m_pEarthTime->GetServerTime() != before) continue;
        // Seconds in the upper 32 bits: the channel works with differences, which the two's
        // complement keeps right across the sign bit.
        networkTime = static_cast<int64_t>(before);
        localMicroseconds = local;
        return true;
    }
    return false;
}
