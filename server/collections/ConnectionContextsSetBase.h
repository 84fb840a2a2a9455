#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/CaptureDeviceHandler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/PointerIndex.h"
#include "foundation/Sticky.h"
#include "foundation/TraceFrame.h"
#include "server/collections/PendingContextQueries.h"

class IInternetConnection;
class INetworkConnectionsProvider;

// The register of every live conversation of the relay server, over the conversation type `TContext`
// (CMessagingConnectionContext in the product; tests use their own). Each context is added once, right
// after it is created, and stays until the set removes it. The set gives each context its id (from 1,
// never reused), finds contexts, offers datagrams to them, runs their once-a-second step, tells the
// registered probes how many conversations are active, and carries out every bulk disconnect.
//
// Thread-safety: every operation may be called from any thread. The set lock guards the members and
// is recursive for its owner. The set never calls a context operation that may take the context's own
// locks or call out (Disconnect, the periodic step, datagram accounting, device bookkeeping) while it
// holds the set lock: those run on a snapshot of counted references taken under the lock (the
// once-a-second walk: of the members' pins, below, which hold the set's reference). So a
// context callback may re-enter the set from any thread. No reference count of a context is changed
// under the set lock either: a context's count is guarded by its own lock (for the connection context,
// its conversation lock), which a reporting context holds while it calls into the set. Under the set
// lock the set only copies "pins" (shared handles to its own member entries, which hold the set's
// reference); the counted references handed out are taken, and the set's reference dropped, after
// the set lock is released. So a context's destruction never runs under the set lock.
//
// The probes have a lock of their own: the probe list is never changed while it is walked, and a probe
// is never called once RemoveActiveConnectionsCountProbe has returned (removal waits for a walk in
// progress on another thread). A probe may add or remove probes from inside its notification.
template <class TContext>
class TConnectionContextsSet {
  public:
    using Holder = CStickyPtr<TContext>;

    // A snapshot of counted references to the members (all but `pExcept`), in set order, taken under
    // the set lock. The references are dropped with the snapshot.
    class CSnapshot {
      public:
        explicit CSnapshot(TConnectionContextsSet& set, TContext* pExcept = nullptr) {
            const std::vector<CPin> pins = set.PinMembers();
            m_contexts.reserve(pins.size());
            for (const CPin& pin : pins)
                if (pin->ref.Get() != pExcept) m_contexts.push_back(pin->ref);
        }
        const std::vector<Holder>& Contexts() const { return m_contexts; }

      private:
        std::vector<Holder> m_contexts;
    };

    TConnectionContextsSet() = default;
    // Disconnects every member (DisconnectAll) and forgets the probes.
    ~TConnectionContextsSet() {
        DisconnectAll();
        CMutualExclusionLock lock(m_mutexProbes);
        m_probes.clear();
    }
    TConnectionContextsSet(const TConnectionContextsSet&) = delete;
    TConnectionContextsSet& operator=(const TConnectionContextsSet&) = delete;

    // Adds `pContext` (not yet a member; the caller keeps its own reference) with the next id, which it
    // writes into the context. `iPriority` is kept for a context that holds no priority of its own.
    // A `pConnection` given indexes the new member under it as IndexConnection does (in the same step).
    // Null or a context already a member changes nothing.
    void AddContext(TContext* pContext, int32_t iPriority = 0, IInternetConnection* pConnection = nullptr) {
        TRACE_FRAME("ConSet::Add");
        if (pContext == nullptr) return;
        CPin pin = std::make_shared<SMember>();  // takes the set's reference, outside the lock
        pin->ref = pContext;
        pin->iPriority = iPriority;
        CMutualExclusionLock lock(m_mutex);
        // try_emplace leaves `pin` alone when the context is a member already.
        const auto [inserted, bAdded] = m_members.try_emplace(pContext, std::move(pin));
        if (!bAdded) {
            lock.Unlock();
            return;  // `pin` drops the extra reference with the lock released
        }
        const int32_t iId = ++m_iNextContextId;
        pContext->SetContextId(static_cast<uint32_t>(iId));
        if (pConnection != nullptr) IndexLocked(*inserted->second, pConnection);
    }

