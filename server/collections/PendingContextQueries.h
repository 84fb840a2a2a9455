#pragma once
#include <cstdint>
#include <string>

class IInternetConnection;
class INetworkConnectionsProvider;

// The questions the connections set and the automatic connection ask a member context (matching an
// endpoint or a datagram, request progress, push identity, device bookkeeping, priority). The set is a
// template over its context type: the connection context answers every one of them itself; a smaller
// stand-in context (the set's unit tests use one) may leave some out, and then gets the answer of a
// context that matches nothing and holds nothing: false, null or no change.
namespace context_queries {

// Runs `read` with the context's own lock held when the context has one (the connection context's
// conversation lock guards its state flags), else as it is. Never call it with the set lock held.
template <class TContext, class Read>
auto ReadLocked(TContext* pContext, Read read) {
    if constexpr (requires {
                      pContext->Lock(0u);
                      pContext->Unlock();
                  }) {
        pContext->Lock(0xFFFFFFFFu);
        auto result = read();
        pContext->Unlock();
        return result;
    } else {
        return read();
    }
}

// The conversation's command context id: the connections provider it belongs to.
template <class TContext>
INetworkConnectionsProvider* GetCommandContextID(TContext* pContext) {
    if constexpr (requires { pContext->GetCommandContextID(); })
        return reinterpret_cast<INetworkConnectionsProvider*>(pContext->GetCommandContextID());
    else
        return pContext->GetNetworkProvider();
}

// The token the context took at construction: its own address.
template <class TContext>
uintptr_t GetConnectionToken(TContext* pContext) {
    if constexpr (requires { pContext->GetConnectionToken(); })
        return static_cast<uintptr_t>(pContext->GetConnectionToken());
    else
        return reinterpret_cast<uintptr_t>(pContext);
}

// Whether the context still holds its resources (set at start and reconnection, cleared when it
// releases them).
// Reads the context's state under its own lock (see ReadLocked).
template <class TContext>
bool HoldsResources(TContext* pContext) {
    return ReadLocked(pContext, [pContext] {
        if constexpr (requires { pContext->HoldsResources(); })
            return pContext->HoldsResources();
        else
            return pContext->IsActive();
    });
}

// The context's connected flag, read under its own lock (see ReadLocked).
template <class TContext>
bool IsConnected(TContext* pContext) {
    return ReadLocked(pContext, [pContext] { return pContext->IsConnected(); });
}

template <class TContext>
bool HasOwnPriority() {
    return requires(TContext * p) {
        p->GetPriority();
    };
}

// The priority the automatic connection gave the context; `iStored` when the context keeps none.
template <class TContext>
int32_t GetPriority(TContext* pContext, int32_t iStored) {
    if constexpr (requires { pContext->GetPriority(); })
        return pContext->GetPriority();
    else
        return iStored;
}

template <class TContext>
void SetPriority(TContext* pContext, int32_t iPriority) {
    if constexpr (requires { pContext->SetPriority(iPriority); }) pContext->SetPriority(iPriority);
}

template <class TContext>
bool MatchesEndpoint(TContext* pContext, INetworkConnectionsProvider* pCommandContextId,
                     const char16_t* wszInterfaceName, const char* szLocalAddress,
                     const char* szRemoteAddress, uint32_t dwRemotePort, uint32_t dwRemoteId) {
    if constexpr (requires {
                      pContext->MatchesEndpoint(pCommandContextId, wszInterfaceName, szLocalAddress,
                                                szRemoteAddress, dwRemotePort, dwRemoteId);
                  })
        return pContext->MatchesEndpoint(pCommandContextId, wszInterfaceName, szLocalAddress, szRemoteAddress,
                                         dwRemotePort, dwRemoteId);
    else
        return false;
}

template <class TContext>
bool AcceptDatagramIfMatches(TContext* pContext, INetworkConnectionsProvider* pCommandContextId,
                             const char16_t* wszInterfaceName, const char* szLocalAddress,
                             const char* szRemoteAddress, uint32_t dwRemotePort, int32_t iLength) {
    if constexpr (requires {
                      pContext->AcceptDatagramIfMatches(pCommandContextId, wszInterfaceName, szLocalAddress,
                                                        szRemoteAddress, dwRemotePort, iLength);
                  })
        return pContext->AcceptDatagramIfMatches(pCommandContextId, wszInterfaceName, szLocalAddress,
                                                 szRemoteAddress, dwRemotePort, iLength);
    else
        return false;
}

template <class TContext>
bool MatchesRequestContextID(TContext* pContext, uint32_t dwRequestId, int32_t* piPercentage) {
    if constexpr (requires { pContext->MatchesRequestContextID(dwRequestId, piPercentage); })
        return pContext->MatchesRequestContextID(dwRequestId, piPercentage);
    else
        return false;
}

template <class TContext>
bool IsFCMConnectionFor(TContext* pContext, const std::string& application, const std::string& sender) {
    if constexpr (requires { pContext->IsFCMConnectionFor(application, sender); })
        return pContext->IsFCMConnectionFor(application, sender);
    else
        return false;
}

template <class TContext>
void ForgetDevice(TContext* pContext, int32_t iDeviceId) {
    if constexpr (requires { pContext->ForgetDevice(iDeviceId); }) pContext->ForgetDevice(iDeviceId);
}

}  // namespace context_queries
