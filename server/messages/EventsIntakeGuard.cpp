#include "server/messages/EventsIntakeGuard.h"

#include <algorithm>

#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceEvent.h"
#include "server/channels/EventsHistory.h"

namespace {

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

int64_t CEventsIntakeGuard::CostOf(const SCaptureDeviceEvent& event) {
    // UTF-8 takes at most three bytes per 16-bit unit; the history cuts each field to its cap.
    const auto field = [](const std::u16string& text) {
        return static_cast<int64_t>(std::min(text.size() * 3, CEventsHistory::kMaxTextFieldBytes));
    };
    return kLineOverheadBytes + field(event.Name) + field(event.Comment);
}

bool CEventsIntakeGuard::AdmitToHistory(CMessagingConnectionContext* pContext, bool bLoggedInDevice,
                                        const SCaptureDeviceEvent& event, int64_t nowMicroseconds,
                                        IXMLLogger* pLogger) {
    if (pContext == nullptr) return true;
    enum { kRecord, kNotDeviceFirst, kSilent, kLimitStarted, kLimitEnded } outcome = kRecord;
    uint32_t dwNotRecorded = 0;
    {
        CMutualExclusionLock guard(m_lock);
        auto it = m_conversations.find(pContext);
        if (it == m_conversations.end()) {
            if (m_conversations.size() >= kMaxConversations) {
                auto oldest = std::min_element(m_conversations.begin(), m_conversations.end(),
                                               [](const auto& a, const auto& b) { return a.second.qwAge < b.second.qwAge; });
                m_conversations.erase(oldest);
            }
            SConversation state;
            state.qwAge = ++m_qwNextAge;
            state.llUpdated = nowMicroseconds;
            it = m_conversations.emplace(pContext, state).first;
        }
        SConversation& state = it->second;
        if (!bLoggedInDevice) {
            outcome = state.bNotDeviceLogged ? kSilent : kNotDeviceFirst;
            state.bNotDeviceLogged = true;
        } else {
            const int64_t elapsed = std::max<int64_t>(0, nowMicroseconds - state.llUpdated);
            state.llUpdated = nowMicroseconds;
            // Whole seconds and their rest, so that the product never overflows.
            const int64_t refill =
                (elapsed / 1'000'000) * kBytesPerSecond + (elapsed % 1'000'000) * kBytesPerSecond / 1'000'000;
            state.llBudget = std::min(kBurstBytes, state.llBudget + refill);
            // An episode lasts until the budget has come back whole: within it the events are paced
            // by the refill and logged only at its start and its end.
            if (state.bLimited && state.llBudget >= kBurstBytes) {
                state.bLimited = false;
                dwNotRecorded = state.dwNotRecorded;
                state.dwNotRecorded = 0;
                outcome = kLimitEnded;
            }
            const int64_t cost = CostOf(event);
            if (state.llBudget >= cost) {
                state.llBudget -= cost;
            } else {
                outcome = state.bLimited ? kSilent : kLimitStarted;
                state.bLimited = true;
                ++state.dwNotRecorded;
            }
        }
    }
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
            LogWithAddress(pLogger, u"Events history rate limit ended", pContext, nullptr, dwNotRecorded);
            return true;
        case kRecord:
        default:
            return true;
    }
}

void CEventsIntakeGuard::ForgetConversation(CMessagingConnectionContext* pContext) {
    CMutualExclusionLock guard(m_lock);
    m_conversations.erase(pContext);
}

std::shared_ptr<CEventsIntakeGuard> MakeEventsIntakeGuard() { return std::make_shared<CEventsIntakeGuard>(); }
