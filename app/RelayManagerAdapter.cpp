/*
 * Forwards the dialog's calls to one manager object, which the constructor creates and sets up
 * from the settings. Initialize has to run before push is configured, and the logger and
 * application identity have to be set before StartServers or StartConnectionToServer, because
 * those read files, log the outcome and build the update receiver. One-time flags keep repeated
 * starts from reading the files or announcing the broadcast again. A started remote connection
 * goes back to the dialog as a CRemoteServerConnection, which can stop it later without the
 * adapter.
 */
#include "app/RelayManagerAdapter.h"

#include "foundation/FileHelpers.h"

#include <string>
#include <vector>

#include "app/ConfigDeviceAdapter.h"
#include "app/InterfaceExtensionAdapter.h"
#include "app/SoftwareUpdateReceiver.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/MediaRecorderConfigurationFile.h"
#include "sensors/DeviceInterfaceWebExtension.h"
#include "sensors/ManagerDeviceInterfaceHost.h"
#include "sensors/WSQVXConfigDevice.h"
#include "server/MessagingProtocolManagement.h"
#include "server/autoconnect/AutomaticConnection.h"
#include "server/collections/MonitorHandler.h"
#include "server/messages/SocialNetwork1.h"
#include "server/packets/TrackerListFile.h"
#include "server/push/FCMClients.h"

namespace {

// The remote connection the dialog holds: the manager's automatic connection, or a direct conversation.
class CRemoteServerConnection : public IDialogServerConnection {
  public:
    // Either pAutomatic or pContext may be null; Stop acts only on what was given.
    CRemoteServerConnection(CMessagingProtocolManagement* pManager, CAutomaticConnection* pAutomatic,
                            CMessagingConnectionContext* pContext)
        : m_pManager(pManager), m_pAutomatic(pAutomatic), m_pContext(pContext) {}

    // Each pointer is cleared once its connection is ended, so a second Stop does nothing.
    void Stop() override {
        if (m_pAutomatic) {
            // The manager still holds this connection unless a later one replaced it: let it drop its
            // own reference too.
            CStickyPtr<CAutomaticConnection> current;
            // DropConnectionToServer takes no argument saying which connection is meant, so
            // without this comparison a stale dialog object would end the newer connection that
            // replaced its own.
            if (m_pManager && m_pManager->GetAutomaticConnection(current) == m_pAutomatic.Get()) {
                m_pManager->DropConnectionToServer();
            } else {
                m_pAutomatic->Disconnect();
            }
            m_pAutomatic = nullptr;
        }
        if (m_pContext) {
            m_pContext->Disconnect();
            m_pContext = nullptr;
        }
    }

  private:
    // Counted, so the manager is still there for Stop even if the adapter has gone first.
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
    CStickyPtr<CAutomaticConnection> m_pAutomatic;
    CStickyPtr<CMessagingConnectionContext> m_pContext;
};

}  // namespace

// The settings are copied into m_settings, because the start methods and ConfigurePush read them
// long after the caller's object may be gone.
CRelayManagerAdapter::CRelayManagerAdapter(const SProgramServicesSettings& settings)
    : m_pManager(MakeSticky<CMessagingProtocolManagement>()),
      m_strAccessFile(settings.accessFile),
      m_settings(settings) {
    m_pManager->SetAllowInsecure(settings.allowInsecure);
    m_pManager->SetAllowSSL(settings.allowSsl);
    m_pManager->SetAcceptUnsecuredPacketSessions(settings.acceptUnsecuredPacketSessions);
    m_pManager->SetHostClockAllowed(settings.setHostClock);
    m_pManager->SetDataRoot(UTF8ToWide(settings.dataRoot));
    // Zero or a negative size leaves the manager's own pool size in place.
    if (settings.packetPoolSize > 0) m_pManager->SetPacketPoolSize(settings.packetPoolSize);
    m_pManager->SetMultiplePacketsReserveMargin(settings.packetReserveMargin);
    // The cast comes before the multiplication so that the product is 64-bit: a hold of 3600 gives
    // 3,600,000,000, which no longer fits in 32 bits.
    m_pManager->SetDepartedDevicePacketsHold(static_cast<int64_t>(settings.departedPacketsHold) * 1'000'000);
    m_pManager->SetStreamDistribution(settings.streamDistribution);
    m_pManager->SetAutomaticConnectionSetting(settings.remoteKeepAll ? 1 : 0);
    if (settings.packetPoolDump) m_pManager->RequestPacketPoolDump();
    // The storage areas the server publishes over HTTP lie under the data root, made on first use.
    if (!settings.dataRoot.empty()) {
        // With a data root of "/srv/relay" the areas become "/srv/relay/Recordings" and so on. An
        // empty data root skips this whole block, so neither the transfer roots nor the tracker
        // lookup are set.
        const std::u16string root = UTF8ToWide(settings.dataRoot) + u"/";
        for (const char16_t* wszArea : {u"Recordings", u"SoftwareUpdates", u"Downloads"})
            CreateDirectoryPath(root + wszArea);
        m_pManager->SetFileTransferRoots(root + u"Recordings", root + u"SoftwareUpdates", root + u"Downloads");
        // GPS trackers: those listed in the data root's tracker list are admitted, no others.
        m_pTrackers = std::make_unique<CTrackerListFile>(settings.dataRoot + "/Trackers.txt");
        // The manager gets a plain pointer; the adapter stays the owner.
        m_pManager->SetTrackerInformationRetriever(m_pTrackers.get());
        m_pManager->SetMobileStreamersLimit(-1);
    }
}

