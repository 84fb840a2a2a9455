#pragma once
#include <cstdint>

#include "network/SocketHandlersManager.h"
#include "network/SocketTrafficHandler.h"

// The readiness loop that the rest of the system holds: one per process, made at start-up, given to
// the socket connections provider (which registers the sockets it makes) and to the management
// polling thread (which waits on it). Owns its socket handlers manager. Thread-safe as the manager is;
// it must outlive every thread that waits on it.
class CSocketTrafficListener : public ISocketTrafficListener {
public:
    CSocketTrafficListener() = default;
    ~CSocketTrafficListener() override = default;
    CSocketTrafficListener(const CSocketTrafficListener&) = delete;
    CSocketTrafficListener& operator=(const CSocketTrafficListener&) = delete;

    int32_t Wait(uint32_t timeoutMs) override;
    int64_t GetAndResetIdleTime() override;
    void AddHandler(ISocketTrafficHandler* pHandler) override;
    void RemoveHandler(ISocketTrafficHandler* pHandler) override;
    void RemoveHandlerBeforeClose(ISocketTrafficHandler* pHandler) override;
    void UpdateHandler(ISocketTrafficHandler* pHandler) override;
    void WakeWaiters() override;

    CSocketHandlersManager& GetManager() { return m_manager; }

private:
    CSocketHandlersManager m_manager;
};
