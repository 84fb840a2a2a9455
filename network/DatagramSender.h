#pragma once
#include <cstdint>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/AddressResolution.h"
#include "network/SocketObjectFactory.h"
#include "network/SocketRef.h"
#include "platform/Socket.h"

class INetworkConnectionsProvider;

// Result codes a datagram sender hands to the completion handler besides the system error codes.
constexpr int32_t kDatagramNothingSent = -789;    // sendto took none of a non-empty datagram
constexpr int32_t kDatagramTargetUnknown = -797;  // no target address is known: nothing was sent

// Sends datagrams to one target, from a socket of its own (made by the connections provider) or from
// the socket of the datagram listener that made it (so replies leave from the port the peer wrote to).
// Always created as AutoDeleteThreadObjectImpl<CDatagramSender>.
//
// Thread-safe: a lock guards the socket and the target, so a Send never uses a socket that Disconnect
// closed (Linux reuses descriptor numbers at once). Completion handlers are called without the lock,
// on the caller's thread, before Send returns.
class CDatagramSender : public IDatagramSenderObject {
public:
    explicit CDatagramSender(INetworkConnectionsProvider* pProvider);
    // A sender on a listener's shared socket (null or invalid: a sender without a socket).
    CDatagramSender(INetworkConnectionsProvider* pProvider, CSocketRef* pSharedSocket, const char* szLocalAddress,
                    uint32_t dwLocalPort, const char16_t* wszInterfaceName);
    ~CDatagramSender() override;
    CDatagramSender(const CDatagramSender&) = delete;
    CDatagramSender& operator=(const CDatagramSender&) = delete;

    // Closes the sender's socket (a shared one is only released) and drops its resolver. The target
    // stays set. Nothing when there is no socket.
    void Disconnect() override;
    // Stores the target and resolves it: a dotted address at once; a name only when `bAllowNameLookup`
    // (through the sender's own resolver). True when the target address is known now.
    bool SetTarget(const char* szHost, bool bAllowNameLookup, bool bBroadcast, uint32_t dwPort) override;
    // Sends one datagram of `iLength` bytes to the target. Returns the bytes sent, -1 on a socket error,
    // 0 when the target is unknown (after one more try to resolve it). `pHandler` (may be null) is told
    // (pData, bytes sent or 0, result code) before Send returns: 0, a system error code,
    // kDatagramNothingSent or kDatagramTargetUnknown. A negative length or null data with a positive
    // length sends nothing: -1 with kErrorInvalidParameter.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t unused) override;
    // The target address as dotted text (empty until known). Valid until the target changes.
    const char* GetAddress() override;
    // The local port (0 when the sender has no bound socket).
    uint32_t GetPort() override;
    bool IsValid() override;

    // Opens a UDP socket of its own bound to any address and a port the system chooses. False when
    // that failed; the sender then has no socket (or no local port) and reports itself invalid.
    bool OpenOwnSocket() override;

    platform::SocketHandle GetSocketForTesting();

private:
    // Resolves the stored target host; lock held. True when the target address is known.
    bool ResolveTarget();
    void CloseLocked();

    CMutualExclusion m_mutex;
    platform::Ipv4Endpoint m_target;  // address 0 while unknown
    platform::SocketHandle m_socket = platform::kInvalidSocket;
    bool m_bOwnsSocket = false;
    bool m_bBroadcast = false;
    bool m_bAllowNameLookup = false;
    std::string m_szLocalAddress;
    std::string m_szTargetHost;
    std::string m_szTargetAddress;
    std::u16string m_wszInterfaceName;
    uint32_t m_dwLocalPort = 0;
    uint32_t m_dwTargetPort = 0;
    CStickyPtr<CSocketRef> m_pSharedSocket;
    INetworkConnectionsProvider* m_pProvider;
    CStickyPtr<IHostAddressResolver> m_pResolver;
};