// Defined here and not in the header, where CTrackerListFile is only declared: unique_ptr needs
// the complete type to delete it.
CRelayManagerAdapter::~CRelayManagerAdapter() = default;

// Lends the pointer without adding a reference, so a caller that keeps it longer than the adapter
// must take its own.
CMessagingProtocolManagement* CRelayManagerAdapter::GetManager() const {
    return m_pManager.Get();
}

void CRelayManagerAdapter::Initialize() {
    m_pManager->Initialize();
    // Has to follow the manager's Initialize: ConfigurePush gives up quietly if the manager has no
    // push clients to offer.
    ConfigurePush();
}

namespace {

// The whole file as bytes; false when it cannot be read or is empty.
bool ReadBytes(const std::string& path, std::vector<uint8_t>* bytes) {
    CMemBlockPtr block;
    const int32_t length = ReadWholeFile(UTF8ToWide(path), block);
    // On failure `bytes` is left as it was, so an unreadable pin file leaves the endpoint's
    // certificate field at its initial value.
    if (length <= 0) return false;
    bytes->assign(block.GetData(), block.GetData() + length);
    return true;
}

}  // namespace

void CRelayManagerAdapter::ConfigurePush() {
    CFCMClients* clients = m_pManager->GetPushClients();
    if (clients == nullptr) return;
    SFCMEndpoint endpoint;
    // Host and port are replaced together; without a host the endpoint keeps its defaults and
    // pushPort is ignored.
    if (!m_settings.pushHost.empty()) {
        endpoint.strHost = m_settings.pushHost;
        endpoint.dwPort = m_settings.pushPort;
    }
    if (!m_settings.pushPinFile.empty()) ReadBytes(m_settings.pushPinFile, &endpoint.pinnedCertificate);
    clients->SetEndpoint(endpoint);
    for (const SPushApplicationOption& option : m_settings.pushApplications) {
        // A new buffer for each application, trimmed from the end below: "abc\r\n" loses first the
        // '\n', then the '\r', and leaves the three bytes "abc".
        std::vector<uint8_t> key;
        // An unreadable key file skips this application alone; the others are still set.
        if (!ReadBytes(option.keyFile, &key)) continue;
        // The key file may end with a line break; the key itself never holds one.
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        SFCMApplicationParameters parameters;
        parameters.llSenderId = option.senderId;
        parameters.strApplicationName = option.name;
        parameters.strServerKey.assign(key.begin(), key.end());
        clients->SetApplication(parameters);
    }
    if (!m_settings.pushDevicesFile.empty()) m_pManager->SetPushDevicesFile(UTF8ToWide(m_settings.pushDevicesFile));
}

// Called by both StartServers and StartConnectionToServer; whichever comes first does the work.
void CRelayManagerAdapter::ApplyRecorderConfiguration() {
    if (m_bRecorderConfigurationRead) return;
    // Set before the reading, so a refused file is not tried again at the next start.
    m_bRecorderConfigurationRead = true;
    ReadRecorderConfigurationFile();
    // With the configuration (its recording key) in place and before any conversation can start a
    // recording: the recordings the last run could not close are completed.
    m_pManager->CompleteUnfinishedRecordings();
}

