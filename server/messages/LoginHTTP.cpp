// The HTTP side of user login: the Authorization header (Basic and Digest), the "usid" session cookie,
// the username/password query parameters, the posted login form, and the delayed 401 challenge. Every
// password checked here is checked at the pace CLoginPacing allows the peer's address.
// Runs on the thread that delivers the request (a polling thread); the two delay tasks run on the
// manager's scheduler. Nothing here ever logs a password, an Authorization header or a session id.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "connection/DigestReplayGuard.h"
#include "connection/HttpAuthentication.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/UserSessionCookiesMap.h"
#include "foundation/IScheduler.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "platform/Clock.h"
#include "records/MonitorIdentification.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/messages/LoginForms.h"
#include "server/messages/LoginPacing.h"

namespace {

constexpr int64_t kChallengeDelayUs = 1'000'000;  // an unauthenticated request is answered after 1 s
constexpr int64_t kLoginDelayUs = 500'000;        // a posted login is answered after 0.5 s
constexpr const char kChallengePage[] =
    "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head><body><h1>401 "
    "Unauthorized.</h1></body></html>";

// Accepted Digest responses of this process; a repeat within a nonce's life is a replay.
CDigestReplayGuard& DigestReplayGuard() {
    static CDigestReplayGuard guard;
    return guard;
}

CMonitorIdentification MakeIdentification(const std::string& strUser, const std::string& strPassword) {
    CMonitorIdentification identification;
    identification.UserName = UTF8ToWide(strUser);
    identification.Password = UTF8ToWide(strPassword);
    return identification;
}

// The realm of a challenge: "user", or "user@" and the request's host without its port.
std::string RealmForHost(const std::string& strHost) {
    const std::string strName = strHost.substr(0, strHost.find(':'));
    return strName.empty() ? std::string("user") : "user@" + strName;
}

// The 401 answer to a request that no login accepted, sent one second after the request. Holds the
// context's id, not the context: a conversation that ended in between is not answered. Deletes itself
// after it ran or was aborted.
class CDelayedAuthenticationTask final : public IScheduledTask {
  public:
    CDelayedAuthenticationTask(CMessagingProtocolManagement* pManager, uint32_t dwContextId,
                               std::string strHost, std::string strContentType, std::string strBody)
        : m_pManager(pManager),
          m_dwContextId(dwContextId),
          m_strHost(std::move(strHost)),
          m_strContentType(std::move(strContentType)),
          m_strBody(std::move(strBody)) {}

    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override {
        TRACE_FRAME("DAT::TA");
        std::unique_ptr<CDelayedAuthenticationTask> self(this);
        if (m_pManager->IsReleased()) return;
        CStickyPtr<CMessagingConnectionContext> holder;
        CMessagingConnectionContext* pContext = m_pManager->FindConnectionContextById(m_dwContextId, holder);
        if (pContext == nullptr) return;
        const int32_t iScheme = m_pManager->ChallengeScheme();
        std::string strRealm = RealmForHost(m_strHost);
        std::string strReply;
        if (pContext->GetConnectionFormat() == cfHTTP) {
            if (m_strContentType.empty() || m_strBody.empty()) {
                m_strContentType = "text/html";
                m_strBody = kChallengePage;
            }
            // A host that cannot stand in the quoted realm falls back to the plain realm.
            if (!FormatHTTPUnauthorizedReply(strRealm, iScheme, m_strContentType, m_strBody, strReply))
                FormatHTTPUnauthorizedReply("user", iScheme, m_strContentType, m_strBody, strReply);
        } else if (pContext->GetConnectionFormat() == cfRTSP) {
            if (!FormatRTSPUnauthorizedReply(pContext->GetRTSPSequence(), strRealm, iScheme, strReply))
                FormatRTSPUnauthorizedReply(pContext->GetRTSPSequence(), "user", iScheme, strReply);
        }
        if (!strReply.empty())
            pContext->SendMessage(strReply.data(), static_cast<int32_t>(strReply.size()), nullptr);
    }
    void Abort(IScheduler*, uintptr_t, uintptr_t) override { delete this; }

