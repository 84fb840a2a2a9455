/*
 * Ties the sensor pages and the coordinator's wire to a device of the messaging server. Init
 * builds the wire and the web extension, PrepareAndStartWebExtension registers the pages and
 * starts the extension, and ReleaseWire takes both down. The pointers these methods share are
 * guarded by m_mutex, which is held to read, store or move them, while the longer work goes
 * through local copies. SetRelayServer has to come before Init, which reads the manager once to
 * obtain the scheduler and the clock.
 */
#include "sensors/WSQVXConfigDevice.h"

#include "foundation/Randomizer.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "sensors/ManagerMessagingClock.h"
#include "sensors/WireConnectionFactory.h"
#include "server/MessagingProtocolManagement.h"

CWSQVXConfigDevice::CWSQVXConfigDevice() = default;

CWSQVXConfigDevice::~CWSQVXConfigDevice() {
    ReleaseWire();
}

void CWSQVXConfigDevice::SetRelayServer(CMessagingProtocolManagement* pManager) {
    {
        CMutualExclusionLock lock(m_mutex);
        m_pRelayServer = pManager;
    }
    // The manager's device face is counted with the manager itself.
    SetMessagingManagement(pManager != nullptr ? pManager->GetDeviceMessagingManager() : nullptr);
}

void CWSQVXConfigDevice::Init() {
    TRACE_FRAME("QVXCD::Init");
    CStickyPtr<IWireConnection> wire;
    // An empty specification is a valid setup: the wire stays null, and the extension is still
    // created so that the pages can answer.
    if (!m_strWireSpec.empty()) {
        std::string error;
        wire = CreateWireConnection(m_strWireSpec, Logger(), &error);
        if (!wire && IsLogLevelEnabled(Logger(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Cannot open the coordinator's wire");
            message.AddParameter(u"Wire", UTF8ToWide(m_strWireSpec));
            message.AddParameter(u"Reason", UTF8ToWide(error));
            message.Log(Logger(), kLogLevelFailure);
        }
        // Opened now, so that the first query finds the coordinator; when it is absent, the wire
        // thread keeps reconnecting every 500 ms.
        if (wire && wire->Reconnect() != IWireConnection::kReconnected &&
            IsLogLevelEnabled(Logger(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Sensor coordinator not found at " + UTF8ToWide(m_strWireSpec));
            message.AddParameter(u"Meanwhile", u"the sensor pages say the wire is not ready");
            message.Log(Logger(), kLogLevelFailure);
        }
    }
    CStickyPtr<CWSControlWebExtension> extension = MakeSticky<CWSControlWebExtension>();
    CStickyPtr<CMessagingProtocolManagement> manager;
    {
        CMutualExclusionLock lock(m_mutex);
        manager = m_pRelayServer;
    }
    extension->SetPortOwner(this);
    if (manager) {
        extension->SetScheduler(manager->GetScheduler());
        extension->SetMessagingClock(MakeSticky<CManagerMessagingClock>(manager.Get()).Get());
    }
    extension->SetWireConnection(wire.Get());
    extension->SetLogger(Logger());
    extension->SetConnectionsProvider(m_pProvider);
    SetNamedPortSetter(extension.Get());

    // The pointers are stored last, so a caller of GetWebExtension does not receive an extension
    // whose wire, logger or port owner is still to be set.
    CMutualExclusionLock lock(m_mutex);
    m_pWireConnection = wire;
    m_pWebExtension = extension;
    m_resourceNames.assign(1, kResourceName);
}

void CWSQVXConfigDevice::InitIdentity() {
    TRACE_FRAME("QVXCD::II");
    // Adding 1 turns a drawn 0 into 1. The id is drawn anew at each call, so it does not identify
    // the device across runs.
    m_iConfiguredId = ThreadRandom() + 1;
    m_configuration.DeviceID = m_iConfiguredId;
    char16_t name[kDeviceNameCapacity + 1];
    // The buffer has one place beyond the capacity for the terminator. If formatting fails, the
    // previous name stays.
    if (FormatTextW(name, kDeviceNameCapacity + 1, u"KOLT Config Device %d", m_iConfiguredId) > 0)
        m_status.Name = name;
}

bool CWSQVXConfigDevice::PrepareAndStartWebExtension() {
    TRACE_FRAME("QVXCD::PASWE");
    PrepareDevice(true);
    CStickyPtr<CWSControlWebExtension> extension = GetWebExtension();
    if (!extension) return false;
    // Registration comes before the wire check, so without a coordinator the pages are registered
    // although the method returns false.
    RegisterWebExtension(kWebInterfaceName, kWebInterfaceAccessLevel, extension.Get());
    if (!GetWireConnection()) {
        // No coordinator was named: there is nothing for the wire thread to read or reconnect, and
        // every page says the wire is not ready.
        LogXMLTextIfLevel(Logger(), kLogLevelNormal, u"No sensor coordinator is configured (--wire)");
        return false;
    }
    return extension->Start();
}

void CWSQVXConfigDevice::ReleaseWire() {
    TRACE_FRAME("QVXCD::RW");
    CStickyPtr<CWSControlWebExtension> extension;
    CStickyPtr<IWireConnection> wire;
    CStickyPtr<CMessagingProtocolManagement> manager;
    {
        // Moving the pointers out under the lock and working on them after it keeps m_mutex free
        // while Stop and Disconnect run, so threads calling the getters are not held up meanwhile.
        CMutualExclusionLock lock(m_mutex);
        extension = std::move(m_pWebExtension);
        wire = std::move(m_pWireConnection);
        manager = std::move(m_pRelayServer);
    }
    SetNamedPortSetter(nullptr);
    // The extension stops before its wire is disconnected, so it is not left running on a closed
    // connection. The logger goes last and stays available to the steps before it.
    if (extension) extension->Stop();
    if (wire) wire->Disconnect();
    SetMessagingManagement(nullptr);
    SetLogger(nullptr);
}

std::vector<std::u16string> CWSQVXConfigDevice::GetResourceNames() const {
    CMutualExclusionLock lock(m_mutex);
    return m_resourceNames;
}

CStickyPtr<CWSControlWebExtension> CWSQVXConfigDevice::GetWebExtension() const {
    CMutualExclusionLock lock(m_mutex);
    return m_pWebExtension;
}

CStickyPtr<IWireConnection> CWSQVXConfigDevice::GetWireConnection() const {
    CMutualExclusionLock lock(m_mutex);
    return m_pWireConnection;
}

// Offers one block, the extension's statistics text, under index 0; another index, a missing
// extension or a failed format gives 0. The limit is tested first because it is cast to unsigned:
// -1 would ask for 4294967295 bytes.
int32_t CWSQVXConfigDevice::GetDiagnosticInformation(int32_t index, CMemBlockPtr& block, int32_t limit) {
    TRACE_FRAME("QVXCD::GDI");
    if (limit <= 0) return 0;
    uint8_t* data = block.EnsureSize(static_cast<uint32_t>(limit));
    if (data == nullptr || index != 0) return 0;
    CStickyPtr<CWSControlWebExtension> extension = GetWebExtension();
    if (!extension) return 0;
    const int length = extension->FormatStatistics(reinterpret_cast<char*>(data), static_cast<size_t>(limit));
    return length > 0 ? length : 0;
}

void CWSQVXConfigDevice::SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t flag) {
    // The base class name is needed: an unqualified call would find this same method again and
    // recurse without end. The same holds for the three methods below.
    CCaptureDeviceBehaviorBase::SetDynamicInputPort(name, value, flag);
}

void CWSQVXConfigDevice::RemoveDynamicInputPort(const std::u16string& name) {
    CCaptureDeviceBehaviorBase::RemoveDynamicInputPort(name);
}

void CWSQVXConfigDevice::SetDynamicOutputPort(const std::u16string& name, int32_t value) {
    CCaptureDeviceBehaviorBase::SetDynamicOutputPort(name, value);
}

void CWSQVXConfigDevice::RemoveDynamicOutputPort(const std::u16string& name) {
    CCaptureDeviceBehaviorBase::RemoveDynamicOutputPort(name);
}