void CRelayManagerAdapter::ReadRecorderConfigurationFile() {
    if (m_settings.recorderConfig.empty()) return;
    const CMediaRecorderConfiguration* pCurrent = m_pManager->GetMediaRecorderConfiguration();
    if (pCurrent == nullptr) return;
    // The loader works on a copy, so a file that fails halfway cannot leave the manager with a mix
    // of old and new values.
    CMediaRecorderConfiguration configuration = *pCurrent;
    std::string reason;
    const bool read =
        LoadMediaRecorderConfigurationFile(UTF8ToWide(m_settings.recorderConfig), &configuration, &reason);
    if (read) m_pManager->SetMediaRecorderConfiguration(configuration);
    // Refused whole: the recorders keep the built-in values, and the operator is told why.
    const int32_t level = read ? kLogLevelNormal : kLogLevelFailure;
    if (IsLogLevelEnabled(m_pLogger.Get(), level)) {
        CXMLLogMessage log(read ? u"Recorder configuration read" : u"Recorder configuration refused");
        log.AddParameter(u"File", m_settings.recorderConfig);
        if (!read) log.AddParameter(u"Reason", reason);
        log.Log(m_pLogger.Get(), level);
    }
}

void CRelayManagerAdapter::StartSocialBroadcastOnce(INetworkConnectionsProvider* pProvider) {
    const SSocialBroadcastOption& option = m_settings.socialBroadcast;
    // Callers come here only after a successful start, and the flag is set before the
    // announcement, so servers and a remote connection that both start still give one broadcast.
    if (m_bSocialBroadcastStarted || option.host.empty()) return;
    m_bSocialBroadcastStarted = true;
    SSocialNetwork1Parameters parameters;
    // Names not listed here are ignored, and a repeated name takes its last value. Recording is
    // switched on by exactly "1"; "true" or "yes" leave it off.
    for (const auto& [name, value] : option.parameters) {
        const std::u16string wide = UTF8ToWide(value);
        if (name == "channelID") parameters.wstrChannelId = wide;
        else if (name == "toRecord") parameters.bRecord = value == "1";
        else if (name == "currentGPSLocation") parameters.wstrDefaultLocation = wide;
        else if (name == "broadcastName") parameters.wstrBroadcastName = wide;
        else if (name == "broadcastDescription") parameters.wstrDescription = wide;
        else if (name == "broadcastCategory") parameters.wstrCategory = wide;
        else if (name == "uchgId") parameters.wstrUchgId = wide;
    }
    // The host pointer refers to m_settings, which is const and lives as long as the adapter.
    m_pManager->StartSocialNetworkBroadcast(pProvider, option.host.c_str(), static_cast<uint32_t>(option.port),
                                            parameters);
}

// The adapter keeps the logger for its own messages and for the update receiver. The receiver
// takes it when it is created, so a logger set after the first remote connection does not reach
// it.
void CRelayManagerAdapter::SetLogger(IXMLLogger* pLogger) {
    m_pLogger = pLogger;
    m_pManager->SetLogger(pLogger);
}

void CRelayManagerAdapter::SetConcurrentDevicesLimit(int32_t iLimit) {
    m_pManager->SetConcurrentDevicesLimit(iLimit);
}

void CRelayManagerAdapter::SetApplicationIdentity(int32_t iProductCode, const char16_t* wszLongName,
                                                  const char16_t* wszShortName, int32_t iNumber,
                                                  uint32_t dwVersion) {
    m_pManager->SetApplicationIdentity(static_cast<uint32_t>(iProductCode), wszLongName, wszShortName,
                                       static_cast<uint32_t>(iNumber), dwVersion);
    // Kept for the update receiver, which copies it on creation. Set too late, it would still be 0
    // there and every offer with a positive version would count as newer.
    m_dwVersion = dwVersion;
}

void CRelayManagerAdapter::RegisterMonitorHandler(IDialogInterfaceExtension* pExtension) {
    // A null pointer or another implementation of the interface makes the cast give null, and
    // nothing is registered.
    auto* adapter = dynamic_cast<CInterfaceExtensionAdapter*>(pExtension);
    if (adapter == nullptr || adapter->GetExtension() == nullptr) return;
    // The id is the first hop of the route back of every command the extension sends.
    const int32_t id = m_pManager->RegisterMonitorHandler(adapter->GetExtension());
    if (adapter->GetHost() != nullptr) adapter->GetHost()->SetHandlerId(static_cast<uint32_t>(id));
}

void CRelayManagerAdapter::RegisterWebServerExtension(IDialogInterfaceExtension* pExtension) {
    // The dialog holds the extension until after the manager has released its servers.
    auto* adapter = dynamic_cast<CInterfaceExtensionAdapter*>(pExtension);
    if (adapter != nullptr && adapter->GetExtension() != nullptr)
        m_pManager->RegisterWebServerExtension(adapter->GetExtension());
}

void CRelayManagerAdapter::RegisterCaptureDeviceHandler(IDialogConfigDevice* pDevice) {
    auto* adapter = dynamic_cast<CConfigDeviceAdapter*>(pDevice);
    if (adapter != nullptr && adapter->GetDevice() != nullptr)
        m_pManager->RegisterCaptureDeviceHandler(adapter->GetDevice());
}