  private:
    CMessagingProtocolManagement* m_pManager;  // owns the scheduler, so it outlives every queued run
    uint32_t m_dwContextId;
    std::string m_strHost;
    std::string m_strContentType;
    std::string m_strBody;
};

// The answer to a posted login, half a second after the post (it slows down password guessing without
// holding a thread). Holds the context counted until it ran. Deletes itself after it ran or was aborted.
class CUserLoginDelayTask final : public IScheduledTask {
  public:
    CUserLoginDelayTask(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                        login_pages::SLoginForm form)
        : m_pManager(pManager), m_pContext(pContext), m_form(std::move(form)) {}

    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override {
        TRACE_FRAME("ULDT::TA");
        std::unique_ptr<CUserLoginDelayTask> self(this);
        if (m_pManager->IsReleased()) return;
        m_pManager->AnswerPostedLogin(m_pContext.Get(), m_form.strUserName, m_form.strPassword,
                                      m_form.strRedirect);
    }
    void Abort(IScheduler*, uintptr_t, uintptr_t) override { delete this; }

  private:
    CMessagingProtocolManagement* m_pManager;
    CStickyPtr<CMessagingConnectionContext> m_pContext;
    login_pages::SLoginForm m_form;
};

}  // namespace

bool CMessagingProtocolManagement::CheckForUserAuthorizationHeader(CMessagingConnectionContext* pContext,
                                                                   const char* szMethod) {
    TRACE_FRAME("MPM::CFUAH");
    if (pContext == nullptr || szMethod == nullptr || IsReleased()) return false;
    const char* szHeader = pContext->GetRequestAuthorization();
    if (szHeader == nullptr || *szHeader == '\0') return false;
    SAuthorizationFields fields;
    fields.Parse(szHeader);
    if (fields.m_iScheme == ahsBasic) {
        const CMonitorIdentification identification = MakeIdentification(fields.m_strUserName, fields.m_strResponse);
        if (IsLogoutIdentity(identification)) return HandleMonitorIdentification(pContext, identification, false);
        return DecidePacedLogin(pContext,
                                [&] { return HandleMonitorIdentification(pContext, identification, false); });
    }
    if (fields.m_iScheme != ahsDigest || !m_pAccessLists) return false;
    return DecidePacedLogin(pContext, [&] {
        const std::u16string wstrUser = UTF8ToWide(fields.m_strUserName);
        std::u16string wstrPassword;
        // Only a user kept with a plain password can answer a Digest challenge.
        if (wstrUser.empty() || !m_pAccessLists->GetUserPassword(wstrUser, wstrPassword)) return false;
        // The GET router also serves HEAD; the client's response is computed with the method it used.
        const char* szDigestMethod =
            std::string_view(szMethod) == "GET" && pContext->IsHeadRequest() ? "HEAD" : szMethod;
        if (!fields.CheckDigestResponse(szDigestMethod, WideToUTF8(wstrPassword), pContext->GetRequestURL()))
            return false;
        if (!DigestReplayGuard().AcceptOnce(fields)) return false;
        CMonitorIdentification identification;
        identification.UserName = wstrUser;
        identification.Password = wstrPassword;
        return AcceptMonitorUser(pContext, identification);
    });
}

bool CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::CUSC");
    if (pContext == nullptr || IsReleased()) return false;
    const char* szCookie = pContext->GetRequestCookie();
    if (szCookie == nullptr || *szCookie == '\0') return false;
    CURLParametersMap cookies;
    cookies.FromCookieHeader(szCookie, std::char_traits<char>::length(szCookie));
    std::string strSessionId;
    if (!cookies.GetString("usid", strSessionId) || strSessionId.empty()) return false;
    return HandleCookieMonitorIdentification(pContext, strSessionId);
}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                                                     const std::string& strSessionId) {
    TRACE_FRAME("MPM::HCMI");
    if (pContext == nullptr || IsReleased() || !m_pSessionCookies) return false;
    CMonitorIdentification identification;
    if (!m_pSessionCookies->RefreshCookie(strSessionId, identification.UserName)) return false;
    return AcceptMonitorUser(pContext, identification);
}

bool CMessagingProtocolManagement::CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                                                 const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::CFUIQP");
    if (pContext == nullptr || IsReleased()) return false;
    std::string strUser;
    std::string strPassword;
    if (!parameters.GetString("username", strUser) || !parameters.GetString("password", strPassword))
        return false;
    const CMonitorIdentification identification = MakeIdentification(strUser, strPassword);
    if (IsLogoutIdentity(identification)) return HandleMonitorIdentification(pContext, identification, false);
    return DecidePacedLogin(pContext, [&] { return HandleMonitorIdentification(pContext, identification, false); });
}

