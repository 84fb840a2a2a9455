#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "platform/Socket.h"

class CStdSecureSession;
class CUpgradeTlsCarrier;

// The byte stream of one upgrade request over a connected non-blocking socket: plain, or through the
// program's own TLS 1.0 / SSL 3.0 client session (the one the push client uses), which takes the
// server only when its certificate is the pinned one, byte for byte. The caller's thread does every
// socket wait itself (each bounded by the time-out), so the session needs no polling thread: its
// records go through an in-memory carrier that this object fills from the socket and empties into it.
// One thread; the socket stays the caller's.
class CUpgradeConnection {
  public:
    CUpgradeConnection(platform::SocketHandle socket, int64_t llTimeoutUs);
    ~CUpgradeConnection();
    CUpgradeConnection(const CUpgradeConnection&) = delete;
    CUpgradeConnection& operator=(const CUpgradeConnection&) = delete;

    // Makes the stream a TLS client session that takes only the server certificate `certificate` (DER).
    // Call before the first SendAll.
    void StartTls(std::vector<uint8_t> certificate);
    // Sends all of `data` (with TLS, the handshake starts and the data follows once it is done). False,
    // with the reason in `strError`, on a failure or time-out.
    bool SendAll(const std::string& data, std::string& strError);
    // Reads what arrives next: the count of bytes (> 0), 0 at the end of the stream, -1 on a failure,
    // a time-out or a failed handshake (the reason in `strError`).
    int32_t Receive(char* pBuffer, size_t size, std::string& strError);

  private:
    bool WaitReady(short events) const;
    bool WriteRaw(const char* pData, size_t length, std::string& strError);
    // Hands what the session wrote to its carrier to the socket.
    bool FlushSession(std::string& strError);
    // Why the session stopped: the certificate, an alert, or the carrier's end.
    std::string DescribeSessionFailure() const;

    platform::SocketHandle m_socket;
    int64_t m_llTimeoutUs;
    CStickyPtr<CUpgradeTlsCarrier> m_pCarrier;  // with TLS only
    CStickyPtr<CStdSecureSession> m_pSession;
};
