#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "connection/HttpAuthentication.h"
#include "foundation/MutualExclusion.h"

// Refuses a Digest response that has already been accepted while its nonce could still be valid.
// A response binds user, realm, nonce, nc, cnonce, method and target, so a repeat of it is a request
// replayed by someone who saw it on the wire; a real client counts nc up (or draws a new cnonce) for
// every request. The relay manager asks it after CheckDigestResponse has accepted a response.
//
// Memory is bounded: entries leave kDigestNonceLifeUs after they were recorded, and beyond kMaxEntries
// the oldest leaves first. Thread-safe; no call goes out under its lock.
class CDigestReplayGuard {
public:
    static constexpr size_t kMaxEntries = 4096;

    // True the first time the (nonce, response) pair is offered within a nonce's life, false for a
    // repeat. Records it. Uses the current UTC time.
    bool AcceptOnce(const SAuthorizationFields& fields);
    // The same at a given time (microseconds since 1601-01-01 UTC).
    bool AcceptOnceAt(const SAuthorizationFields& fields, uint64_t nowUtcUs);

    size_t GetEntryCount() const;

private:
    void ForgetExpired(uint64_t nowUtcUs);

    mutable CMutualExclusion m_mutex;
    std::map<std::string, uint64_t> m_mapSeen;                // key -> time recorded
    std::deque<std::pair<uint64_t, std::string>> m_queueSeen;  // in the order recorded
};
