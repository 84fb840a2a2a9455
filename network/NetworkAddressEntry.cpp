/*
 * Manages the datagram listener of one local address. Listener and port change together under the
 * entry's lock, while creating, logging and disconnecting happen outside it, so slow or re-entrant
 * calls can't block the entry. Whoever swaps the listener out under the lock is the one who
 * disconnects it.
 */
#include "network/NetworkAddressEntry.h"

#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"

SNetworkAddressEntry::SNetworkAddressEntry(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger,
                                           std::string szAddress, std::u16string wszInterfaceName, int32_t iRank,
                                           int32_t iType)
    : m_szAddress(std::move(szAddress)),
      m_wszInterfaceName(std::move(wszInterfaceName)),
      m_iRank(iRank),
      m_iType(iType),
      m_pProvider(pProvider),
      m_pLogger(pLogger) {}

SNetworkAddressEntry::~SNetworkAddressEntry() { DisconnectPacketsReceiver(); }

CStickyPtr<IPacketsReceiver> SNetworkAddressEntry::TakePacketsReceiver() {
    CMutualExclusionLock lock(m_mutex);
    m_dwPort = 0;
    // Leaves the member null, so of two threads stopping at once only one gets the listener to
    // disconnect.
    return std::exchange(m_pPacketsReceiver, CStickyPtr<IPacketsReceiver>());
}

bool SNetworkAddressEntry::StartDatagramListener(uint32_t& dwPort, IPacketParser* pParser) {
    TRACE_FRAME("NAE::SatDL");
    // The old listener goes first, so a restart on the same port doesn't compete with it.
    DisconnectPacketsReceiver();
    CStickyPtr<IPacketsReceiver> receiver;
    if (m_pProvider != nullptr) {
        receiver = m_pProvider->CreateDatagramsListener(m_wszInterfaceName.c_str(), m_szAddress.c_str(), &dwPort,
                                                        false, pParser);
    }
    CStickyPtr<IPacketsReceiver> replaced;
    {
        CMutualExclusionLock lock(m_mutex);
        // Another thread may have started one meanwhile: the newest wins, the other is closed below.
        replaced = std::exchange(m_pPacketsReceiver, receiver);
        // Read after the provider call, so a request for port 0 records the port that was written
        // back.
        m_dwPort = receiver ? dwPort : 0;
    }
    if (replaced) replaced->Disconnect();
    return static_cast<bool>(receiver);
}

void SNetworkAddressEntry::StopDatagramListener(uint32_t dwPort) {
    TRACE_FRAME("NAE::StoDL");
    CStickyPtr<IPacketsReceiver> receiver;
    {
        CMutualExclusionLock lock(m_mutex);
        // Port 0 matches whatever is open; a stop meant for another port leaves the current
        // listener alone.
        if (dwPort != 0 && dwPort != m_dwPort) return;
        receiver = std::exchange(m_pPacketsReceiver, CStickyPtr<IPacketsReceiver>());
        m_dwPort = 0;
    }
    if (receiver) receiver->Disconnect();
}

void SNetworkAddressEntry::DisconnectPacketsReceiver() {
    TRACE_FRAME("NAE::DPR");
    CStickyPtr<IPacketsReceiver> receiver = TakePacketsReceiver();
    if (!receiver) return;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Disconnecting packets receiver");
        message.AddParameter(u"Interface", m_wszInterfaceName);
        message.AddParameter(u"Address", m_szAddress);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    receiver->Disconnect();
}

bool SNetworkAddressEntry::IsListening() {
    // The answer may be outdated once the lock is released; to use the listener, take it with
    // GetPacketsReceiver and test that.
    CMutualExclusionLock lock(m_mutex);
    return static_cast<bool>(m_pPacketsReceiver);
}

uint32_t SNetworkAddressEntry::GetPort() {
    CMutualExclusionLock lock(m_mutex);
    return m_dwPort;
}

CStickyPtr<IPacketsReceiver> SNetworkAddressEntry::GetPacketsReceiver() {
    CMutualExclusionLock lock(m_mutex);
    // The copy is counted under the lock, so the object stays alive for the caller even if the
    // entry drops it, though it may by then be disconnected.
    return m_pPacketsReceiver;
}
