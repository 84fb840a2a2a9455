#include "network/DatagramsListener.h"

#include "foundation/TraceFrame.h"
#include "platform/NativeThread.h"
#include "network/DatagramSender.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"
#include "records/BinaryPacketInterfaces.h"

namespace {
constexpr const char* kUnknownSender = "unknown";
// Receive buffer of a listener's socket (the kernel caps it at net.core.rmem_max): a packet stream
// sends up to its in-flight limit at once, which Linux's default of about 200 KB overflows on loopback.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

std::string SenderText(const platform::Ipv4Endpoint& from) {
    // A sender that is not IPv4 comes back as address 0, port 0.
    if (from.address == 0 && from.port == 0) return kUnknownSender;
    return platform::FormatIpv4Address(from.address);
}

void ReturnPacket(IReturnablePacket* pPacket) {
    if (pPacket != nullptr) pPacket->ReturnToPool();
}

// The listener whose datagram the calling thread is delivering now, so that a Disconnect made from
// inside the parser does not wait for its own delivery.
thread_local const CDatagramsListener* t_pDelivering = nullptr;
}  // namespace

CDatagramsListener::CDatagramsListener(INetworkConnectionsProvider* pProvider, IPacketParser* pParser)
    : m_pProvider(pProvider), m_pParser(pParser) {
    for (int i = kDeferredRecords - 1; i >= 0; --i) {
        m_records[i].pNextFree = m_pFreeRecords;
        m_pFreeRecords = &m_records[i];
    }
}

CDatagramsListener::~CDatagramsListener() {
    CMutualExclusionLock lock(m_mutex);
    // A registered handler is held by its record, so a listener being destroyed is no longer
    // registered (or its socket handlers manager is going away): close without unregistering.
    m_pProvider = nullptr;
    CloseListenerSocket();
    // Datagrams still deferred (the listener went before ProcessInput ran) give their packets back.
    for (SDeferredDatagram& record : m_records) {
        if (record.bInUse) ReturnPacket(record.pPacket);
    }
}

void CDatagramsListener::Disconnect() {
    TRACE_FRAME("DL::Dis");
    {
        CMutualExclusionLock lock(m_mutex);
        CloseListenerSocket();
    }
    WaitForDeliveries();
}

void CDatagramsListener::WaitForDeliveries() {
    // The parser was forgotten (sequentially consistent store) before the count is read: a delivery
    // that still saw the parser had counted itself first, so it is seen here and waited for.
    if (t_pDelivering == this) return;
    while (m_iDeliveriesInFlight.load(std::memory_order_seq_cst) != 0) platform::SleepMilliseconds(1);
}

void CDatagramsListener::CloseListenerSocket() {
    TRACE_FRAME("DL::SaClSo");
    const platform::SocketHandle socket = m_socket.load(std::memory_order_acquire);
    if (socket == platform::kInvalidSocket) return;
    // Unregistered while GetSocket still gives the socket the manager knows it by.
    if (m_pProvider != nullptr) m_pProvider->RemoveSocketHandler(this);
    m_socket.store(platform::kInvalidSocket, std::memory_order_release);
    m_bListening = false;
    m_pSharedSocket = nullptr;  // closes the socket unless senders made from it still hold it
    m_iPort = -1;
    m_pParser.store(nullptr, std::memory_order_seq_cst);
}

