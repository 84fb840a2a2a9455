// GPS tracker reports: identification of the tracker, its device channel, and the report turned into
// the server's own device packets (location, count value, battery, signal).
#include <cmath>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "connection/TrackerMessage.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/TransportInterfaces.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/packets/TrackerInformationRetriever.h"
#include "server/packets/TrackerState.h"

namespace {

// Command permissions of the monitors that receive each report packet.
constexpr int32_t kViewLocationPermission = 23;
constexpr int32_t kViewSignalPermission = 24;
constexpr int32_t kViewBatteryPermission = 26;
// Location flags of a tracker location: 0x8 coordinates, 0x10 with time, 0x2 with a count value.
constexpr uint32_t kLocationCoordinates = 0x8;
// The location flags combine: coordinates with a time and a count value give 0x8 | 0x10 | 0x2 =
// 0x1A.
constexpr uint32_t kLocationTimed = 0x10;
constexpr uint32_t kLocationCounted = 0x2;
constexpr uint32_t kBatteryPartialPowerValid = 0x4;
constexpr int32_t kChargingStateDischarging = 1;

// The level is tested before the message is built, so refused reports cost little when logging is
// off. A null wszName logs the text alone, and strValue is then ignored.
void LogTrackerRefusal(IXMLLogger* pLogger, const char16_t* wszText, const char16_t* wszName,
                       const std::string& strValue) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    if (wszName != nullptr) message.AddParameter(wszName, strValue);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// Defined here, where STrackerState is a complete type, as deleting needs its full definition.
void CMessagingProtocolManagement::STrackerStateDeleter::operator()(STrackerState* pState) const {
    delete pState;
}

// Does nothing when the state exists. The setters below call it too, so they may run before or
// after the manager's own initialization without losing what was set.
void CMessagingProtocolManagement::InitializeTrackerPackets() {
    if (!m_pTrackerState) m_pTrackerState.reset(new STrackerState());
}

void CMessagingProtocolManagement::ReleaseTrackerPackets() {
    // The application's objects may go after the manager released its resources: forget them.
    if (!m_pTrackerState) return;
    // Only the pointers are cleared. The state object stays, and with it the admission mutex and
    // the counter of refused texts.
    m_pTrackerState->pRetriever.store(nullptr);
    m_pTrackerState->pFileAgents.store(nullptr);
}

void CMessagingProtocolManagement::SetTrackerInformationRetriever(ITrackerInformationRetriever* pRetriever) {
    InitializeTrackerPackets();
    m_pTrackerState->pRetriever.store(pRetriever);
}

void CMessagingProtocolManagement::SetMobileStreamersLimit(int32_t iLimit) {
    InitializeTrackerPackets();
    // AdmitTrackerDevice reads the limit under this mutex, so a change can't fall between its
    // check and its count. A negative value means no limit and 0 refuses each new tracker.
    // Lowering the limit drops no tracker that already has a channel.
    CMutualExclusionLock lock(m_pTrackerState->mutexAdmission);
    m_iTrackerLimit = iLimit;
}

int64_t CMessagingProtocolManagement::GetRefusedTrackerTexts() const {
    // Reads 0 as long as the state has not been created.
    return m_pTrackerState ? m_pTrackerState->llRefusedTrackerTexts.load() : 0;
}

void CMessagingProtocolManagement::CountRefusedTrackerText(CMessagingConnectionContext*) {
    if (m_pTrackerState) ++m_pTrackerState->llRefusedTrackerTexts;
}

// The way in for a report that arrived on a connection of its own. The context is passed along, so
// no datagram context is looked for and the receiver can be null.
void CMessagingProtocolManagement::HandleTrackerMessage(CMessagingConnectionContext* pContext,
                                                        const STrackerMessage& message) {
    if (pContext == nullptr) return;
    HandleTrackerPacket(nullptr, 0, pContext->GetRemoteAddress().c_str(), pContext->GetRemotePort(), pContext,
                        message);
}

// The way in for a raw datagram. True means that the bytes parsed as a tracker message, not that
// the report was accepted: an unknown device or a reached limit still gives true.
bool CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver* pReceiver,
                                                       const char* szSenderAddress, uint32_t dwSenderPort,
                                                       const void* pData, int32_t iLength) {
    TRACE_FRAME("MPM::HTPD");
    if (pData == nullptr || iLength < 1 || szSenderAddress == nullptr) return false;
    STrackerMessage message;
    if (!message.Parse(static_cast<const char*>(pData), iLength)) return false;
    HandleTrackerPacket(pReceiver, 0, szSenderAddress, dwSenderPort, nullptr, message);
    return true;
}

