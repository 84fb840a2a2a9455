// The messages that open a conversation, the connection messages of a device for a monitor, the
// device's user, and the access request between two devices' users (command 97).
#include <algorithm>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EarthTimeSource.h"
#include "server/collections/AccessLists.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorChannelsMap.h"

namespace {

constexpr int32_t kMaintenanceSetUDPPort = 3;
constexpr int32_t kLevelSearchable = 2;
constexpr int32_t kLevelAware = 3;
constexpr int32_t kLevelPassive = 5;
constexpr int32_t kMonitorMessageDeviceGeoFences = 29;
constexpr int32_t kLevelActive = 6;
constexpr int32_t kEventInputPortWakeup = 37;
constexpr uint32_t kSendLevel = 4;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

// The text of a "qvx:Message" whose content `write` adds under the root. False when nothing was made.
template <class TWrite>
bool MessageText(TWrite write, std::string* pText) {
    CXMLElement document;
    CXMLElementRef root = CMessagingProtocolManagement::XmlCreateMessageRoot(document);
    if (!root.IsValid()) return false;
    write(root);
    pText->clear();
    return document.ToUTF8Text(*pText) && !pText->empty();
}

void AppendRecord(IXMLAble& record, std::vector<std::string>* pTexts) {
    std::string text;
    if (CMessagingProtocolManagement::CreateXMLMessageString(record, &text) && !text.empty())
        pTexts->push_back(std::move(text));
}

// Monitor message "Device Geo-fences" of `iDeviceId`: the fence list travels as its attachment, the
// UTF-8 text of a "qvx:Fences" element with one "qvx:Fence" per entry.
void AppendGeoFences(int32_t iDeviceId, std::vector<SFence>& fences, std::vector<std::string>* pTexts) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Fences", kQvxNamespaceURI);
    if (!root.IsValid()) return;
    SerializeFenceList(fences, root, true);
    std::string list;
    if (!document.ToUTF8Text(list) || list.size() > static_cast<size_t>(INT32_MAX)) return;
    SMonitorMessage message;
    message.Type = kMonitorMessageDeviceGeoFences;
    message.DeviceID = iDeviceId;
    message.BinaryData = reinterpret_cast<const uint8_t*>(list.data());
    message.BinaryDataSize = static_cast<int32_t>(list.size());
    // The text, a zero byte, then the attachment: how a message with an attachment travels.
    std::string text;
    if (!CMessagingProtocolManagement::CreateXMLMessageString(message, &text) || text.empty()) return;
    text.push_back('\0');
    text.append(list);
    pTexts->push_back(std::move(text));
}

}  // namespace

bool CMessagingProtocolManagement::BuildConnectionMessages(CMessagingConnectionContext* pContext,
                                                           std::vector<std::string>* pTexts) {
    TRACE_FRAME("MPM::BCM");
    if (pContext == nullptr || pTexts == nullptr) return false;
    std::string identity;
    if (BuildApplicationIdentityMessage(pContext, &identity) && !identity.empty())
        pTexts->push_back(std::move(identity));
    if (pContext->IsServerSide()) {
        SMaintenanceMessage port;
        port.Type = kMaintenanceSetUDPPort;
        port.PortNumber = static_cast<int32_t>(m_dwUDPPort);
        AppendRecord(port, pTexts);
    }
    SMaintenanceMessage token;
    token.Type = kMaintenanceSetConnectionToken;
    // The conversation's id is its token: unique for the server's life and never reused.
    token.ConnectionToken = static_cast<int32_t>(pContext->GetContextId());
    AppendRecord(token, pTexts);
    return true;
}

bool CMessagingProtocolManagement::BuildReadyMessages(std::vector<std::string>* pTexts,
                                                      CMessagingConnectionContext* pContext) {
    if (pTexts == nullptr) return false;
    if (pContext != nullptr) {
        if (pContext->IsServerSide()) {
            CMonitorIdentification empty;
            AppendRecord(empty, pTexts);
        } else if (pContext->GetMonitorIdentification() != nullptr) {
            CMonitorIdentification own = *pContext->GetMonitorIdentification();
            AppendRecord(own, pTexts);
        }
    }
    SMaintenanceMessage ready;
    ready.Type = kMaintenanceReady;
    // The server records for its monitors when its recorders collection exists and has a root to
    // write below.
    ready.HasRecordableStorage = HasRecordableStorage();
    ready.HasDownloadsFolder = !GetFileRoot(3).empty() && GetFileRoot(3) != GetFileRoot(1);
    AppendRecord(ready, pTexts);
    return true;
}

bool CMessagingProtocolManagement::SendReadyMessages(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SRM");
    if (pContext == nullptr) return false;
    std::vector<std::string> texts;
    if (!BuildReadyMessages(&texts, pContext)) return false;
    return pContext->SendXMLTextMessages(texts, kSendLevel);
}

