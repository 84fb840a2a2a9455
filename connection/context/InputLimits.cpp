// The limits of input before a login: what a conversation may hold of a message it has not received
// whole, on its own (the free allowance) and from its holder's share of the process's input budget
// (once it has logged in, or for a device's login before that); and the count of datagram sessions
// awaiting a login.
#include <algorithm>

#include "connection/InputBudget.h"
#include "connection/MessagingProtocolManager.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/PendingSessions.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "platform/Clock.h"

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

bool CMessagingConnectionContext::GetInputHolder(SInputHolder& holder) {
    holder.strKey.clear();
    holder.bStranger = false;
    holder.llShare = 0;
    if (!m_bServerSide || m_bClient) return true;  // this side's own: only the capacity bounds it
    // What a logged-in peer may send decides its share: the usual one, or, for a peer allowed to
    // publish a file in one message, that message and a document beside it.
    const int64_t llShare =
        std::max<int64_t>(kInputShare, static_cast<int64_t>(GetMaxFrameBodyLength()) + kMaxXMLMessageLength);
    CStickyPtr<IConversationMonitorChannel> channel;
    std::u16string user;
    if (GetMonitorChannel(channel) != nullptr) channel->GetActiveUserName(user);
    if (channel) {
        holder.strKey = "user " + WideToUTF8(user);  // a channel without a name: the unnamed user's share
        holder.llShare = llShare;
        return true;
    }
    if (m_bAuthenticated.load()) {
        holder.strKey = "device " + std::to_string(m_iAuthenticatedDevice.load());
        holder.llShare = llShare;
        return true;
    }
    // Before a login only a device's configuration takes from the budget, from its address's share.
    if (!m_bDeviceLoginInput) return false;
    std::string address;
    GetRemoteAddressText(address);
    holder.strKey = "address " + address;
    holder.llShare = kAddressInputShare;
    holder.bStranger = true;
    return true;
}

bool CMessagingConnectionContext::ReserveInput(int64_t llHeld) {
    const int64_t llNeeded = llHeld - kFreeInputAllowance - m_llInputReserved;
    if (llNeeded <= 0) return true;
    // The first take of a message decides whose share it comes from; the rest of it follows.
    if (m_llInputReserved == 0 && !GetInputHolder(m_inputHolder)) return false;
    const int64_t llStep = (llNeeded + kBudgetStep - 1) / kBudgetStep * kBudgetStep;
    CInputBudget& budget = CInputBudget::Global();
    if (budget.TryTake(m_inputHolder, llStep)) {
        m_llInputReserved += llStep;
        return true;
    }
    if (!budget.TryTake(m_inputHolder, llNeeded)) return false;
    m_llInputReserved += llNeeded;
    return true;
}

void CMessagingConnectionContext::ReleaseInput() {
    CInputBudget::Global().Give(m_inputHolder, m_llInputReserved);
    m_llInputReserved = 0;
    m_bDeviceLoginInput = false;
    m_iAdmittedDeviceLogin = 0;
}

bool CMessagingConnectionContext::AskDeviceLoginStart(const std::string& strStart, int64_t llHeld) {
    TRACE_FRAME("MCC::ADLS");
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager || !manager->AdmitDeviceLoginStart(this, strStart)) {
        // Refused (the manager logged what a refused login logs): nothing more of it is read.
        ReleaseInput();
        CloseConnection();
        return false;
    }
    m_bDeviceLoginInput = true;
    m_llDeviceLoginSinceUs = platform::MonotonicMicroseconds();
    m_llDeviceLoginSinceBytes = llHeld;
    return true;
}

bool CMessagingConnectionContext::IsDeviceLoginTooSlow(int64_t llHeld) {
    if (!m_bDeviceLoginInput || IsInputTrusted()) return false;
    const int64_t llElapsedUs = platform::MonotonicMicroseconds() - m_llDeviceLoginSinceUs;
    if (llElapsedUs < kDeviceLoginGraceUs) return false;
    return (llHeld - m_llDeviceLoginSinceBytes) * 1'000'000 < kMinDeviceLoginBytesPerSecond * llElapsedUs;
}

void CMessagingConnectionContext::RefuseSlowDeviceLogin(int64_t llHeld) {
    TRACE_FRAME("MCC::RSDL");
    const int64_t llElapsedUs = platform::MonotonicMicroseconds() - m_llDeviceLoginSinceUs;
    GiveBackInput();
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(u"Device configuration too slow");
        message.AddParameter(u"Length", llHeld);
        message.AddParameter(u"Seconds", static_cast<int32_t>(llElapsedUs / 1'000'000));
        message.AddParameter(u"Minimum Rate", kMinDeviceLoginBytesPerSecond);
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    CloseConnection();
}

void CMessagingConnectionContext::GiveBackInput() {
    TRACE_FRAME("MCC::GBI");
    if (m_pReader) m_pReader->Discard();
    DropStreamDocument();
    m_emrsReadState = mrsIdle;
    m_dwBinaryBytesRead = 0;
    m_dwBinaryBodyLength = 0;
    m_bBinaryBodyUnidentified = false;
    if (SMessageBuffer* pBuffers = m_pMessageBuffers.load(std::memory_order_acquire); pBuffers != nullptr) {
        for (int32_t i = 0; i < 2; ++i) {
            pBuffers[i].mbRaw.Free();
            pBuffers[i].mbData.Free();
            pBuffers[i].dwReadPosition = 0;
            pBuffers[i].dwDataLength = 0;
        }
    }
    if (m_pHTTPRequest) std::vector<uint8_t>().swap(m_pHTTPRequest->vecBody);
    ReleaseInput();
}

void CMessagingConnectionContext::RefuseLongInput(const char16_t* wszText, int64_t llLength, int64_t llMaximum,
                                                  bool bBudget) {
    TRACE_FRAME("MCC::RLI");
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(bBudget ? u"Input budget exhausted" : wszText);
        if (llLength >= 0) message.AddParameter(u"Length", llLength);
        message.AddParameter(u"Maximum", llMaximum);
        // Whose share was spent: a user's, a device's or an address's.
        if (bBudget && !m_inputHolder.strKey.empty()) message.AddParameter(u"Holder", m_inputHolder.strKey);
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
