// The chooser among parallel connections to one server, as a conversation keeps and asks it.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"

// Stores an optional chooser and asks it which of several parallel conversations should be used in
// place of this one. The plain pointer makes the calls and the counted reference beside it holds
// the object; both change together under m_mutexPreferred, so a reader never pairs one chooser
// with another's reference.
void CMessagingConnectionContext::SetPreferredConnectionProvider(IHasPreferredConnectionContext* pProvider) {
    CStickyPtr<ISticky> object(dynamic_cast<ISticky*>(pProvider));
    CStickyPtr<ISticky> previous;
    if (pProvider == nullptr && m_preferred.Peek() == nullptr) return;  // none was ever set
    SPreferredFields& preferred = m_preferred.Get();
    {
        CMutualExclusionLock lock(preferred.m_mutexPreferred);
        previous = std::move(preferred.m_pPreferredProviderObject);
        preferred.m_pPreferredProvider = pProvider;
        preferred.m_pPreferredProviderObject = std::move(object);
    }
    // `previous` goes here, outside the lock (its last reference may end an object that asks us).
}

bool CMessagingConnectionContext::HasPreferredConnectionProvider() {
    SPreferredFields* pPreferred = m_preferred.Peek();
    if (pPreferred == nullptr) return false;
    CMutualExclusionLock lock(pPreferred->m_mutexPreferred);
    return pPreferred->m_pPreferredProvider != nullptr;
}

// Falls back to this conversation, leaving holder untouched, so callers must use the returned
// pointer and not holder.
CMessagingConnectionContext* CMessagingConnectionContext::GetPreferredContext(
    CStickyPtr<CMessagingConnectionContext>& holder) {
    TRACE_FRAME("MCC::GPC");
    IHasPreferredConnectionContext* pProvider = nullptr;
    CStickyPtr<ISticky> keep;
    if (SPreferredFields* pPreferred = m_preferred.Peek(); pPreferred != nullptr) {
        CMutualExclusionLock lock(pPreferred->m_mutexPreferred);
        pProvider = pPreferred->m_pPreferredProvider;
        // This copied reference outlives the lock, so a concurrent replacement cannot drop the
        // last reference while the chooser is being called below.
        keep = pPreferred->m_pPreferredProviderObject;
    }
    if (pProvider == nullptr) return this;
    CStickyPtr<CMessagingConnectionContext> chosen;
    CMessagingConnectionContext* pChosen = pProvider->GetPreferredConnectionContext(this, chosen);
    // An inactive or closing choice counts as no choice.
    if (pChosen == nullptr || pChosen == this || !pChosen->IsActive() || pChosen->IsClosing()) return this;
    holder = pChosen;
    return pChosen;
}