bool CDatagramsListener::StartListening(const char16_t* wszInterfaceName, const char* szLocalAddress,
                                        uint32_t dwPort, bool bBroadcast) {
    TRACE_FRAME("DL::StaLi");
    CMutualExclusionLock lock(m_mutex);
    CloseListenerSocket();
    const bool bAnyAddress = szLocalAddress == nullptr || *szLocalAddress == 0;
    const uint32_t address = bAnyAddress ? platform::kIpv4Any : platform::ParseIpv4Address(szLocalAddress);
    if (!bAnyAddress && address == platform::kIpv4None) return false;
    if (dwPort > 0xFFFF) return false;

    const platform::SocketHandle socket = platform::OpenSocket(platform::SocketKind::kDatagram);
    if (socket == platform::kInvalidSocket) return false;
    m_pSharedSocket = MakeSticky<CSocketRef>(socket);

    platform::SetReceiveBufferSize(socket, kReceiveBufferBytes);  // a smaller buffer only costs resends
    platform::SetBroadcast(socket, bBroadcast);
    if (bBroadcast) platform::SetReuseAddress(socket, true);
    const uint32_t bindAddress = bBroadcast ? platform::kIpv4Any : address;
    if (platform::Bind(socket, platform::Ipv4Endpoint{bindAddress, static_cast<uint16_t>(dwPort)}) != 0) {
        m_pSharedSocket = nullptr;
        return false;
    }

    if (bBroadcast) {
        // The address names the multicast group; join it on the chosen interfaces. Failures are
        // ignored: the socket still takes broadcasts.
        const uint32_t group = address;
        INetworkInterfaces* interfaces = m_pProvider != nullptr ? m_pProvider->GetNetworkInterfaces() : nullptr;
        const int32_t count = interfaces != nullptr ? interfaces->GetCount() : 0;
        const std::u16string name = wszInterfaceName != nullptr ? wszInterfaceName : u"";
        if (count == 0) {
            platform::JoinMulticastGroup(socket, group, platform::kIpv4Any);
        } else if (!name.empty()) {
            for (int32_t i = 0; i < count; ++i) {
                const SNetworkInterfaceEntry* entry = interfaces->GetEntry(i);
                if (entry == nullptr || name != entry->m_wszName) continue;
                platform::JoinMulticastGroup(socket, group, platform::ParseIpv4Address(entry->m_szAddress));
                break;
            }
        } else {
            for (int32_t i = 0; i < count; ++i) {
                const int32_t type = interfaces->GetType(i);
                if (type != itLoopback && type != itWired && type != itWireless) continue;
                const char* entryAddress = interfaces->GetAddress(i);
                if (entryAddress == nullptr) continue;
                platform::JoinMulticastGroup(socket, group, platform::ParseIpv4Address(entryAddress));
            }
        }
    }

    int32_t port = static_cast<int32_t>(dwPort);
    if (dwPort == 0) {
        platform::Ipv4Endpoint local;
        if (platform::GetLocalEndpoint(socket, &local) != 0) {
            m_pSharedSocket = nullptr;
            return false;
        }
        port = local.port;
    }
    m_iPort = port;
    m_szListenAddress = bAnyAddress ? "" : szLocalAddress;
    m_wszInterfaceName = wszInterfaceName != nullptr ? wszInterfaceName : u"";
    m_bListening = true;
    m_socket.store(socket, std::memory_order_release);
    return true;
}

CStickyPtr<IPacketsSender> CDatagramsListener::CreateSender() {
    TRACE_FRAME("DL::CS");
    CMutualExclusionLock lock(m_mutex);
    CStickyPtr<CDatagramSender> sender = MakeSticky<CDatagramSender>(
        m_pProvider, m_pSharedSocket.Get(), m_szListenAddress.c_str(),
        static_cast<uint32_t>(m_iPort < 0 ? 0 : m_iPort), m_wszInterfaceName.c_str());
    return CStickyPtr<IPacketsSender>(sender.Get());
}

int32_t CDatagramsListener::GetPort() {
    CMutualExclusionLock lock(m_mutex);
    return m_iPort;
}

const char* CDatagramsListener::GetAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_szListenAddress.c_str();
}

const char16_t* CDatagramsListener::GetInterfaceName() {
    CMutualExclusionLock lock(m_mutex);
    return m_wszInterfaceName.c_str();
}

void* CDatagramsListener::HandleInput() {
    TRACE_FRAME("DL::HInp");
    bool bRead = false;
    void* work = ReadDatagram(true, &bRead);
    m_bBurstDue.store(bRead, std::memory_order_relaxed);
    return work;
}

