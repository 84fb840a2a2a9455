#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

// The browser sessions of the embedded web server. After a login over HTTP the relay manager gives the
// browser a session id in the "usid" cookie; later requests and WebSocket clients that show the cookie
// are accepted as that user while the session lives: 10 minutes after its last use.
//
// Session ids are 10 bytes from the kernel's cryptographic random source written as Base64 (16
// characters ending in "=="), so that an id cannot be guessed from others. The map is keyed by the
// SHA-1 digest of the id, not by the id itself: a lookup's timing then depends on digest bytes an
// attacker cannot steer, so it tells nothing about the ids held. Sessions are held in memory only.
//
// Thread-safe: every operation holds the map's lock for its whole length; no call goes out under it.
class CUserSessionCookiesMap {
public:
    static constexpr int64_t kSessionLifeUs = 600'000'000;       // a session lives 600 s after its last use
    static constexpr int64_t kExpiryTaskPeriodUs = 60'000'000;   // the expiry task runs once a minute
    static constexpr size_t kSessionIdRandomBytes = 10;          // random bytes behind each id
    static constexpr size_t kSessionIdLength = 16;               // Base64 characters of an id

    CUserSessionCookiesMap();
    // Removes the expiry task from the scheduler it was given by ScheduleExpiryTask (when still
    // queued), then frees the task and every session.
    ~CUserSessionCookiesMap();
    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    // Starts a session for `userName` and writes its new id to `sessionId`. False, with `sessionId`
    // empty, when the random source gave no bytes (no predictable id is ever made instead) or, against
    // all odds, every drawn id was already in use. Any thread.
    bool CreateCookie(std::string& sessionId, const std::u16string& userName);

    // True when the session exists and is alive: then its user goes to `userName` and its life starts
    // again. A session found expired is erased. The id is matched exactly (case-sensitive). Any thread.
    bool RefreshCookie(const std::string& sessionId, std::u16string& userName);

    // Ends a session (logout). An unknown id changes nothing. Any thread.
    void RemoveCookie(const std::string& sessionId);

    // The expiry task's action: erases every session whose life has ended and asks to run again.
    // Called by the scheduler (the contexts are not used).
    void FreeExpiredCookies(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);

    // Queues the expiry task on `pScheduler` every kExpiryTaskPeriodUs; the map keeps a counted
    // reference to the scheduler so that its destructor can take the task back. A second call while
    // the task is queued changes nothing. False when the scheduler is null.
    bool ScheduleExpiryTask(IScheduler* pScheduler);

    // Removes the expiry task from `pScheduler` (nothing when it is not queued there). The relay
    // manager calls it when it releases its resources.
    void CancelExpiryTask(IScheduler* pScheduler);

    // Sessions held now, live or not yet erased (for diagnostics and tests).
    size_t GetSessionCount() const;

private:
    struct SSessionEntry {
        int64_t llLastUseUs;       // UTC microseconds since 1601-01-01
        std::u16string strUserName;
    };

    // SHA-1 digest of an id, as the map's key.
    static std::string SessionKey(const std::string& sessionId);

    std::map<std::string, SSessionEntry> m_mapSessions;
    mutable CMutualExclusion m_mutex;
    std::unique_ptr<CScheduledTaskMethod<CUserSessionCookiesMap>> m_pExpiryTask;
    CStickyPtr<IScheduler> m_pExpiryScheduler;  // guarded by m_mutex
};