void CMessagingProtocolManagement::ProcessPeerVersion(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::PPV");
    if (pContext == nullptr) return;
    // A peer this server accepted that can upgrade and runs an older version is offered the newer
    // installer. Its introduction goes on: a receiver stores the installer and never runs it, so a peer
    // that stopped here would stay half-introduced (its devices unseen) until someone upgrades it by hand.
    if (pContext->IsServerSide()) OfferSoftwareUpdate(pContext);
    // A peer this side connected to may reach this machine directly when it uses local addresses.
    if (!pContext->IsServerSide() && pContext->PeerUsesLocalAddresses()) SendLocalAddresses(pContext);
    // A conversation this side opened carries its local devices: their features go when asked.
    if (!pContext->IsServerSide() && m_pDeviceHandlers && m_pDeviceHandlers->GetCount() != 0)
        OfferLocalFeatures(pContext);
    if (pContext->MarkPeerVersionProcessed()) SendReadyMessages(pContext);
    SMaintenanceMessage features;
    features.Type = kMaintenanceSendFeatures;
    std::vector<std::string> texts;
    AppendRecord(features, &texts);
    pContext->SendXMLTextMessages(texts, kSendLevel);
}

bool CMessagingProtocolManagement::CopyDeviceRecords(int32_t iDeviceId,
                                                     CCaptureDeviceConfiguration* pConfiguration,
                                                     CCaptureDeviceStatus* pStatus,
                                                     CCaptureDeviceRules* pRules,
                                                     CCaptureDeviceStatusExtension* pExtension,
                                                     std::vector<SFence>* pList, bool* pbLocal) {
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (FindLocalDeviceHandler(iDeviceId, handler) != nullptr) {
        if (pbLocal != nullptr) *pbLocal = true;
        if (pConfiguration != nullptr && handler->GetConfiguration() != nullptr)
            *pConfiguration = *handler->GetConfiguration();
        if (pStatus != nullptr && handler->GetStatus() != nullptr) *pStatus = *handler->GetStatus();
        if (pRules != nullptr && handler->GetRules() != nullptr) *pRules = *handler->GetRules();
        if (pExtension != nullptr && handler->GetStatusExtension() != nullptr)
            *pExtension = *handler->GetStatusExtension();
        if (pList != nullptr && handler->GetInformationList() != nullptr)
            *pList = *handler->GetInformationList();
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return false;
    if (pbLocal != nullptr) *pbLocal = false;
    if (pConfiguration != nullptr) *pConfiguration = channel->GetConfiguration();
    if (pStatus != nullptr) *pStatus = channel->GetStatus();
    if (pRules != nullptr) *pRules = channel->GetRules();
    if (pExtension != nullptr) *pExtension = channel->GetStatusExtension();
    if (pList != nullptr) *pList = channel->GetInformationList();
    return true;
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    int32_t iDeviceId, std::vector<std::string>* pTexts, CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::BDCMFM");
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    std::vector<SFence> fences;
    bool bLocal = false;
    if (!CopyDeviceRecords(iDeviceId, &configuration, &status, &rules, &extension, &fences, &bLocal))
        return false;
    SMaintenanceMessage level;
    bool bPassive = false;  // the monitor may see where the device may go (its geo-fences)
    if (pContext != nullptr) {
        const int32_t iLevel = GetDeviceAccessLevel(iDeviceId, pContext);
        if (iLevel < kLevelSearchable) return false;
        if (pTexts == nullptr) return iLevel >= kLevelAware;
        level.Type = kMaintenanceSetDeviceAccessLevel;
        level.DeviceID = iDeviceId;
        level.DeviceAccessLevel = iLevel;
        bPassive = iLevel >= kLevelPassive;
    }
    if (pTexts == nullptr) return true;
    // Stamped with the time it is sent (the server clock's Unix seconds), not the time it was stored.
    const int64_t llNowSeconds = m_serverClock.GetUnixMicroseconds() / kMicrosecondsPerSecond;
    configuration.Timestamp = static_cast<int32_t>(std::clamp<int64_t>(llNowSeconds, 0, INT32_MAX));
    // The device and channel sections only: no general section, no passwords.
    std::string text;
    if (MessageText([&](CXMLElementRef root) { configuration.WriteDeviceSection(root); }, &text))
        pTexts->push_back(std::move(text));
    if (pContext != nullptr) {
        std::string user;
        if (BuildDeviceUserMessage(iDeviceId, &user)) pTexts->push_back(std::move(user));
        AppendRecord(level, pTexts);
    }
    if (status.DeviceID == iDeviceId) AppendRecord(status, pTexts);
    if (rules.DeviceID == iDeviceId &&
        MessageText([&](CXMLElementRef root) { rules.ToShortXML(root); }, &text))
        pTexts->push_back(std::move(text));
    if (extension.DeviceID == iDeviceId) {
        if (bLocal) RefreshLocalStatusExtension(&extension, pContext);
        AppendRecord(extension, pTexts);
    }
    if (status.PortWakeup) {
        SCaptureDeviceEvent wakeup;
        wakeup.Type = kEventInputPortWakeup;
        wakeup.DeviceID = iDeviceId;
        AppendRecord(wakeup, pTexts);
    }
    double dMinimum = 0.0;
    const double dPower = extension.GetBatteryPartialPower();
    if (dPower >= 0.0 && rules.GetMinPartialPower(dMinimum) && dMinimum > dPower) {
        SCaptureDeviceEvent low;
        low.Type = kDeviceEventBatteryPowerTooLow;
        low.DeviceID = iDeviceId;
        low.DoubleValue = dPower;
        AppendRecord(low, pTexts);
    }
    if (bPassive && !fences.empty()) AppendGeoFences(iDeviceId, fences, pTexts);
    return true;
}

void CMessagingProtocolManagement::SetConnectionMessagesTimeSource(INetworkTimeSource* pSource) {
    CStickyPtr<INetworkTimeSource> previous(pSource);  // the old one is released outside the lock
    CMutualExclusionLock lock(m_mutexConnectionTimeSource);
    std::swap(previous, m_pConnectionTimeSource);
}

void CMessagingProtocolManagement::RefreshLocalStatusExtension(CCaptureDeviceStatusExtension* pExtension,
                                                               CMessagingConnectionContext* pContext) {
    // A local device keeps this machine's clock: its Time is the network clock's last synchronisation
    // (network time and this machine's microseconds then), so that the monitor maps its timestamps.
    CStickyPtr<INetworkTimeSource> source;
    {
        CMutualExclusionLock lock(m_mutexConnectionTimeSource);
        source = m_pConnectionTimeSource;
    }
    if (!source && m_pEarthTime) source = MakeSticky<CEarthTimeSource>(m_pEarthTime.Get());
    int64_t llNetworkTime = 0;
    int64_t llLocalMicroseconds = 0;
    if (source && source->IsSynchronized() &&
        source->GetLastSynchronization(llNetworkTime, llLocalMicroseconds))
        pExtension->SetTimestampSync(llLocalMicroseconds, llNetworkTime);
    // The device is reached the way the monitor's conversation is.
    if (pContext != nullptr) pExtension->ConnectionType = pContext->GetConnectionType();
}

bool CMessagingProtocolManagement::BuildConnectionMessagesForDevice(int32_t iDeviceId,
                                                                    std::vector<std::string>* pTexts,
                                                                    CMessagingConnectionContext* pContext) {
    if (pTexts == nullptr) return false;
    return BuildDeviceConnectionMessagesForMonitor(iDeviceId, pTexts, pContext);
}

bool CMessagingProtocolManagement::BuildDeviceUserMessage(int32_t iDeviceId, std::string* pText) {
    if (pText == nullptr || !m_pDeviceChannels) return false;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return false;
    CConnectionContextsList::ContextRef connection;
    if (channel->GetDefaultConnection(connection) == nullptr) return false;
    CStickyPtr<CMonitorChannel> monitor;
    std::u16string user;
    if (GetContextMonitorChannel(connection.Get(), monitor) == nullptr || !monitor->GetActiveUserName(user))
        return false;
    SMaintenanceMessage message;
    message.Type = kMaintenanceDeviceUser;
    message.DeviceID = iDeviceId;
    message.Name = user;
    return CreateXMLMessageString(message, pText);
}

void CMessagingProtocolManagement::SendDeviceConnectionMessagesToMonitor(
    CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SDCMTM");
    if (pContext == nullptr) return;
    // Local devices first, then the devices of the channels; each is queued when the monitor may know it.
    class CQueueTarget final : public IDeviceQueueTarget {
      public:
        CQueueTarget(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext)
            : m_pManager(pManager), m_pContext(pContext) {}
        bool AcceptsDevice(int32_t iDeviceId) override {
            return m_pManager->BuildDeviceConnectionMessagesForMonitor(iDeviceId, nullptr, m_pContext);
        }
        void QueueDevice(int32_t iDeviceId) override {
            m_pContext->QueueDeviceToSend(static_cast<uint32_t>(iDeviceId));
        }

      private:
        CMessagingProtocolManagement* m_pManager;
        CMessagingConnectionContext* m_pContext;
    };
    if (m_pDeviceHandlers) {
        CQueueTarget target(this, pContext);
        m_pDeviceHandlers->QueueVisibleDevicesToMonitor(&target);
    }
    if (m_pDeviceChannels) {
        m_pDeviceChannels->QueueVisibleDevicesToMonitor(pContext, [&](CCaptureDeviceChannel* pChannel) {
            return BuildDeviceConnectionMessagesForMonitor(pChannel->GetDeviceID(), nullptr, pContext);
        });
    }
    if (pContext->IsReadyToSend()) pContext->SendPendingDeviceInfo();
}

bool CMessagingProtocolManagement::HandleDeviceAccessRequest(SCaptureDeviceCommand& command,
                                                             CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HDAR");
    if (pContext == nullptr || !pContext->IsServerSide()) return false;
    const auto refuse = [&](const char16_t* wszText) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(wszText);
            message.AddParameter(u"Source device ID", command.SourceDeviceID);
            message.AddParameter(u"Source user name", command.Name);
            message.AddParameter(u"Target device ID", command.DeviceID);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return true;
    };
    if (!m_pDeviceChannels || !m_pAccessLists) return true;
    CStickyPtr<CCaptureDeviceChannel> source;
    if (m_pDeviceChannels->FindDevice(command.SourceDeviceID, source) == nullptr)
        return refuse(u"Source device not found for access");
    if (!source->IsConnectedThrough(pContext))
        return refuse(u"Source device does not belong to requesting peer");
    CStickyPtr<CCaptureDeviceChannel> target;
    if (m_pDeviceChannels->FindDevice(command.DeviceID, target) == nullptr)
        return refuse(u"Target device not found for access");
    CConnectionContextsList::ContextRef targetContext;
    if (target->GetDefaultConnection(targetContext) == nullptr) return refuse(u"No target context");
    CStickyPtr<CMonitorChannel> targetMonitor;
    if (GetContextMonitorChannel(targetContext.Get(), targetMonitor) == nullptr)
        return refuse(u"No target monitor channel");
    CMonitorIdentification targetIdentity;
    if (!targetMonitor->GetSessionMonitorIdentification(targetIdentity))
        return refuse(u"No target monitor identification");
    const std::u16string& targetUser = targetIdentity.UserName;
    const int32_t iSourceBefore = m_pAccessLists->GetUserDeviceAccessLevel(command.Name, command.DeviceID);
    const int32_t iTargetBefore =
        m_pAccessLists->GetUserDeviceAccessLevel(targetUser, command.SourceDeviceID);
    if (command.Enable) {
        // The target user becomes a named user: an unnamed one would pass any password, so anyone
        // taking its name would get the access granted here. The entry keeps the digest of the
        // password it logged in with (an existing entry stays as it is). The source device's entry
        // is not made: this server never keeps a device's password, and an entry without it would
        // refuse the device's next login.
        if (!targetIdentity.Password.empty())
            m_pAccessLists->EnsureUser(targetUser, targetIdentity.Password, false);
        m_pAccessLists->RaiseUserDeviceLevel(targetUser, command.SourceDeviceID, kLevelActive);
    } else {
        m_pAccessLists->LowerUserDeviceLevel(command.Name, command.DeviceID, kLevelSearchable);
        m_pAccessLists->RemoveUserDeviceLevelFor(targetUser, command.SourceDeviceID);
    }
    const int32_t iSourceAfter = m_pAccessLists->GetUserDeviceAccessLevel(command.Name, command.DeviceID);
    const int32_t iTargetAfter = m_pAccessLists->GetUserDeviceAccessLevel(targetUser, command.SourceDeviceID);
    if (iSourceAfter != iSourceBefore) {
        SMaintenanceMessage level;
        level.Type = kMaintenanceSetDeviceAccessLevel;
        level.DeviceID = command.DeviceID;
        level.DeviceAccessLevel = iSourceAfter;
        pContext->SendXMLMessage(level, kSendLevel);
    }
    if (iTargetAfter != iTargetBefore) {
        SMaintenanceMessage level;
        level.Type = kMaintenanceSetDeviceAccessLevel;
        level.DeviceID = command.SourceDeviceID;
        level.DeviceAccessLevel = iTargetAfter;
        targetContext->SendXMLMessage(level, kSendLevel);
    }
    if (!command.Enable) return true;
    CStickyPtr<CMonitorChannel> sourceMonitor;
    if (GetContextMonitorChannel(pContext, sourceMonitor) == nullptr)
        return refuse(u"No source monitor channel");
    if (!sourceMonitor->FindUserByName(command.Name))
        return refuse(u"Source user identification could not be verified");
    if (iTargetBefore >= kLevelActive) return true;
    std::vector<std::string> texts;
    if (!BuildDeviceConnectionMessagesForMonitor(command.SourceDeviceID, &texts, targetContext.Get()))
        return true;
    // These messages carry the whole device: a copy still queued for the target would repeat them.
    targetContext->MarkDeviceSent(static_cast<uint32_t>(command.SourceDeviceID));
    targetContext->SendXMLTextMessages(texts, kSendLevel);
    return false;
}