bool CMessagingProtocolManagement::HandleUserLoginPostData(CMessagingConnectionContext* pContext,
                                                           const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HULPD");
    if (pContext == nullptr || IsReleased()) return false;
    login_pages::SLoginForm form;
    if (!login_pages::ReadLoginForm(parameters, form)) {
        pContext->SendHTTPTextReply(400, "Bad Request");
        return false;
    }
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr) return false;
    auto* pTask = new CUserLoginDelayTask(this, pContext, std::move(form));
    return pScheduler->Schedule(kLoginDelayUs, "user login", pTask, nullptr, nullptr, 0, 0);
}

void CMessagingProtocolManagement::AnswerPostedLogin(CMessagingConnectionContext* pContext,
                                                     const std::string& strUser,
                                                     const std::string& strPassword,
                                                     const std::string& strRedirect) {
    if (pContext == nullptr || IsReleased()) return;
    const CMonitorIdentification identification = MakeIdentification(strUser, strPassword);
    // The logout identity only ever logs out (HandleMonitorIdentification toggles the channel); the
    // browser is told it is not logged in, and no session is made for it.
    const bool bLogout = login_pages::IsLogoutIdentity(identification.UserName, identification.Password);
    bool bAccepted = false;
    if (bLogout)
        HandleMonitorIdentification(pContext, identification, false);
    else
        bAccepted =
            DecidePacedLogin(pContext, [&] { return HandleMonitorIdentification(pContext, identification, false); });
    std::string strSessionId;
    if (bAccepted && m_pSessionCookies &&
        m_pSessionCookies->CreateCookie(strSessionId, identification.UserName)) {
        const std::string strBody =
            login_pages::BuildLoginSuccessBody(login_pages::SafeRedirect(strRedirect, false));
        const std::string strHeader = login_pages::BuildLoginSuccessHeader(strBody.size(), strSessionId);
        if (!strHeader.empty() &&
            pContext->SendMessage(strHeader.data(), static_cast<int32_t>(strHeader.size()), nullptr)) {
            pContext->SendMessage(strBody.data(), static_cast<int32_t>(strBody.size()), nullptr);
        }
        return;
    }
    const std::string strBody =
        login_pages::BuildLoginFailureBody(login_pages::SafeRedirect(strRedirect, true));
    pContext->SendHTTPContent("text/html", false, strBody.data(), static_cast<int64_t>(strBody.size()), true);
}

bool CMessagingProtocolManagement::SendAuthenticationChallenge(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr) return false;
    return SendRequestUserAuthenticationForHTTPConnection(pContext->GetContextId(), nullptr, std::string());
}

bool CMessagingProtocolManagement::SendRequestUserAuthenticationForHTTPConnection(
    uint32_t dwContextId, const char* szContentType, const std::string& strBody) {
    TRACE_FRAME("MPM::SRUAFHC");
    if (IsReleased()) return false;
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler == nullptr) return false;
    // The Host header belongs to the request being handled now; the task runs after it is gone.
    std::string strHost;
    int64_t llDelay = kChallengeDelayUs;
    CStickyPtr<CMessagingConnectionContext> holder;
    if (CMessagingConnectionContext* pContext = FindConnectionContextById(dwContextId, holder)) {
        const char* szHost = pContext->GetRequestHost();
        if (szHost != nullptr) strHost = szHost;
        // An address whose logins are paced gets its challenge no sooner than its next turn: asking
        // again before then would not be decided anyway.
        const int64_t llNow = platform::MonotonicMicroseconds();
        const int64_t llTurn = m_loginPacing.PeekDecisionTime(GetPacedAddress(*pContext), llNow);
        llDelay = std::clamp<int64_t>(llTurn - llNow, kChallengeDelayUs, CLoginPacing::kMaxAddressSpacingUs);
    }
    auto* pTask = new CDelayedAuthenticationTask(this, dwContextId, std::move(strHost),
                                                 szContentType != nullptr ? szContentType : "", strBody);
    return pScheduler->Schedule(llDelay, "request authentication", pTask, nullptr, nullptr, 0, dwContextId);
}

int32_t CMessagingProtocolManagement::ChallengeScheme() {
    // A user kept only as a digest of its password cannot answer a Digest challenge: ask for Basic then.
    return m_pAccessLists && m_pAccessLists->HasDigestPasswords() ? ahsBasic : ahsDigest;
}