// Both ways in meet here. The report passes a row of gates: a running manager, a retriever, a
// known tracker, a positive device id that isn't local, a connection context, and admission. Only
// then is it distributed. Each gate ends the handling by returning, and no context or channel is
// made before the id has been accepted.
void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver* pReceiver, uint32_t,
                                                       const char* szSenderAddress, uint32_t dwSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       const STrackerMessage& message) {
    TRACE_FRAME("MPM::HTP");
    // The later steps use the tracker state and the channel map without testing them again, so
    // both have to be checked here.
    if (IsReleased() || !m_pTrackerState || !m_pDeviceChannels) return;
    IXMLLogger* pLogger = m_pLogger.Get();
    // Loaded once into a local, because ReleaseTrackerPackets may set the pointer to null on
    // another thread between the test and the call.
    ITrackerInformationRetriever* pRetriever = m_pTrackerState->pRetriever.load();
    if (pRetriever == nullptr) {
        LogTrackerRefusal(pLogger, u"Tracker packet but missing information retriever", u"IMEI",
                          message.strId);
        return;
    }
    // This counted pointer has to live until the end of the method, since AdmitTrackerDevice
    // receives only the raw pointer.
    CStickyPtr<IHasCaptureDeviceInformation> information =
        pRetriever->RetrieveTrackerInformation(message.strId);
    if (!information) {
        LogTrackerRefusal(pLogger, u"Tracker packet for unknown device", u"IMEI", message.strId);
        return;
    }
    const CCaptureDeviceConfiguration* pConfiguration = information->GetConfiguration();
    // A missing configuration becomes id 0 and is refused just below. AdmitTrackerDevice relies on
    // that when it dereferences the configuration.
    const int32_t iDeviceId = pConfiguration != nullptr ? pConfiguration->DeviceID : 0;
    if (iDeviceId <= 0) {
        LogTrackerRefusal(pLogger, u"Invalid device identifier", nullptr, std::string());
        return;
    }
    // A device that this server runs itself must not also get a tracker channel under the same id.
    if (IsLocalDevice(iDeviceId)) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage log(u"Handling config for a local device");
            log.AddParameter(u"Device ID", iDeviceId);
            log.Log(pLogger, kLogLevelNormal);
        }
        return;
    }
    // Keeps a found or new datagram context alive for the rest of the method, as pContext is only
    // a raw pointer to it.
    CStickyPtr<CMessagingConnectionContext> datagramContext;
    if (pContext == nullptr) {
        pContext = FindOrAddTrackerDatagramContext(pReceiver, szSenderAddress, dwSenderPort, datagramContext);
        if (pContext == nullptr) return;
    }
    if (!AdmitTrackerDevice(iDeviceId, information.Get(), pContext)) return;
    DistributeTrackerReport(iDeviceId, message);
}

