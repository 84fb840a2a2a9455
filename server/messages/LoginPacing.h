#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"

class CMessagingConnectionContext;

// Paces password guessing: the recent failed logins per peer address, in memory only. Every login
// that proves a password against the access lists goes through it: monitors over the messaging
// conversations (XML and binary frames), devices' configurations, and HTTP's Authorization headers,
// query parameters and posted login forms. A conversation waits kConversationDelayUs after
// each of its own failures (CMessagingConnectionContext keeps that time); an address with at least
// kAddressThreshold recent failures is given one decision at a time, spaced further apart as its
// failures grow, whatever the number of its conversations (a conversation that goes away takes no
// turn from the others).
//
// The address of a conversation's logins is its peer's (GetPacedAddress), over TCP and datagrams alike.
//
// The table holds at most kMaxAddresses addresses (the one whose last failure is oldest makes room);
// an address without a failure for kForgetAfterUs is forgotten. Each relay manager keeps its own (its
// listeners' peers). Thread-safe.
class CLoginPacing {
public:
    static constexpr int64_t kConversationDelayUs = 1'000'000;  // as long as an HTTP challenge waits
    static constexpr int32_t kAddressThreshold = 10;            // failures before the address is paced
    static constexpr int64_t kAddressStepUs = 200'000;          // spacing per failure above the threshold
    static constexpr int64_t kMaxAddressSpacingUs = 10'000'000; // … at most this between two decisions
    static constexpr int64_t kForgetAfterUs = 15LL * 60 * 1'000'000;
    static constexpr size_t kMaxAddresses = 4096;
    // A conversation that sends more than this many logins refused unchecked (before its address's
    // turn) within kConversationDelayUs is closed: a genuine peer waits for its answer or tries again
    // seconds later, so only a flood is cut off, and what it queued is never read.
    static constexpr int32_t kMaxUncheckedPerConversation = 20;

    // The earliest time (monotonic microseconds, not before `llNowUs` nor `llConversationNotBeforeUs`)
    // at which a login from `strAddress` may be decided. When that is `llNowUs` the caller decides now,
    // and a paced address's next decision comes one spacing later; otherwise the caller asks again at
    // the time returned (another conversation of the address may have taken it by then).
    int64_t TakeDecisionTime(const std::string& strAddress, int64_t llNowUs, int64_t llConversationNotBeforeUs);
    // The earliest time (not before `llNowUs`) at which a login from `strAddress` could be decided,
    // without taking it: for holding an answer to a request that was not decided until then.
    int64_t PeekDecisionTime(const std::string& strAddress, int64_t llNowUs);
    // Counts a failed login of `strAddress` at `llNowUs`.
    void RecordFailure(const std::string& strAddress, int64_t llNowUs);
    // Recent failures of `strAddress` (0 when unknown or forgotten).
    int32_t GetFailures(const std::string& strAddress, int64_t llNowUs);

private:
    struct SAddress {
        int32_t iFailures = 0;
        int64_t llLastFailureUs = 0;
        int64_t llNextSlotUs = 0;
    };
    // The live record of `strAddress`, or null; forgets it when it is stale. Lock held.
    SAddress* FindLocked(const std::string& strAddress, int64_t llNowUs);

    CMutualExclusion m_mutex;
    std::map<std::string, SAddress> m_addresses;
};

// The address the logins of `context` are paced under: its TCP peer's, or for a conversation over
// datagrams (which has no TCP peer) its datagram sender's, so that a guessing peer never holds back
// the datagram logins of other addresses. Conversation lock held.
std::string GetPacedAddress(const CMessagingConnectionContext& context);
