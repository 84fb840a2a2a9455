/*
 * Installs itself as the platform's clock on construction and puts the previous one back on
 * destruction.
 */
#include "tests/support/FakeSystemClock.h"

FakeSystemClock::FakeSystemClock(int64_t microsecondsSince1970)
    : m_previous(platform::ReplaceSystemClock(this)), m_now(microsecondsSince1970) {}

FakeSystemClock::~FakeSystemClock() { platform::ReplaceSystemClock(m_previous); }

int FakeSystemClock::SetMicroseconds(int64_t microsecondsSince1970) {
    // Counted and recorded before the armed error is looked at, so failed attempts show too.
    m_setCount.fetch_add(1);
    m_lastSet.store(microsecondsSince1970);
    const int error = m_setError.load();
    if (error == 0) m_now.store(microsecondsSince1970);
    return error;
}
