// The limits of input before a login: what a conversation may hold of a message it has not received
// whole, on its own (the free allowance) and from the process's input budget once it has logged in;
// and the count of datagram sessions awaiting a login.
#include <algorithm>

#include "connection/InputBudget.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/PendingSessions.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

// Budget is taken in steps of this size, so that a message growing by small reads does not take
// from the shared counter for every read.
constexpr int64_t kBudgetStep = 256 * 1024;

}  // namespace

bool CMessagingConnectionContext::IsInputTrusted() {
    if (!m_bServerSide || m_bClient || m_bAuthenticated.load()) return true;
    CStickyPtr<IConversationMonitorChannel> channel;
    return GetMonitorChannel(channel) != nullptr;
}

bool CMessagingConnectionContext::ReserveInput(int64_t llHeld) {
    const int64_t llNeeded = llHeld - kFreeInputAllowance - m_llInputReserved;
    if (llNeeded <= 0) return true;
    if (!IsInputTrusted()) return false;
    const int64_t llStep = (llNeeded + kBudgetStep - 1) / kBudgetStep * kBudgetStep;
    CInputBudget& budget = CInputBudget::Global();
    if (budget.TryTake(llStep)) {
        m_llInputReserved += llStep;
        return true;
    }
    if (!budget.TryTake(llNeeded)) return false;
    m_llInputReserved += llNeeded;
    return true;
}

void CMessagingConnectionContext::ReleaseInput() {
    CInputBudget::Global().Give(m_llInputReserved);
    m_llInputReserved = 0;
}

void CMessagingConnectionContext::RefuseLongInput(const char16_t* wszText, int64_t llLength, int64_t llMaximum,
                                                  bool bBudget) {
    TRACE_FRAME("MCC::RLI");
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(bBudget ? u"Input budget exhausted" : wszText);
        if (llLength >= 0) message.AddParameter(u"Length", llLength);
        message.AddParameter(u"Maximum", llMaximum);
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    ReleaseInput();
    CloseConnection();
}

bool CMessagingConnectionContext::AdmitPendingSession(const char* szAddress,
                                                      CStickyPtr<CMessagingConnectionContext>* pDisplaced,
                                                      bool* pbFirstOfFlood) {
    if (m_bPendingSession.load()) return true;
    std::string& strAddress = m_pendingSessionAddress.Get();
    strAddress = szAddress != nullptr ? szAddress : "";
    if (!CPendingSessions::Global().TryAdmit(strAddress, this, pDisplaced, pbFirstOfFlood)) return false;
    m_bPendingSession.store(true);
    return true;
}

void CMessagingConnectionContext::LeavePendingSessions() {
    // Counted only after AdmitPendingSession made the address. The count's reference to this
    // conversation goes with it (never the last one: the callers hold their own).
    if (m_bPendingSession.exchange(false))
        CPendingSessions::Global().Leave(*m_pendingSessionAddress.Peek(), this);
}
