#pragma once
#include "foundation/Sticky.h"
#include "platform/Socket.h"

// One socket shared by a datagram listener and the senders made from it. Always created as
// AutoDeleteThreadObjectImpl<CSocketRef>; the creator stores the socket after construction, and the
// socket is closed when the last reference goes.
class CSocketRef : public ISticky {
public:
    CSocketRef() = default;
    explicit CSocketRef(platform::SocketHandle hSocket) : m_hSocket(hSocket) {}
    ~CSocketRef() override;
    CSocketRef(const CSocketRef&) = delete;
    CSocketRef& operator=(const CSocketRef&) = delete;

    platform::SocketHandle m_hSocket = platform::kInvalidSocket;
};
