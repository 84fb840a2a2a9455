#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/MutualExclusion.h"

class CMessagingConnectionContext;
class IXMLLogger;
struct SCaptureDeviceEvent;

// Which events that arrive on a conversation may be written to the events history. The history lies
// on the recordings volume, so what a peer can make the server write there is bounded:
// - a conversation that carries no logged-in device writes nothing (its first such event is logged,
//   once per conversation, "Event not recorded (conversation is not a logged-in device)");
// - a conversation's history lines are paced by a byte budget (kBurstBytes, refilled at
//   kBytesPerSecond; an event counts its name and comment and kLineOverheadBytes): an event the
//   budget cannot pay is not written. Such an episode is logged when it starts ("Events history rate
//   limit reached") and, with the count left out, at the first event after the budget has come back
//   whole ("Events history rate limit ended"); within it events are written as the refill pays.
// The events still go to the local receivers and the monitors; only the history is spared.
//
// The state of at most kMaxConversations conversations is kept (the oldest is forgotten first), and
// a conversation's state goes with its termination (ForgetConversation). Thread-safe.
class CEventsIntakeGuard {
  public:
    static constexpr int64_t kBurstBytes = 2 * 1024 * 1024;
    static constexpr int64_t kBytesPerSecond = 256 * 1024;
    static constexpr int64_t kLineOverheadBytes = 160;
    static constexpr size_t kMaxConversations = 4096;

    // Whether the event that arrived on `pContext` is written to the history. `bLoggedInDevice`: the
    // conversation is a connection of a registered device. `nowMicroseconds` is monotonic.
    bool AdmitToHistory(CMessagingConnectionContext* pContext, bool bLoggedInDevice,
                        const SCaptureDeviceEvent& event, int64_t nowMicroseconds, IXMLLogger* pLogger);
    void ForgetConversation(CMessagingConnectionContext* pContext);

    // The bytes an event costs of a conversation's budget.
    static int64_t CostOf(const SCaptureDeviceEvent& event);

  private:
    struct SConversation {
        uint64_t qwAge = 0;  // order of first use, for forgetting the oldest
        int64_t llBudget = kBurstBytes;
        int64_t llUpdated = 0;
        uint32_t dwNotRecorded = 0;  // left out during the current rate-limit episode
        bool bNotDeviceLogged = false;
        bool bLimited = false;
    };

    CMutualExclusion m_lock;
    std::map<CMessagingConnectionContext*, SConversation> m_conversations;
    uint64_t m_qwNextAge = 0;
};

std::shared_ptr<CEventsIntakeGuard> MakeEventsIntakeGuard();
