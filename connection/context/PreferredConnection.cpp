// The chooser among parallel connections to one server, as a conversation keeps and asks it.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"

void CMessagingConnectionContext::SetPreferredConnectionProvider(IHasPreferredConnectionContext* pProvider) {
    CStickyPtr<ISticky> object(dynamic_cast<ISticky*>(pProvider));
    CStickyPtr<ISticky> previous;
    {
        CMutualExclusionLock lock(m_mutexPreferred);
        previous = std::move(m_pPreferredProviderObject);
        m_pPreferredProvider = pProvider;
        m_pPreferredProviderObject = std::move(object);
    }
    // `previous` goes here, outside the lock (its last reference may end an object that asks us).
}

bool CMessagingConnectionContext::HasPreferredConnectionProvider() {
    CMutualExclusionLock lock(m_mutexPreferred);
    return m_pPreferredProvider != nullptr;
}

CMessagingConnectionContext* CMessagingConnectionContext::GetPreferredContext(
    CStickyPtr<CMessagingConnectionContext>& holder) {
    TRACE_FRAME("MCC::GPC");
    IHasPreferredConnectionContext* pProvider = nullptr;
    CStickyPtr<ISticky> keep;
    {
        CMutualExclusionLock lock(m_mutexPreferred);
        pProvider = m_pPreferredProvider;
        keep = m_pPreferredProviderObject;
    }
    if (pProvider == nullptr) return this;
    CStickyPtr<CMessagingConnectionContext> chosen;
    CMessagingConnectionContext* pChosen = pProvider->GetPreferredConnectionContext(this, chosen);
    if (pChosen == nullptr || pChosen == this || !pChosen->IsActive() || pChosen->IsClosing()) return this;
    holder = pChosen;
    return pChosen;
}
