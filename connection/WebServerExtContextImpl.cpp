/*
 * Passes an extension's calls on to the connection's context and supplies the answers for an
 * object without a connection: false, null or 0. The request state kept here is the current
 * extension, set by the dispatcher's OfferRequest, which decides whose word GetConnectionData
 * returns.
 */
#include "connection/WebServerExtContextImpl.h"

#include "foundation/TraceFrame.h"

void CWebServerExtContextImpl::SetConnection(IWebServerConnectionContext* pConnection) {
    TRACE_FRAME("WSECI::SC");
    m_pConnection = pConnection;  // CStickyPtr: add to the new, then release the old
}

bool CWebServerExtContextImpl::WriteData(const void* pData, int32_t iLength) {
    TRACE_FRAME("WSECI::WD");
    // Null data is accepted with length 0, and that empty write still goes to the connection.
    if (!m_pConnection || iLength < 0 || (pData == nullptr && iLength > 0)) return false;
    return m_pConnection->SendRawData(pData, iLength);
}

uintptr_t* CWebServerExtContextImpl::GetConnectionData() {
    TRACE_FRAME("WSECI::GCD");
    if (!m_pConnection) return nullptr;
    // The extension's own pointer is the key, so two extensions on one connection get separate
    // words.
    return m_pConnection->GetConnectionData(GetCurrentExtension(), true);
}

const char* CWebServerExtContextImpl::GetRequestContentType() {
    return m_pConnection ? m_pConnection->GetRequestContentType() : nullptr;
}

uint32_t CWebServerExtContextImpl::GetContextId() { return m_pConnection ? m_pConnection->GetContextId() : 0; }

const char* CWebServerExtContextImpl::GetRequestHost() {
    return m_pConnection ? m_pConnection->GetRequestHost() : nullptr;
}

const char* CWebServerExtContextImpl::GetRequestAuthorization() {
    return m_pConnection ? m_pConnection->GetRequestAuthorization() : nullptr;
}

bool CWebServerExtContextImpl::GetRequestRange(int64_t* pllFirst, int64_t* pllLength) {
    TRACE_FRAME("WSECI::GRR");
    // Reading into locals lets the caller pass null for either output, and an output that is given
    // is overwritten with 0 when there is no range.
    int64_t first = 0;
    int64_t length = 0;
    const bool given = m_pConnection && m_pConnection->GetRequestRange(&first, &length);
    if (pllFirst != nullptr) *pllFirst = given ? first : 0;
    if (pllLength != nullptr) *pllLength = given ? length : 0;
    return given;
}

const char* CWebServerExtContextImpl::GetRequestCookie() {
    return m_pConnection ? m_pConnection->GetRequestCookie() : nullptr;
}

void CWebServerExtContextImpl::SetWebClientAgent(IWebClientAgent* pAgent) {
    TRACE_FRAME("WSECI::SWCA");
    if (m_pConnection) m_pConnection->SetWebClientAgent(pAgent);
}

uint32_t CWebServerExtContextImpl::GetAvailableWriteQueueLength() {
    return m_pConnection ? m_pConnection->GetAvailableWriteQueueLength() : 0;
}