bool CRelayManagerAdapter::StartPolling(ISocketTrafficListener* pListener, int32_t iThreads) {
    // Starting fewer threads than asked is a failure: 3 of 4 gives false.
    return m_pManager->StartPolling(pListener, iThreads) == iThreads;
}

bool CRelayManagerAdapter::StartServers(INetworkConnectionsProvider* pProvider, const char* szListenAddress,
                                        uint32_t dwTcpPort, uint32_t dwUdpPort) {
    // Comes before the servers start, since an accepted conversation could already begin a
    // recording.
    ApplyRecorderConfiguration();
    // Read once, after the logger is set (it logs the outcome) and before any conversation is accepted.
    if (!m_bAccessFileRead) {
        // Set before loading, so a retry after a failed start, on another port for example, does
        // not load the file twice.
        m_bAccessFileRead = true;
        m_pManager->LoadAccessFile(m_strAccessFile);
        if (!m_settings.softwareUpdates.empty())
            m_pManager->ConfigureSoftwareUpdates(UTF8ToWide(m_settings.softwareUpdates));
    }
    const bool bStarted = m_pManager->StartServers(pProvider, szListenAddress, dwTcpPort, dwUdpPort);
    // A failed start leaves the broadcast unannounced, and a later successful one still announces
    // it.
    if (bStarted) StartSocialBroadcastOnce(pProvider);
    return bStarted;
}

bool CRelayManagerAdapter::StartServersWithoutDatagrams(INetworkConnectionsProvider* pProvider,
                                                        const char* szListenAddress, uint32_t dwTcpPort) {
    // The access file and the recorder configuration are not read here; StartServers does that and
    // has to be called first.
    const bool bStarted = m_pManager->StartServersWithoutDatagrams(pProvider, szListenAddress, dwTcpPort);
    if (bStarted) StartSocialBroadcastOnce(pProvider);
    return bStarted;
}

bool CRelayManagerAdapter::IsServingDatagrams() {
    return m_pManager->IsServingDatagrams();
}

void CRelayManagerAdapter::AddStatusNotice(const std::u16string& wstrNotice,
                                           const std::u16string& wstrDetail) {
    m_pManager->AddStatusNotice(wstrNotice, wstrDetail);
}

CStickyPtr<IDialogServerConnection> CRelayManagerAdapter::StartConnectionToServer(
    INetworkConnectionsProvider* pProvider, const char* szAddress, uint32_t dwTcpPort, uint32_t dwUdpPort) {
    ApplyRecorderConfiguration();
    // The server this program connects to may offer it a newer installer (before the conversation
    // starts, so that this side's introduction says it can take one).
    if (!m_pUpdateReceiver && !m_settings.dataRoot.empty()) {
        // Built once and kept for later connections, with the version and logger known at this
        // moment. Without a data root there is nowhere to store an installer, so no receiver is
        // registered.
        SApplicationUpgradeSettings upgrade;
        upgrade.wstrProductFolder = kUpgradeProductFolder;
        upgrade.dwRunningVersion = m_dwVersion;
        upgrade.wstrDataRoot = UTF8ToWide(m_settings.dataRoot);
        m_pUpdateReceiver = CStickyPtr<CSoftwareUpdateReceiver>(
            new AutoDeleteThreadObjectImpl<CSoftwareUpdateReceiver>(std::move(upgrade), m_pLogger.Get()));
        m_pManager->SetSoftwareUpdateReceiver(m_pUpdateReceiver.Get());
    }
    CMessagingConnectionContext* pContext = m_pManager->StartConnectionToServer(
        pProvider, szAddress, dwTcpPort, dwUdpPort, nullptr, false, m_settings.remoteTransport, nullptr);
    CStickyPtr<CAutomaticConnection> automatic;
    // A null context can mean two things: the manager made an automatic connection instead, or
    // nothing started. Asking for the automatic connection tells them apart.
    if (pContext == nullptr) m_pManager->GetAutomaticConnection(automatic);
    if (pContext == nullptr && !automatic) return {};
    StartSocialBroadcastOnce(pProvider);
    // Exactly one of `automatic` and `pContext` is set here, so Stop ends just the one that was
    // started.
    return CStickyPtr<IDialogServerConnection>(
        new AutoDeleteThreadObjectImpl<CRemoteServerConnection>(m_pManager.Get(), automatic.Get(), pContext));
}

void CRelayManagerAdapter::DisconnectEverything() {
    m_pManager->DisconnectEverything();
}

void CRelayManagerAdapter::ReleaseAllResources() {
    // The adapter's reference to the manager remains until the adapter is destroyed, so GetManager
    // still answers afterwards.
    m_pManager->ReleaseAllResources();
}