    // The member whose context id is `dwId`, stored counted in `holder`; null (holder unchanged) when
    // none.
    TContext* FindContextById(uint32_t dwId, Holder& holder) {
        TRACE_FRAME("ConSet::FCBId");
        return FindFirst(holder, [dwId](TContext* p) { return p->GetContextId() == dwId; });
    }
    // The member whose connection token is `token`; null (holder unchanged) when none.
    TContext* FindContextByToken(uintptr_t token, Holder& holder) {
        return FindFirst(holder,
                         [token](TContext* p) { return context_queries::GetConnectionToken(p) == token; });
    }
    // The first member that owns `pConnection` (directly, through a secure wrapper or a packet
    // stream); null (holder unchanged) when none or `pConnection` is null. The member indexed under the
    // connection (IndexConnection) is found in constant time; only a connection no member was indexed
    // under, or whose indexed member no longer owns it, costs a walk of the members.
    TContext* FindContextByConnection(IInternetConnection* pConnection, Holder& holder) {
        if (pConnection == nullptr) return nullptr;
        if (FindIndexedContext(pConnection, holder) != nullptr) return holder.Get();
        return FindFirst(holder, [pConnection](TContext* p) { return p->IsOwnConnection(pConnection); });
    }
    // The member indexed under `pConnection` when it still owns it; null (holder unchanged) otherwise.
    // Constant time: for a connection that can only belong to a member indexed under it (one just
    // accepted, whose member is made and indexed by the same caller).
    TContext* FindIndexedContext(IInternetConnection* pConnection, Holder& holder) {
        if (pConnection == nullptr) return nullptr;
        CPin found;  // dropped after the lock
        {
            CMutualExclusionLock lock(m_mutex);
            // An index entry goes with its member, so the entry it names is a member's: no search of
            // the members (a tree of every conversation) per event.
            SMember* const* indexed = m_byConnection.Find(pConnection);
            if (indexed == nullptr) return nullptr;
            SMember* pMember = *indexed;
            if (!pMember->ref->IsOwnConnection(pConnection)) return nullptr;
            found = pMember->shared_from_this();
        }
        holder = found->ref.Get();
        return found->ref.Get();
    }
    // Indexes member `pContext` under `pConnection`, the connection its events name, replacing the
    // member's earlier entry. Nothing when `pContext` is not a member or either is null.
    void IndexConnection(TContext* pContext, IInternetConnection* pConnection) {
        if (pContext == nullptr || pConnection == nullptr) return;
        CMutualExclusionLock lock(m_mutex);
        auto member = m_members.find(pContext);
        if (member == m_members.end()) return;
        IndexLocked(*member->second, pConnection);
    }
    // Offers a datagram to every member in set order (each that accepts accounts for it); the last that
    // accepted is stored in `holder` and returned; null (holder cleared) when none did.
    TContext* FindDatagramContext(INetworkConnectionsProvider* pCommandContextId,
                                  const char16_t* wszInterfaceName, const char* szLocalAddress,
                                  const char* szRemoteAddress, uint32_t dwRemotePort, int32_t iLength,
                                  Holder& holder) {
        TRACE_FRAME("ConSet::FDC");
        CSnapshot snapshot(*this);
        TContext* pFound = nullptr;
        for (const Holder& context : snapshot.Contexts())
            if (context_queries::AcceptDatagramIfMatches(context.Get(), pCommandContextId, wszInterfaceName,
                                                         szLocalAddress, szRemoteAddress, dwRemotePort,
                                                         iLength))
                pFound = context.Get();
        holder = pFound;
        return pFound;
    }
    // The last member, in set order, that matches the endpoint; null (holder cleared) when none.
    TContext* FindMatchingContext(INetworkConnectionsProvider* pCommandContextId,
                                  const char16_t* wszInterfaceName, const char* szLocalAddress,
                                  const char* szRemoteAddress, uint32_t dwRemotePort, uint32_t dwRemoteId,
                                  Holder& holder) {
        TRACE_FRAME("ConSet::FMC");
        CPin found;
        {
            CMutualExclusionLock lock(m_mutex);
            for (const auto& [pContext, pin] : m_members)
                if (context_queries::MatchesEndpoint(pContext, pCommandContextId, wszInterfaceName,
                                                     szLocalAddress, szRemoteAddress, dwRemotePort,
                                                     dwRemoteId))
                    found = pin;
        }
        holder = found ? found->ref.Get() : nullptr;
        return holder.Get();
    }
    // True at the first member whose pending request carries `dwRequestId`; its progress goes to
    // `*piPercentage`.
    bool HasContextForRequestID(uint32_t dwRequestId, int32_t* piPercentage) {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [pContext, member] : m_members)
            if (context_queries::MatchesRequestContextID(pContext, dwRequestId, piPercentage)) return true;
        return false;
    }
    // Every member forgets the device (its pending and sent device sets).
    void HandleDeviceDisconnection(int32_t iDeviceId) {
        CSnapshot snapshot(*this);
        for (const Holder& context : snapshot.Contexts())
            context_queries::ForgetDevice(context.Get(), iDeviceId);
    }
    // The first push-format member for (`application`, `sender`); null (holder unchanged) when none.
    TContext* GetFCMConnectionContext(const std::string& application, const std::string& sender,
                                      Holder& holder) {
        return FindFirst(
            holder, [&](TContext* p) { return context_queries::IsFCMConnectionFor(p, application, sender); });
    }

    // Takes `pContext` out of the set and drops the set's reference (after the lock); nothing when it
    // is not a member. Returns whether it was one.
    bool RemoveContext(TContext* pContext) {
        TRACE_FRAME("ConSet::Rem");
        return static_cast<bool>(Take(pContext));
    }
    // Disconnects `pContext` (no set lock held), then removes it.
    void DisconnectContext(TContext* pContext) {
        TRACE_FRAME("ConSet::DisCon");
        if (pContext == nullptr) return;
        Holder keep(pContext);
        pContext->Disconnect();
        RemoveContext(pContext);
    }
    // When `pContext` is still a member: takes it out, then disconnects it and drops the set's
    // reference, both after the lock. A context that is no longer a member is left alone, so of two
    // racing callers only one disconnects it.
    void DisconnectIfMatches(TContext* pContext) {
        TRACE_FRAME("ConSet::DIM");
        const CPin taken = Take(pContext);
        if (taken) taken->ref->Disconnect();
    }
    // Disconnects every member, then empties the set.
    void DisconnectAll() {
        TRACE_FRAME("ConSet::DisAll");
        CSnapshot snapshot(*this);
        for (const Holder& context : snapshot.Contexts()) DisconnectContext(context.Get());
        ReleaseAllContexts();
    }
    // Disconnects every member whose server-side flag equals `bServerSide`; returns how many.
    int32_t DisconnectServerSideContexts(bool bServerSide) {
        TRACE_FRAME("ConSet::DSSC");
        CSnapshot snapshot(*this);
        int32_t iCount = 0;
        for (const Holder& context : snapshot.Contexts())
            if (context->IsServerSide() == bServerSide) {
                ++iCount;
                DisconnectContext(context.Get());
            }
        return iCount;
    }
    // Disconnects every member but `pKeep` whose priority is at least `iMinPriority` and that matches
    // the remote endpoint (no interface, no local address); returns how many.
    int32_t DisconnectByPriority(INetworkConnectionsProvider* pCommandContextId, int32_t iMinPriority,
                                 const char* szRemoteAddress, uint32_t dwRemotePort, uint32_t dwRemoteId,
                                 TContext* pKeep) {
        TRACE_FRAME("ConSet::DBP");
        CSnapshot snapshot(*this, pKeep);
        int32_t iCount = 0;
        for (const Holder& context : snapshot.Contexts())
            if (GetContextPriority(context.Get()) >= iMinPriority &&
                context_queries::MatchesEndpoint(context.Get(), pCommandContextId, nullptr, nullptr,
                                                 szRemoteAddress, dwRemotePort, dwRemoteId)) {
                ++iCount;
                DisconnectContext(context.Get());
            }
        return iCount;
    }
    // Disconnects every member of `pCommandContextId` whose local address text equals `szLocalAddress`
    // byte for byte; returns how many. Null address: none.
    int32_t DisconnectMembersByLocalAddress(INetworkConnectionsProvider* pCommandContextId,
                                            const char* szLocalAddress) {
        TRACE_FRAME("ConSet::DBLA");
        if (szLocalAddress == nullptr) return 0;
        CSnapshot snapshot(*this);
        int32_t iCount = 0;
        for (const Holder& context : snapshot.Contexts())
            if (context_queries::GetCommandContextID(context.Get()) == pCommandContextId &&
                context->GetLocalAddressText() == szLocalAddress) {
                ++iCount;
                DisconnectContext(context.Get());
            }
        return iCount;
    }

    // The once-a-second step of every member: each first closes the current interval of its traffic
    // counters, then takes its periodic step, in one walk (ten thousand quiet conversations are walked
    // once a second, not twice). A member whose conversation ended and that no longer holds its
    // resources is removed; connected members that go on are counted as active, and a change of that
    // count is told to the probes. Returns 1, or 2 when a member was removed.
    int32_t Poll() {
        TRACE_FRAME("ConSetPoll");
        int32_t iResult = 1;
        int32_t iActive = 0;
        {
            const std::vector<CPin> pins = PinMembers();
            for (const CPin& pin : pins) {
                TContext* context = pin->ref.Get();
                context->StartNewTrafficPeriod();
                if (context->OnSchedulerPeriod() == 0) {
                    if (context_queries::IsConnected(context)) ++iActive;
                } else if (!context_queries::HoldsResources(context)) {
                    RemoveContext(context);
                    iResult = 2;
                }
            }
        }
        NotifyProbes(iActive);
        return iResult;
    }
    // The passes around a change of the system clock: each visits every member under the set lock; no
    // context needs anything done around it in this system.
    void HandleClockChange(bool /*bBefore*/) {
        CMutualExclusionLock lock(m_mutex);
        for ([[maybe_unused]] const auto& member : m_members) {
        }
    }

    // Adds a probe (a probe already present stays once). Null is ignored.
    void AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe) {
        if (pProbe == nullptr) return;
        CMutualExclusionLock lock(m_mutexProbes);
        m_probes.insert(pProbe);
    }
    // Removes a probe; returns how many were erased (0 or 1). Once it returns, the probe is not called
    // again (a notification under way on another thread is waited for).
    size_t RemoveActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe) {
        CMutualExclusionLock lock(m_mutexProbes);
        return m_probes.erase(pProbe);
    }

    // The priority of a member: the context's own, or the one given to AddContext. -1 when `pContext`
    // is not a member and keeps none of its own.
    int32_t GetContextPriority(TContext* pContext) {
        int32_t iStored = -1;
        {
            CMutualExclusionLock lock(m_mutex);
            auto it = m_members.find(pContext);
            if (it != m_members.end()) iStored = it->second->iPriority;
        }
        return context_queries::GetPriority(pContext, iStored);
    }
    // Number of members.
    size_t GetCount() {
        CMutualExclusionLock lock(m_mutex);
        return m_members.size();
    }
    bool IsMember(TContext* pContext) {
        CMutualExclusionLock lock(m_mutex);
        return m_members.count(pContext) != 0;
    }
    // The active count last told to the probes.
    int32_t GetLastActiveCount() const { return m_iLastActiveCount.load(std::memory_order_acquire); }

  private:
    // A member entry: the set's reference and what the set keeps for the member. Shared, so that the
    // reference outlives the entry's removal until the last pin copied under the lock is dropped
    // (always outside the lock).
    struct SMember : std::enable_shared_from_this<SMember> {
        Holder ref;
        int32_t iPriority = 0;  // for contexts that keep no priority of their own
        IInternetConnection* pIndexedConnection = nullptr;  // its key in m_byConnection, if any
    };
    using CPin = std::shared_ptr<SMember>;

    // Set lock held. Indexes `entry` under `pConnection`, replacing its earlier entry; a connection
    // indexed under another member before moves to this one.
    void IndexLocked(SMember& entry, IInternetConnection* pConnection) {
        UnindexLocked(entry);
        auto [indexed, bAdded] = m_byConnection.TryEmplace(pConnection, &entry);
        if (!bAdded) {
            (*indexed)->pIndexedConnection = nullptr;
            *indexed = &entry;
        }
        entry.pIndexedConnection = pConnection;
    }
    // Set lock held. Drops the index entry of `member` (each member has at most one, and an entry
    // names the member whose pIndexedConnection is its key).
    void UnindexLocked(SMember& member) {
        if (member.pIndexedConnection == nullptr) return;
        SMember* const* indexed = m_byConnection.Find(member.pIndexedConnection);
        if (indexed != nullptr && *indexed == &member) m_byConnection.Erase(member.pIndexedConnection);
        member.pIndexedConnection = nullptr;
    }

    // The members' pins, in set order, copied under the set lock (dropped by the caller, without it).
    // A pin keeps its member's context alive as a counted reference does, without taking the context's
    // own lock for a count: the once-a-second walk over ten thousand quiet conversations uses these.
    std::vector<CPin> PinMembers() {
        std::vector<CPin> pins;
        CMutualExclusionLock lock(m_mutex);
        pins.reserve(m_members.size());
        for (const auto& member : m_members) pins.push_back(member.second);
        return pins;
    }

    template <class Pred>
    TContext* FindFirst(Holder& holder, Pred pred) {
        CPin found;  // dropped after the lock
        {
            CMutualExclusionLock lock(m_mutex);
            for (const auto& [pContext, pin] : m_members)
                if (pred(pContext)) {
                    found = pin;
                    break;
                }
        }
        if (!found) return nullptr;
        holder = found->ref.Get();
        return found->ref.Get();
    }
    // Takes the entry of `pContext` out of the set; the set's reference goes with the returned pin.
    CPin Take(TContext* pContext) {
        CPin taken;
        {
            CMutualExclusionLock lock(m_mutex);
            auto it = m_members.find(pContext);
            if (it == m_members.end()) return taken;
            UnindexLocked(*it->second);
            taken = std::move(it->second);
            m_members.erase(it);
        }
        return taken;
    }
    // Drops the set's reference of every member still there and empties the set.
    void ReleaseAllContexts() {
        std::map<TContext*, CPin> taken;
        {
            CMutualExclusionLock lock(m_mutex);
            taken.swap(m_members);
            m_byConnection.Clear();
        }
    }
    void NotifyProbes(int32_t iActive) {
        CMutualExclusionLock lock(m_mutexProbes);
        if (m_iLastActiveCount.exchange(iActive, std::memory_order_acq_rel) == iActive) return;
        // A copy, so that a probe may add or remove probes; a probe removed meanwhile is skipped.
        const std::vector<IActiveConnectionsCountProbe*> probes(m_probes.begin(), m_probes.end());
        for (IActiveConnectionsCountProbe* pProbe : probes)
            if (m_probes.count(pProbe) != 0) pProbe->HandleActiveConnectionsCount(iActive);
    }

    CMutualExclusion m_mutex;
    std::map<TContext*, CPin> m_members;       // one reference held per member; ordered by address
    // Member entries by the connection their events name (not counted: a hit is checked with
    // IsOwnConnection, so a connection the member no longer owns can only miss). An entry goes with its
    // member (Take, ReleaseAllContexts), so every entry named here is alive and in m_members.
    // A flat table: one cache line a lookup with ten thousand conversations held.
    TPointerIndex<IInternetConnection, SMember*> m_byConnection;
    std::atomic<int32_t> m_iNextContextId{0};  // changed under the set lock
    CMutualExclusion m_mutexProbes;
    std::set<IActiveConnectionsCountProbe*> m_probes;  // probe lock
    std::atomic<int32_t> m_iLastActiveCount{0};
};
