#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// The interfaces of the listening and datagram objects that a connections provider makes: TCP
// connections servers, datagram listeners and senders, and the consumers of datagrams.

class INetworkConnectionsProvider;
class IReturnablePacket;  // a pooled binary packet that owns a receive buffer
class IPacketsSender;

// A listening TCP port.
class IConnectionsListener : public IDisconnectable {
public:
    // The bound port, -1 when closed.
    virtual int32_t GetListeningPort() = 0;
};

// A bound datagram socket that hands every datagram to its packet parser.
class IPacketsReceiver : public IDisconnectable {
public:
    // A new sender that sends from this receiver's socket (so replies leave from the port the peer
    // wrote to). Returns the caller's counted reference; a closed receiver gives a sender without a
    // socket.
    virtual CStickyPtr<IPacketsSender> CreateSender() = 0;
    virtual int32_t GetPort() = 0;
    // The listen address (dotted text, empty for any) and the interface name it was started with.
    virtual const char* GetAddress() = 0;
    virtual const char16_t* GetInterfaceName() = 0;
};

// Sends datagrams to one target.
class IPacketsSender : public IDisconnectable {
public:
    // Sets the target (a dotted address, or a name when `bAllowNameLookup`). True when the target
    // address is known now.
    virtual bool SetTarget(const char* szHost, bool bAllowNameLookup, bool bBroadcast, uint32_t dwPort) = 0;
    // Sends one datagram. Returns the bytes sent, -1 on a socket error, 0 when the target is unknown.
    virtual int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t unused) = 0;
    // The target address (dotted; empty until known) and the local port.
    virtual const char* GetAddress() = 0;
    virtual uint32_t GetPort() = 0;
    // True when the sender has a socket and its target address is known.
    virtual bool IsValid() = 0;
};

// The consumer of a datagram listener's datagrams.
class IPacketParser {
public:
    // One datagram of `iLength` ≥ 1 bytes from `szSenderAddress` ("unknown" when it cannot be
    // formatted) and `dwSenderPort`. With `pPacket` the data lies in the packet's buffer and the
    // parser takes the packet over; without, the data is valid only during the call. Result unused.
    virtual int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                                  const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                                  int32_t iLength, IReturnablePacket* pPacket) = 0;
    // Offers a buffer for the next datagram: returns the packet that owns it with `*ppData` and
    // `*piSize` set, or null to let the listener use its own buffer.
    virtual IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) = 0;

protected:
    virtual ~IPacketParser() = default;
};
