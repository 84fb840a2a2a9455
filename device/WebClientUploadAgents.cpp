#include "device/WebClientUploadAgents.h"

#include <utility>

#include "connection/WebServerExtension.h"
#include "device/DeviceCommandWebServerExtContext.h"

CWebClientAgentLink::CWebClientAgentLink(IWebServerExtContext* pContext, IWebClientAgent* pAgent)
    : m_pContext(pContext), m_pAgent(pAgent) {
    if (const auto* device = dynamic_cast<const CDeviceCommandWebServerExtContext*>(pContext)) {
        const SCaptureDeviceCommand& command = device->GetCommand();
        m_bHasKey = true;
        m_iDeviceId = command.DeviceID;
        m_monitorsChain = command.MonitorsChain;
        m_iReceiveToken = command.ReceiveToken;
    }
}

bool CWebClientAgentLink::Continue() {
    // The lock is held while the agent runs: that is what keeps a detach on another thread (after which
    // the agent may be destroyed) from returning while the agent is still in use. It is recursive, so
    // the agent may detach itself from inside the call.
    CMutualExclusionLock lock(m_lock);
    if (m_pAgent == nullptr) return false;
    m_pAgent->ContinueWithReadBlock();
    return true;
}

void CWebClientAgentLink::Detach() {
    CMutualExclusionLock lock(m_lock);
    m_pAgent = nullptr;
}

bool CWebClientAgentLink::Serves(const SCaptureDeviceCommand& command) const {
    return m_bHasKey && m_iDeviceId == command.DeviceID && m_iReceiveToken == command.ReceiveToken &&
           m_monitorsChain == command.MonitorsChain;
}

CWebClientUploadAgents::~CWebClientUploadAgents() {
    for (CStickyPtr<CWebClientAgentLink>& link : m_links) link->Detach();
}

void CWebClientUploadAgents::SetAgent(IWebServerExtContext* pContext, IWebClientAgent* pAgent) {
    if (pAgent != nullptr) {
        CStickyPtr<CWebClientAgentLink> link(MakeSticky<CWebClientAgentLink>(pContext, pAgent));
        CMutualExclusionLock lock(m_lock);
        m_links.push_back(std::move(link));
        return;
    }
    CStickyPtr<CWebClientAgentLink> removed;  // ended and released after the table's lock is let go
    {
        CMutualExclusionLock lock(m_lock);
        for (auto it = m_links.begin(); it != m_links.end(); ++it) {
            if ((*it)->GetContext() != pContext) continue;
            removed = std::move(*it);
            m_links.erase(it);
            break;
        }
    }
    if (removed) removed->Detach();
}

CStickyPtr<CWebClientAgentLink> CWebClientUploadAgents::FindAgent(const SCaptureDeviceCommand& command) {
    CMutualExclusionLock lock(m_lock);
    for (const CStickyPtr<CWebClientAgentLink>& link : m_links) {
        if (link->Serves(command)) return link;
    }
    return nullptr;
}

void CWebClientUploadAgents::Clear() {
    std::vector<CStickyPtr<CWebClientAgentLink>> links;  // ended and released outside the lock
    {
        CMutualExclusionLock lock(m_lock);
        links.swap(m_links);
    }
    for (CStickyPtr<CWebClientAgentLink>& link : links) link->Detach();
}

size_t CWebClientUploadAgents::GetCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_links.size();
}