// Gives the datagrams of one sender a shared context, so that a tracker without a connection can
// be treated like one that has it. The returned pointer is valid as long as `holder` keeps its
// reference; null means that no context could be had.
CMessagingConnectionContext* CMessagingProtocolManagement::FindOrAddTrackerDatagramContext(
    IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
    CStickyPtr<CMessagingConnectionContext>& holder) {
    TRACE_FRAME("MPM::FATDC");
    if (pReceiver == nullptr || !m_pConnectionContextsSet || szSenderAddress == nullptr) return nullptr;
    // Covers the search and the insertion together; otherwise two datagrams from one new endpoint
    // could both find nothing and insert two contexts. It is released on return, before
    // AdmitTrackerDevice takes the same mutex.
    CMutualExclusionLock lock(m_pTrackerState->mutexAdmission);
    {
        CConnectionContextsSet::CSnapshot snapshot(*m_pConnectionContextsSet);
        for (const auto& context : snapshot.Contexts()) {
            // Both the format and the sender's address and port must match, so a context of
            // another kind with the same endpoint is not taken for a tracker's.
            if (context->GetConnectionFormat() == cfTrackerUDP &&
                context->MatchesEndpoint(nullptr, nullptr, nullptr, szSenderAddress, dwSenderPort, 0)) {
                // The reference is taken while the snapshot still exists, so the context can't go
                // away in between.
                holder = context;
                return holder.Get();
            }
        }
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(false);
    if (!context->StartUDPClientConnection(this, pReceiver, szSenderAddress, szSenderAddress, dwSenderPort,
                                           m_pLogger.Get(), nullptr, cfTrackerUDP)) {
        // The context was not inserted yet, so it only has to give back what it holds.
        context->ReleaseResources();
        return nullptr;
    }
    // The endpoint, interface and timeouts are set before the insertion, so other threads that
    // walk the set meet a context that is already set up.
    context->SetLocalUDPEndpoint(static_cast<uint32_t>(pReceiver->GetPort()), pReceiver->GetAddress());
    context->SetLocalInterfaceName(pReceiver->GetInterfaceName());
    context->SetTimeouts(m_iConnectionTimeoutBase, true);
    InsertConnectionContext(context.Get());
    context->LogConnectionEvent(u"Tracker Packet Session Beginning");
    context->ReportConnectionState(true);
    holder = context;
    return holder.Get();
}

// Makes sure that the device has a channel tied to this connection. True lets the report go on;
// false means that the limit was reached or that the channel map didn't take the new channel.
bool CMessagingProtocolManagement::AdmitTrackerDevice(int32_t iDeviceId,
                                                      IHasCaptureDeviceInformation* pInformation,
                                                      CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::ATD");
    // One admission at a time: the limit check, the new channel and the count are one step, so that
    // two reports of one tracker never list two channels or count it twice.
    CMutualExclusionLock lock(m_pTrackerState->mutexAdmission);
    CStickyPtr<CCaptureDeviceChannel> channel;
    // A device that already has a channel skips the limit. When its report comes from a new
    // endpoint, the new context is added to the channel, and the records are not loaded again.
    if (m_pDeviceChannels->FindDevice(iDeviceId, channel) != nullptr) {
        if (!channel->IsConnectedThrough(pContext)) channel->AddConnection(pContext);
        return true;
    }
    // The count is compared before it grows: with a limit of 2, a tracker is admitted at a count
    // of 1 and refused at 2.
    if (m_iTrackerLimit >= 0 && m_iTrackerLimit <= m_iTrackerCount.load()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Tracker Rejection (mobile streamers limit reached)");
            log.AddParameter(u"Device ID", iDeviceId);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    // The channel is filled completely before it is put into the map, since other threads can find
    // it from that moment on.
    channel = MakeSticky<CCaptureDeviceChannel>();
    channel->AddConnection(pContext);
    channel->SetConfiguration(*pInformation->GetConfiguration());
    // Status, rules, extension and list are optional; where the application returns null, the new
    // channel keeps its own defaults.
    if (const CCaptureDeviceStatus* pStatus = pInformation->GetStatus()) channel->SetStatusRecord(*pStatus);
    if (const CCaptureDeviceRules* pRules = pInformation->GetRules()) channel->SetRulesRecord(*pRules);
    if (const CCaptureDeviceStatusExtension* pExtension = pInformation->GetStatusExtension())
        channel->SetStatusExtensionRecord(*pExtension);
    if (const std::vector<SFence>* pList = pInformation->GetInformationList())
        channel->SetInformationList(*pList);
    channel->SetLogger(m_pLogger.Get());
    channel->SetTracker(true);
    bool bNewConnection = true;
    // Passed to the map and read again after the call, where its value decides whether this
    // tracker is counted.
    int32_t iKind = CCaptureDeviceChannelsMap::ekNew;
    if (!m_pDeviceChannels->AddNewCaptureDeviceChannel(-1, channel.Get(), pContext, bNewConnection, iKind)) {
        // Undoes the AddConnection above, so the context isn't left tied to a channel that was
        // never listed.
        channel->RemoveConnection(pContext);
        return false;
    }
    // Counted only when this channel was listed; a device that arrived meanwhile took the conversation.
    if (iKind == CCaptureDeviceChannelsMap::ekNew) ++m_iTrackerCount;
    return true;
}

// Sends on what the flags of the message say it contains. Position, battery and signal are handled
// independently, so one report can give several packets; a count value travels inside the location
// when there is one and gets its own packet only without it. Where monitor handlers exist, they
// are told apart from the pool packets, which go out by permission.
void CMessagingProtocolManagement::DistributeTrackerReport(int32_t iDeviceId,
                                                           const STrackerMessage& message) {
    TRACE_FRAME("MPM::DTR");
    const uint32_t dwDeviceId = static_cast<uint32_t>(iDeviceId);
    // Each packet is a pool packet: monitor sends may complete after this returns, and the packet goes
    // back to the pool with its last send. A distribution that kept nothing gives it back here.
    const auto distribute = [this, iDeviceId](SBinaryPacketFields* pPacket, int32_t iPermission) {
        // The status has to be set before the packet is handed over, because a send may finish,
        // and give the packet back, before the distribution returns.
        pPacket->m_ebpsPacketStatus.store(ebpsSendOnce, std::memory_order_release);
        if (!DistributeDevicePacketToRelevantMonitors(iDeviceId, pPacket, iPermission, false))
            ReturnPacketToPool(pPacket);
    };
    // Can yield null, so each use tests the result; the report then goes without that packet while
    // the other steps still run.
    const auto take = [this](uint32_t dwType) { return AllocateBinaryPacket(dwType); };

    if ((message.dwFlags & STrackerMessage::tfPosition) != 0) {
        SDeviceLocation location;
        location.m_dwDeviceID = dwDeviceId;
        location.m_dLatitude = message.dLatitude;
        location.m_dLongitude = message.dLongitude;
        // Starts with the coordinates alone; the time and count flags are added only together with
        // their values, so a receiver can tell a missing time from a timestamp of 0.
        location.m_dwFlags = kLocationCoordinates;
        location.m_qwTimestamp = 0;
        if ((message.dwFlags & STrackerMessage::tfTime) != 0) {
            location.m_qwTimestamp = message.dwTime;
            location.m_dwFlags |= kLocationTimed;
        }
        if ((message.dwFlags & STrackerMessage::tfCount) != 0) {
            location.m_dwAuxValue = static_cast<uint32_t>(message.iCount);
            location.m_dwFlags |= kLocationCounted;
        }
        // Comes before the packet is taken, so the server's own handling of the location doesn't
        // depend on a packet being available.
        AcceptDeviceLocation(location, nullptr);
        if (SBinaryPacketFields* pPacket = take(bptLocation)) {
            if (pPacket->CreateLocationPacket(location))
                distribute(pPacket, kViewLocationPermission);
            else
                ReturnPacketToPool(pPacket);
        }
    } else if ((message.dwFlags & STrackerMessage::tfCount) != 0) {
        // Reached only without a position. The handlers may be absent, and the packet below is
        // sent regardless.
        if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBinaryRecord27(iDeviceId, message.iCount);
        if (SBinaryPacketFields* pPacket = take(bptDeviceValue)) {
            if (pPacket->CreateDeviceValuePacket(dwDeviceId, static_cast<uint32_t>(message.iCount)))
                distribute(pPacket, kViewLocationPermission);
            else
                ReturnPacketToPool(pPacket);
        }
    }
    if ((message.dwFlags & STrackerMessage::tfBattery) != 0) {
        SBatteryInfo battery;
        battery.m_dwDeviceID = dwDeviceId;
        // Marks the one value that the tracker supplies, so the other battery fields aren't read
        // as reported.
        battery.m_dwFlags = kBatteryPartialPowerValid;
        battery.m_dValueA = message.dBattery;
        CStickyPtr<CCaptureDeviceChannel> channel;
        // Looked up again because the channel may have left the map since admission; the stored
        // record is then skipped and the monitors are still told.
        if (m_pDeviceChannels->FindDevice(iDeviceId, channel) != nullptr) {
            // A copy is changed and written back whole, which keeps the extension's other fields
            // as they were.
            CCaptureDeviceStatusExtension extension = channel->GetStatusExtension();
            extension.SetBatteryPartialPower(message.dBattery);
            extension.SetBatteryChargingState(kChargingStateDischarging);
            channel->SetStatusExtensionRecord(extension);
        }
        if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBatteryStatus(battery);
        if (SBinaryPacketFields* pPacket = take(bptBattery)) {
            if (pPacket->CreateBatteryPacket(battery))
                distribute(pPacket, kViewBatteryPermission);
            else
                ReturnPacketToPool(pPacket);
        }
    }
    if ((message.dwFlags & STrackerMessage::tfSignal) != 0) {
        // 0..1 of the signal range as a byte: 31/31 gives 255, 15/31 gives 123.
        const uint8_t uchSignal =
            static_cast<uint8_t>(static_cast<int32_t>(std::trunc(message.dSignal * 255.0)) & 0xFF);
        // The handlers get the same byte as the packet below, so both routes show one signal
        // level.
        if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBinaryRecord20(iDeviceId, uchSignal);
        if (SBinaryPacketFields* pPacket = take(bptDeviceFlag)) {
            if (pPacket->CreateDeviceFlagPacket(dwDeviceId, uchSignal))
                distribute(pPacket, kViewSignalPermission);
            else
                ReturnPacketToPool(pPacket);
        }
    }
}
