#pragma once
#include <atomic>
#include <cstdint>

#include "platform/SystemTime.h"

// Replaces the system (wall) clock for the life of the object, so that tests read a time they choose
// and never set the machine's real clock. Reads and sets are thread-safe; one fake at a time.
class FakeSystemClock final : public platform::SystemClock {
public:
    explicit FakeSystemClock(int64_t microsecondsSince1970 = 0);
    ~FakeSystemClock() override;
    FakeSystemClock(const FakeSystemClock&) = delete;
    FakeSystemClock& operator=(const FakeSystemClock&) = delete;

    int64_t NowMicroseconds() override { return m_now.load(); }
    // Records the value and, unless a failure is armed, makes it the time read from now on.
    int SetMicroseconds(int64_t microsecondsSince1970) override;

    void SetNow(int64_t microsecondsSince1970) { m_now.store(microsecondsSince1970); }
    void Advance(int64_t microseconds) { m_now.fetch_add(microseconds); }
    // Makes every later set fail with `error` (an errno value); 0 lets sets succeed again.
    void FailSetsWith(int error) { m_setError.store(error); }

    int SetCount() const { return m_setCount.load(); }
    int64_t LastSetValue() const { return m_lastSet.load(); }

private:
    platform::SystemClock* m_previous;
    std::atomic<int64_t> m_now;
    std::atomic<int> m_setError{0};
    std::atomic<int> m_setCount{0};
    std::atomic<int64_t> m_lastSet{0};
};
