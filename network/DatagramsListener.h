#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/SocketObjectFactory.h"
#include "network/SocketRef.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Socket.h"

class INetworkConnectionsProvider;

// A bound UDP socket whose datagrams go to a packet parser. The connections provider makes it, starts
// it and registers it with the socket traffic listener; the polling thread then calls HandleInput for
// every readable report, which reads one datagram. When the parser offers a buffer of its own (a
// pooled packet), the datagram is read into it and handed to the parser from ProcessInput, once the
// socket is free to be waited on again; otherwise it is read into the listener's own 4096-byte buffer
// and handed over at once (valid only during ProcessPacket). ProcessInput then reads up to kReadBurst
// datagrams already queued on the socket, without waiting, and hands each over at once. A datagram
// longer than the buffer is dropped whole, never cut; so is an empty one or a receive error.
//
// Always created as AutoDeleteThreadObjectImpl<CDatagramsListener>. Thread-safe: the lock guards the
// socket and its closing; the parser is called without it. Disconnect forgets the parser and returns only
// when no delivery on another thread is still inside it, so the parser may go once Disconnect returns
// (a Disconnect made from inside the parser does not wait for its own delivery).
class CDatagramsListener : public IDatagramsListenerObject, public ISocketTrafficHandler {
public:
    static constexpr int32_t kOwnBufferSize = 4096;
    static constexpr int kDeferredRecords = 5;
    static constexpr int kReadBurst = 16;  // datagrams already queued read after a reported one

    CDatagramsListener(INetworkConnectionsProvider* pProvider, IPacketParser* pParser);
    ~CDatagramsListener() override;
    CDatagramsListener(const CDatagramsListener&) = delete;
    CDatagramsListener& operator=(const CDatagramsListener&) = delete;

    // IPacketsReceiver. Disconnect unregisters and closes; senders made from this listener keep the
    // socket open until the last of them is disconnected.
    void Disconnect() override;
    CStickyPtr<IPacketsSender> CreateSender() override;
    int32_t GetPort() override;
    const char* GetAddress() override;
    const char16_t* GetInterfaceName() override;

    // Opens a UDP socket, binds it to `szLocalAddress` (null or empty: any) and `dwPort` (0: chosen by
    // the system, then readable through GetPort). With `bBroadcast` the socket takes broadcasts, binds
    // to any address and joins `szLocalAddress` as a multicast group on the interface named
    // `wszInterfaceName` (or on every loopback, wired and wireless interface when none is named).
    // False when the socket cannot be opened or bound, or the address text is not an address.
    bool StartListening(const char16_t* wszInterfaceName, const char* szLocalAddress, uint32_t dwPort,
                        bool bBroadcast) override;
    ISocketTrafficHandler* GetTrafficHandler() override { return this; }

    // ISocketTrafficHandler; called by the polling thread.
    uint32_t GetWantedEvents() override { return kWantInput; }
    platform::SocketHandle GetSocket() override { return m_socket.load(std::memory_order_acquire); }
    void* HandleInput() override;
    void ProcessInput(void* pWork) override;
    void HandleOutput() override {}
    void HandleError() override;

private:
    // One datagram received into a parser's buffer, waiting for ProcessInput.
    struct SDeferredDatagram {
        platform::Ipv4Endpoint from;
        int32_t iLength = 0;
        const void* pData = nullptr;
        IReturnablePacket* pPacket = nullptr;
        bool bInUse = false;
        SDeferredDatagram* pNextFree = nullptr;
    };

    void CloseListenerSocket();  // lock held
    void WaitForDeliveries();    // lock not held
    // Reads one datagram. `bReported`: the socket was reported readable; the read waits as a plain read
    // does and a parser's buffer defers the delivery to ProcessInput (the record is returned). Otherwise
    // only a datagram already queued is read, and it is delivered at once. `*pbRead`: a datagram (even
    // an empty or cut one, which is dropped) was taken off the socket.
    void* ReadDatagram(bool bReported, bool* pbRead);
    SDeferredDatagram* TakeRecord();
    void GiveBackRecord(SDeferredDatagram* pRecord);
    void Deliver(const platform::Ipv4Endpoint& from, const void* pData, int32_t iLength, IReturnablePacket* pPacket);

    CMutualExclusion m_mutex;
    std::atomic<platform::SocketHandle> m_socket{platform::kInvalidSocket};
    int32_t m_iPort = -1;
    std::string m_szListenAddress;
    std::u16string m_wszInterfaceName;
    bool m_bListening = false;
    CStickyPtr<CSocketRef> m_pSharedSocket;
    INetworkConnectionsProvider* m_pProvider;
    std::atomic<IPacketParser*> m_pParser;
    std::atomic<int32_t> m_iDeliveriesInFlight{0};  // deliveries between reading the parser and returning
    std::atomic<bool> m_bBurstDue{false};           // HandleInput read a datagram: ProcessInput reads on

    CMutualExclusion m_poolMutex;
    SDeferredDatagram m_records[kDeferredRecords];
    SDeferredDatagram* m_pFreeRecords = nullptr;

    uint8_t m_ownBuffer[kOwnBufferSize];
};
