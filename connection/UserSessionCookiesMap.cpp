/*
 * Keeps web sessions in a map from the digest of a session id to the user's name and the time of
 * last use. CreateCookie adds an entry and gives the plain id to its caller; RefreshCookie and
 * RemoveCookie hash the id they are shown to find that entry again. Expired entries go in two
 * ways: when RefreshCookie meets one, or in the periodic sweep that ScheduleExpiryTask queues. One
 * mutex guards both the map and the scheduler reference, and calls into the scheduler are made
 * after it is released.
 */
#include "connection/UserSessionCookiesMap.h"

#include "foundation/Encodings.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "platform/SecureRandom.h"
#include "security/SHA1.h"

namespace {

// Draws beyond the first when a new id is already in use; with 80 random bits a repeat means the
// random source is broken, so a few draws are plenty.
constexpr int kMaxIdDraws = 4;

int64_t NowUs() { return static_cast<int64_t>(GetUTCTimeMicroseconds()); }

}  // namespace

CUserSessionCookiesMap::CUserSessionCookiesMap()
    : m_pExpiryTask(std::make_unique<CScheduledTaskMethod<CUserSessionCookiesMap>>(
          this, &CUserSessionCookiesMap::FreeExpiredCookies)) {}

CUserSessionCookiesMap::~CUserSessionCookiesMap() {
    TRACE_FRAME("UCM::~UCM");
    CStickyPtr<IScheduler> scheduler;
    {
        // The reference moves to a local under the lock, so the scheduler stays alive for
        // RemoveTask below while the mutex is already free. The task object must leave the queue
        // here, before the members are destroyed.
        CMutualExclusionLock lock(m_mutex);
        scheduler = std::move(m_pExpiryScheduler);
    }
    if (scheduler) scheduler->RemoveTask(m_pExpiryTask.get(), nullptr);
}

std::string CUserSessionCookiesMap::SessionKey(const std::string& sessionId) {
    uint8_t digest[kSHA1DigestSize];
    SHA1Digest(reinterpret_cast<const uint8_t*>(sessionId.data()), static_cast<uint32_t>(sessionId.size()), digest);
    // The explicit size matters: a raw digest may contain zero bytes, which would cut a C-style
    // string short.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool CUserSessionCookiesMap::CreateCookie(std::string& sessionId, const std::u16string& userName) {
    TRACE_FRAME("UCM::CC");
    sessionId.clear();
    for (int draw = 0; draw < kMaxIdDraws; ++draw) {
        // The bytes are drawn before the lock is taken: getrandom may block until the kernel's pool
        // is first seeded.
        uint8_t bytes[kSessionIdRandomBytes];
        if (!platform::FillSecureRandom(bytes, sizeof bytes)) return false;
        std::string id = Base64EncodeToString(bytes, sizeof bytes);
        std::string key = SessionKey(id);

        CMutualExclusionLock lock(m_mutex);
        // A repeated id must not hand this user the session of another: draw again.
        const auto [it, inserted] = m_mapSessions.try_emplace(std::move(key), SSessionEntry{NowUs(), userName});
        // On a repeat, try_emplace leaves the existing entry as it was. The lock ends with each
        // pass, so the next draw again runs without it.
        if (inserted) {
            sessionId = std::move(id);
            return true;
        }
    }
    return false;
}

bool CUserSessionCookiesMap::RefreshCookie(const std::string& sessionId, std::u16string& userName) {
    TRACE_FRAME("UCM::RC");
    const std::string key = SessionKey(sessionId);
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_mapSessions.find(key);
    if (it == m_mapSessions.end()) return false;
    const int64_t now = NowUs();
    // With a last use at 0 s, a request at 599 s succeeds and moves the end to 1199 s; one at
    // exactly 600 s finds the session expired. On failure `userName` is left untouched.
    if (now < it->second.llLastUseUs + kSessionLifeUs) {
        userName = it->second.strUserName;
        it->second.llLastUseUs = now;
        return true;
    }
    m_mapSessions.erase(it);
    return false;
}

void CUserSessionCookiesMap::RemoveCookie(const std::string& sessionId) {
    TRACE_FRAME("UCM::RmC");
    const std::string key = SessionKey(sessionId);
    CMutualExclusionLock lock(m_mutex);
    m_mapSessions.erase(key);
}

void CUserSessionCookiesMap::FreeExpiredCookies(IScheduler* /*pScheduler*/, uintptr_t /*context1*/,
                                                uintptr_t /*context2*/, bool* pbReschedule) {
    TRACE_FRAME("UCM::FEC");
    {
        CMutualExclusionLock lock(m_mutex);
        const int64_t now = NowUs();
        for (auto it = m_mapSessions.begin(); it != m_mapSessions.end();) {
            // The exact opposite of RefreshCookie's test, so the sweep never erases a session that
            // RefreshCookie would still accept.
            if (it->second.llLastUseUs + kSessionLifeUs <= now) {
                it = m_mapSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (pbReschedule != nullptr) *pbReschedule = true;
}

bool CUserSessionCookiesMap::ScheduleExpiryTask(IScheduler* pScheduler) {
    TRACE_FRAME("UCM::SET");
    if (pScheduler == nullptr) return false;
    {
        CMutualExclusionLock lock(m_mutex);
        m_pExpiryScheduler = pScheduler;
    }
    if (pScheduler->FindTask(m_pExpiryTask.get(), nullptr)) return true;
    return pScheduler->Schedule(kExpiryTaskPeriodUs, "free expired cookies", m_pExpiryTask.get(), nullptr, nullptr,
                                0, 0);
}

void CUserSessionCookiesMap::CancelExpiryTask(IScheduler* pScheduler) {
    TRACE_FRAME("UCM::CET");
    if (pScheduler == nullptr) return;
    pScheduler->RemoveTask(m_pExpiryTask.get(), nullptr);
    // Declared outside the locked block, so that the reference is dropped only after the mutex is
    // released.
    CStickyPtr<IScheduler> released;
    {
        CMutualExclusionLock lock(m_mutex);
        // A reference to a different scheduler is kept, since the destructor still needs it to
        // remove the task there.
        if (m_pExpiryScheduler.Get() == pScheduler) released = std::move(m_pExpiryScheduler);
    }
}

size_t CUserSessionCookiesMap::GetSessionCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_mapSessions.size();
}