void* CDatagramsListener::ReadDatagram(bool bReported, bool* pbRead) {
    TRACE_FRAME("DL::RD");
    const char* szState = "initial";
    TRACE_VARIABLE("szState", &szState, tvtString);

    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle socket = m_socket.load(std::memory_order_acquire);
    if (socket == platform::kInvalidSocket) return nullptr;
    IPacketParser* parser = m_pParser.load(std::memory_order_acquire);

    szState = "alloc-pack";
    void* pBuffer = nullptr;
    int32_t iSize = kOwnBufferSize;
    IReturnablePacket* packet = parser != nullptr ? parser->AllocatePacketBuffer(&pBuffer, &iSize) : nullptr;
    if (packet != nullptr && (pBuffer == nullptr || iSize < 1)) {
        // A packet without a usable buffer: give it back and read into our own.
        ReturnPacket(packet);
        packet = nullptr;
    }
    if (packet == nullptr) {
        pBuffer = m_ownBuffer;
        iSize = kOwnBufferSize;
    }
    SDeferredDatagram* record = packet != nullptr && bReported ? TakeRecord() : nullptr;

    szState = "recvfrom";
    const platform::DatagramResult got =
        bReported ? platform::ReceiveFrom(socket, pBuffer, static_cast<size_t>(iSize))
                  : platform::ReceiveFromNow(socket, pBuffer, static_cast<size_t>(iSize));
    *pbRead = got.bytes >= 0;
    // An error, an empty datagram and one longer than the buffer (which would arrive cut) are dropped.
    const int32_t iLength = (got.bytes < 1 || got.truncated) ? 0 : static_cast<int32_t>(got.bytes);

    if (record != nullptr) {
        record->from = got.from;
        record->iLength = iLength;
        record->pData = pBuffer;
        record->pPacket = packet;
        return record;
    }
    lock.Unlock();
    szState = "process";
    if (iLength < 1) {
        ReturnPacket(packet);
        return nullptr;
    }
    Deliver(got.from, pBuffer, iLength, packet);
    return nullptr;
}

void CDatagramsListener::ProcessInput(void* pWork) {
    TRACE_FRAME("DL::PIO");
    if (pWork != nullptr) {
        SDeferredDatagram* record = static_cast<SDeferredDatagram*>(pWork);
        const platform::Ipv4Endpoint from = record->from;
        const int32_t iLength = record->iLength;
        const void* pData = record->pData;
        IReturnablePacket* packet = record->pPacket;
        GiveBackRecord(record);
        if (iLength < 1) {
            ReturnPacket(packet);
        } else {
            Deliver(from, pData, iLength, packet);
        }
    }
    // The datagrams queued behind the reported one are read now (a bounded burst), saving a wait and a
    // re-arming of the socket for each; answers the parser scheduled meanwhile can then go out together.
    if (!m_bBurstDue.exchange(false, std::memory_order_relaxed)) return;
    for (int i = 0; i < kReadBurst; ++i) {
        bool bRead = false;
        ReadDatagram(false, &bRead);
        if (!bRead) break;
    }
}

void CDatagramsListener::Deliver(const platform::Ipv4Endpoint& from, const void* pData, int32_t iLength,
                                 IReturnablePacket* pPacket) {
    // Counted before the parser is read, so Disconnect can wait until no delivery uses the parser.
    m_iDeliveriesInFlight.fetch_add(1, std::memory_order_seq_cst);
    IPacketParser* parser = m_pParser.load(std::memory_order_seq_cst);
    if (parser == nullptr) {  // closed meanwhile: nobody takes the datagram
        m_iDeliveriesInFlight.fetch_sub(1, std::memory_order_seq_cst);
        ReturnPacket(pPacket);
        return;
    }
    const CDatagramsListener* previous = t_pDelivering;
    t_pDelivering = this;
    parser->ProcessPacket(this, m_pProvider, SenderText(from).c_str(), from.port, pData, iLength, pPacket);
    t_pDelivering = previous;
    m_iDeliveriesInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

void CDatagramsListener::HandleError() {
    TRACE_FRAME("DL::HErr");
    // The socket stays open. Reading the pending error clears it, so that it is not reported again in
    // every cycle.
    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle socket = m_socket.load(std::memory_order_acquire);
    if (socket == platform::kInvalidSocket) return;
    int pending = 0;
    platform::GetPendingError(socket, &pending);
}

CDatagramsListener::SDeferredDatagram* CDatagramsListener::TakeRecord() {
    CMutualExclusionLock lock(m_poolMutex);
    SDeferredDatagram* record = m_pFreeRecords;
    if (record == nullptr) return nullptr;
    m_pFreeRecords = record->pNextFree;
    record->pNextFree = nullptr;
    record->bInUse = true;
    return record;
}

void CDatagramsListener::GiveBackRecord(SDeferredDatagram* pRecord) {
    CMutualExclusionLock lock(m_poolMutex);
    if (pRecord < &m_records[0] || pRecord >= &m_records[kDeferredRecords] || !pRecord->bInUse) return;
    pRecord->bInUse = false;
    pRecord->pPacket = nullptr;
    pRecord->pNextFree = m_pFreeRecords;
    m_pFreeRecords = pRecord;
}
