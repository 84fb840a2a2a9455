/*
 * Decides for each conversation whether a device event may be written to the history, paying its
 * worst-case size from a byte budget that refills with time, and thins out the log lines about
 * refusals. The functions that touch the map work under m_lock and merely note what to log, as an
 * outcome or a list of pending lines; the logger runs after the lock is left. Refusals raise
 * m_bSweepDue, which lets Sweep return early until there is something to report.
 */
#include "server/messages/EventsIntakeGuard.h"

#include <algorithm>

#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceEvent.h"
#include "server/channels/EventsHistory.h"

namespace {

// LogPending compares this pointer, not the text, to choose the parameter name, so queued lines
// must use this constant and not an equal literal.
constexpr const char16_t* kEndedText = u"Events history rate limit ended";
constexpr const char16_t* kOfflineText = u"Event rejected because device is offline";

// A null pEvent leaves out the event's fields and a negative llNotRecorded leaves out the count.
// The address is asked of the live context, unlike in LogPending, which works from a stored copy.
void LogWithAddress(IXMLLogger* pLogger, const char16_t* wszText, CMessagingConnectionContext* pContext,
                    const SCaptureDeviceEvent* pEvent, int64_t llNotRecorded) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    if (pEvent != nullptr) {
        message.AddParameter(u"Event Type", pEvent->Type);
        message.AddParameter(u"Device ID", pEvent->DeviceID);
    }
    if (llNotRecorded >= 0) message.AddParameter(u"Not Recorded", llNotRecorded);
    pContext->AddRemoteAddressParameter(message);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// An upper bound, found without converting the text: a name of 10 units and a comment of 20 cost
// 160 + 30 + 60 = 250 bytes, as long as neither field reaches its cap.
int64_t CEventsIntakeGuard::CostOf(const SCaptureDeviceEvent& event) {
    // UTF-8 takes at most three bytes per 16-bit unit; the history cuts each field to its cap.
    const auto field = [](const std::u16string& text) {
        return static_cast<int64_t>(std::min(text.size() * 3, CEventsHistory::kMaxTextFieldBytes));
    };
    return kLineOverheadBytes + field(event.Name) + field(event.Comment);
}

// The reference points into the map and holds until that entry is erased, so use it under the same
// lock. The key is the bare pointer: a state that is not forgotten would pass to a later context
// at the same address.
CEventsIntakeGuard::SConversation& CEventsIntakeGuard::StateOf(CMessagingConnectionContext* pContext,
                                                               int64_t nowMicroseconds,
                                                               std::vector<SPendingLog>& pending) {
    auto it = m_conversations.find(pContext);
    if (it != m_conversations.end()) return it->second;
    // Room is made before the insertion, so the map stays within kMaxConversations. The age is set
    // at creation and not renewed by later events, so the first made goes, not the least recently
    // used.
    if (m_conversations.size() >= kMaxConversations) {
        auto oldest =
            std::min_element(m_conversations.begin(), m_conversations.end(),
                             [](const auto& a, const auto& b) { return a.second.qwAge < b.second.qwAge; });
        QueueLeftovers(oldest->second, pending);
        m_conversations.erase(oldest);
    }
    SConversation state;
    state.qwAge = ++m_qwNextAge;
    state.llUpdated = nowMicroseconds;
    pContext->GetRemoteAddressText(state.strAddress);
    return m_conversations.emplace(pContext, std::move(state)).first->second;
}

// After 1.5 s the refill is 262144 + 131072 = 393216 bytes; an empty budget is whole again after 8
// s. The count is written out just when true is returned.
bool CEventsIntakeGuard::Refill(SConversation& state, int64_t nowMicroseconds, uint32_t* pdwNotRecorded) {
    const int64_t elapsed = std::max<int64_t>(0, nowMicroseconds - state.llUpdated);
    // An earlier time than the last one adds nothing and does not move the mark back, which would
    // credit the same span twice.
    state.llUpdated = std::max(state.llUpdated, nowMicroseconds);
    // Whole seconds and their rest, so that the product never overflows.
    const int64_t refill =
        (elapsed / 1'000'000) * kBytesPerSecond + (elapsed % 1'000'000) * kBytesPerSecond / 1'000'000;
    state.llBudget = std::min(kBurstBytes, state.llBudget + refill);
    // An episode lasts until the budget has come back whole: within it the events are paced by the
    // refill and logged only at its start and its end.
    if (!state.bLimited || state.llBudget < kBurstBytes) return false;
    state.bLimited = false;
    *pdwNotRecorded = state.dwNotRecorded;
    state.dwNotRecorded = 0;
    return true;
}

// The counters are not reset here, so the caller must erase the state afterwards or the same
// counts would be logged again.
void CEventsIntakeGuard::QueueLeftovers(const SConversation& state, std::vector<SPendingLog>& pending) {
    if (state.bLimited) pending.push_back({kEndedText, state.strAddress, state.dwNotRecorded});
    if (state.dwOffline > 0) pending.push_back({kOfflineText, state.strAddress, state.dwOffline});
}

void CEventsIntakeGuard::LogPending(IXMLLogger* pLogger, const std::vector<SPendingLog>& pending) {
    if (pending.empty() || !IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    for (const SPendingLog& entry : pending) {
        CXMLLogMessage message(entry.wszText);
        message.AddParameter(entry.wszText == kEndedText ? u"Not Recorded" : u"Count", entry.dwCount);
        message.AddParameter(u"Remote Address", entry.strAddress);
        message.Log(pLogger, kLogLevelNormal);
    }
}

// A null context is admitted without any accounting. Otherwise the outcome is fixed under the
// lock, and the switch below turns it into a log line and the answer.
bool CEventsIntakeGuard::AdmitToHistory(CMessagingConnectionContext* pContext, bool bLoggedInDevice,
                                        const SCaptureDeviceEvent& event, int64_t nowMicroseconds,
                                        IXMLLogger* pLogger) {
    if (pContext == nullptr) return true;
    enum { kRecord, kNotDeviceFirst, kSilent, kLimitStarted, kLimitEnded } outcome = kRecord;
    uint32_t dwNotRecorded = 0;
    std::vector<SPendingLog> pending;
    {
        CMutualExclusionLock guard(m_lock);
        SConversation& state = StateOf(pContext, nowMicroseconds, pending);
        if (!bLoggedInDevice) {
            outcome = state.bNotDeviceLogged ? kSilent : kNotDeviceFirst;
            state.bNotDeviceLogged = true;
        } else {
            // The refill comes first, so that the event is judged against the budget as of now.
            if (Refill(state, nowMicroseconds, &dwNotRecorded)) outcome = kLimitEnded;
            const int64_t cost = CostOf(event);
            if (state.llBudget >= cost) {
                state.llBudget -= cost;
            } else {
                // bLimited must be read before it is set: the first refusal gives kLimitStarted,
                // later ones kSilent. The first is counted too.
                outcome = state.bLimited ? kSilent : kLimitStarted;
                state.bLimited = true;
                m_bSweepDue = true;
                ++state.dwNotRecorded;
            }
        }
    }
    LogPending(pLogger, pending);
    switch (outcome) {
        case kNotDeviceFirst:
            LogWithAddress(pLogger, u"Event not recorded (conversation is not a logged-in device)", pContext,
                           &event, -1);
            return false;
        case kSilent:
            return false;
        case kLimitStarted:
            LogWithAddress(pLogger, u"Events history rate limit reached", pContext, &event, -1);
            return false;
        case kLimitEnded:
            LogWithAddress(pLogger, kEndedText, pContext, nullptr, dwNotRecorded);
            return true;
        case kRecord:
        default:
            return true;
    }
}

// The first refusal is left to the caller and not counted: five in a row give one line from the
// caller and a later "Count" of 4. A null context returns true each time.
bool CEventsIntakeGuard::CountOfflineRejection(CMessagingConnectionContext* pContext, int64_t nowMicroseconds,
                                               IXMLLogger* pLogger) {
    if (pContext == nullptr) return true;
    std::vector<SPendingLog> pending;
    bool bFirst = false;
    {
        CMutualExclusionLock guard(m_lock);
        SConversation& state = StateOf(pContext, nowMicroseconds, pending);
        if (!state.bOfflineSeen) {
            state.bOfflineSeen = true;
            state.llOfflineLogged = nowMicroseconds;
            bFirst = true;
        } else {
            ++state.dwOffline;
            m_bSweepDue = true;
        }
    }
    LogPending(pLogger, pending);
    return bFirst;
}

void CEventsIntakeGuard::Sweep(int64_t nowMicroseconds, IXMLLogger* pLogger) {
    std::vector<SPendingLog> pending;
    {
        CMutualExclusionLock guard(m_lock);
        if (!m_bSweepDue) return;
        bool bStillDue = false;
        for (auto& [pContext, state] : m_conversations) {
            uint32_t dwNotRecorded = 0;
            // States outside an episode are skipped without loss: llUpdated stays put, so their
            // next event is credited with the whole time.
            if (state.bLimited && Refill(state, nowMicroseconds, &dwNotRecorded))
                pending.push_back({kEndedText, state.strAddress, dwNotRecorded});
            // With a first refusal at 0 s and three more by 10 s, the first Sweep from 60 s on
            // logs a count of 3 and starts a new period.
            if (state.dwOffline > 0 && nowMicroseconds - state.llOfflineLogged >= kCountPeriodUs) {
                pending.push_back({kOfflineText, state.strAddress, state.dwOffline});
                state.dwOffline = 0;
                state.llOfflineLogged = nowMicroseconds;
            }
            bStillDue = bStillDue || NeedsSweep(state);
        }
        // Set under the same lock as the walk, so a refusal arriving meanwhile cannot have its
        // flag overwritten.
        m_bSweepDue = bStillDue;
    }
    LogPending(pLogger, pending);
}

// An unknown conversation, or a second call for the same one, does nothing.
void CEventsIntakeGuard::ForgetConversation(CMessagingConnectionContext* pContext, IXMLLogger* pLogger) {
    std::vector<SPendingLog> pending;
    {
        CMutualExclusionLock guard(m_lock);
        auto it = m_conversations.find(pContext);
        if (it == m_conversations.end()) return;
        QueueLeftovers(it->second, pending);
        m_conversations.erase(it);
    }
    LogPending(pLogger, pending);
}

std::shared_ptr<CEventsIntakeGuard> MakeEventsIntakeGuard() { return std::make_shared<CEventsIntakeGuard>(); }
