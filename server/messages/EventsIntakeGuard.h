#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"

class CMessagingConnectionContext;
class IXMLLogger;
struct SCaptureDeviceEvent;

// Which events that arrive on a conversation may be written to the events history, and how often
// a conversation's refused events are logged. The history lies on the recordings volume, so what a
// peer can make the server write there is bounded:
// - a conversation that carries no logged-in device writes nothing (its first such event is logged,
//   once per conversation, "Event not recorded (conversation is not a logged-in device)");
// - a conversation's history lines are paced by a byte budget (kBurstBytes, refilled at
//   kBytesPerSecond; an event counts its name and comment and kLineOverheadBytes): an event the
//   budget cannot pay is not written. Such an episode is logged when it starts ("Events history rate
//   limit reached") and, with the count left out ("Not Recorded"), when it ends ("Events history rate
//   limit ended"): at the first event after the budget has come back whole, or, when the
//   conversation sends nothing more, at the first Sweep after that, or when the conversation ends;
//   within it events are written as the refill pays.
// The events still go to the local receivers and the monitors; only the history is spared.
//
// Events for a device that is not connected are refused by the caller; the guard decides which of
// those refusals are logged: the first of a conversation ("Event rejected because device is
// offline"), then a count of those that followed ("Count"), at most once per kCountPeriodUs (Sweep)
// and when the conversation ends.
//
// The state of at most kMaxConversations conversations is kept (the oldest is forgotten first, its
// counts logged), and a conversation's state goes with its termination (ForgetConversation).
// Thread-safe; the logger is called without the guard's lock.
class CEventsIntakeGuard {
  public:
    static constexpr int64_t kBurstBytes = 2 * 1024 * 1024;
    static constexpr int64_t kBytesPerSecond = 256 * 1024;
    static constexpr int64_t kLineOverheadBytes = 160;
    static constexpr size_t kMaxConversations = 4096;
    static constexpr int64_t kCountPeriodUs = 60'000'000;  // counted refusals: logged once a minute

    // Whether the event that arrived on `pContext` is written to the history. `bLoggedInDevice`: the
    // conversation is a connection of a registered device. `nowMicroseconds` is monotonic.
    bool AdmitToHistory(CMessagingConnectionContext* pContext, bool bLoggedInDevice,
                        const SCaptureDeviceEvent& event, int64_t nowMicroseconds, IXMLLogger* pLogger);
    // Counts an event of `pContext` refused because its device is not connected. True when the caller
    // logs this refusal itself (the conversation's first); false when it is only counted.
    // `pLogger` takes what a conversation forgotten to make room still had to log.
    bool CountOfflineRejection(CMessagingConnectionContext* pContext, int64_t nowMicroseconds,
                               IXMLLogger* pLogger);
    // Logs what has become due without a new event: the end of each rate-limit episode whose budget has
    // come back whole by `nowMicroseconds`, and the offline refusals counted over the last period.
    // Called once a second; cheap while no conversation has anything pending.
    void Sweep(int64_t nowMicroseconds, IXMLLogger* pLogger);
    // Forgets the conversation, logging its open episode and the offline refusals still counted.
    void ForgetConversation(CMessagingConnectionContext* pContext, IXMLLogger* pLogger = nullptr);

    // The bytes an event costs of a conversation's budget.
    static int64_t CostOf(const SCaptureDeviceEvent& event);

  private:
    struct SConversation {
        uint64_t qwAge = 0;  // order of first use, for forgetting the oldest
        std::string strAddress;  // the peer's address, for what is logged after the conversation
        int64_t llBudget = kBurstBytes;
        int64_t llUpdated = 0;
        uint32_t dwNotRecorded = 0;  // left out during the current rate-limit episode
        uint32_t dwOffline = 0;      // offline refusals counted since the last one logged
        int64_t llOfflineLogged = 0;  // when an offline refusal of this conversation was last logged
        bool bNotDeviceLogged = false;
        bool bLimited = false;
        bool bOfflineSeen = false;
    };
    // A line to log once the lock is left.
    struct SPendingLog {
        const char16_t* wszText;
        std::string strAddress;
        uint32_t dwCount;
    };

    // The state of `pContext`, made (forgetting the oldest) when it has none. Lock held.
    SConversation& StateOf(CMessagingConnectionContext* pContext, int64_t nowMicroseconds,
                           std::vector<SPendingLog>& pending);
    // Adds budget refilled up to `nowMicroseconds`; true when an episode ended with it (its count then
    // in `*pdwNotRecorded`). Lock held.
    static bool Refill(SConversation& state, int64_t nowMicroseconds, uint32_t* pdwNotRecorded);
    // Queues what a conversation that is forgotten still has to log. Lock held.
    static void QueueLeftovers(const SConversation& state, std::vector<SPendingLog>& pending);
    static void LogPending(IXMLLogger* pLogger, const std::vector<SPendingLog>& pending);
    // Whether the state has anything a Sweep may log.
    static bool NeedsSweep(const SConversation& state) { return state.bLimited || state.dwOffline > 0; }

    CMutualExclusion m_lock;
    std::map<CMessagingConnectionContext*, SConversation> m_conversations;
    uint64_t m_qwNextAge = 0;
    bool m_bSweepDue = false;  // some state may have something for Sweep to log
};

std::shared_ptr<CEventsIntakeGuard> MakeEventsIntakeGuard();
