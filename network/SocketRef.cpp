/*
 * Closes the shared socket once, so its users must not.
 */
#include "network/SocketRef.h"

CSocketRef::~CSocketRef() {
    // Still invalid when no socket was ever stored.
    if (m_hSocket != platform::kInvalidSocket) platform::CloseSocket(m_hSocket);
}
