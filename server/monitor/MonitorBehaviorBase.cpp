/*
 * Connects a monitor to the protocol management: commands go out through the owner, while device
 * packets and monitor messages come in and are passed to one handler method each. The owner
 * pointer is shared state guarded by a mutex, and SendCommandToDevice works on its own copy of it.
 * SetProtocolManagement has to run before commands can be sent; without an owner they return
 * false.
 */
#include "server/monitor/MonitorBehaviorBase.h"

#include <string>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/Fences.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr uint32_t kDevicePacket34 = 34;
constexpr uint32_t kDevicePacket66 = 66;

// The fences of a "Device Geo-fences" attachment (XML text whose root holds "qvx:Fence" elements, or
// is one); empty when it does not parse.
std::vector<SFence> ReadGeoFences(const SMonitorMessage& message) {
    std::vector<SFence> fences;
    if (message.BinaryData == nullptr || message.BinaryDataSize <= 0) return fences;
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(message.BinaryData),
                                                static_cast<size_t>(message.BinaryDataSize));
    if (!root.IsValid()) return fences;
    std::u16string name;
    root.GetName(name);
    // A document whose root is itself a fence gives a list of one. Any other root is treated as a
    // container and its fences are read from inside it.
    if (name == u"qvx:Fence") {
        SFence fence;
        fence.Serialize(root, false);
        fences.push_back(fence);
        return fences;
    }
    SerializeFenceList(fences, root, false);
    return fences;
}

}  // namespace

CMonitorBehaviorBase::CMonitorBehaviorBase() = default;

// Lets go of the owner through the same locked path that other callers use.
CMonitorBehaviorBase::~CMonitorBehaviorBase() {
    ReleaseProtocolManagement();
}

void CMonitorBehaviorBase::SetProtocolManagement(CMessagingProtocolManagement* pOwner) {
    // Locals are destroyed in reverse order, so the lock opens first and the old reference is
    // dropped after it. Declared the other way round, the owner's cleanup could run with the mutex
    // held.
    CStickyPtr<CMessagingProtocolManagement> previous;  // released after the lock
    CMutualExclusionLock lock(m_mutexOwner);
    previous = std::move(m_pOwner);
    m_pOwner = pOwner;
}

void CMonitorBehaviorBase::ReleaseProtocolManagement() {
    // Declared before the lock for the same reason as in SetProtocolManagement. A second call
    // finds nothing left to move and has no effect.
    CStickyPtr<CMessagingProtocolManagement> previous;
    CMutualExclusionLock lock(m_mutexOwner);
    previous = std::move(m_pOwner);
}

// Copies the owner under the lock and calls it outside, so a slow command does not block a change
// of owner, and the copy keeps the owner alive meanwhile. The caller's command is changed: handler
// id 7 sets its chain to "7", replacing what was there.
bool CMonitorBehaviorBase::SendCommandToDevice(SCaptureDeviceCommand& command, bool bFlag) {
    CStickyPtr<CMessagingProtocolManagement> owner;
    {
        CMutualExclusionLock lock(m_mutexOwner);
        owner = m_pOwner;
    }
    // The handler id starts the chain of ids by which the answer finds its way back; the command's
    // text (a POST body, a name) stays as the caller set it.
    command.MonitorsChain = UTF8ToWide(std::to_string(m_dwHandlerId));
    return owner && owner->SendCommandToDeviceFromComponent(command, bFlag);
}

uint32_t CMonitorBehaviorBase::SetHandlerID(uint32_t dwHandlerId) {
    m_dwHandlerId = dwHandlerId;
    return dwHandlerId;
}

// Packets of any type other than these two are ignored, as is a null packet.
void CMonitorBehaviorBase::OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) {
    if (pPacket == nullptr) return;
    if (pPacket->m_bptPacketType == kDevicePacket34)
        OnDevicePacket34(pPacket);
    else if (pPacket->m_bptPacketType == kDevicePacket66)
        OnDevicePacket66(pPacket);
}

// Picks the handler by message type and passes either the whole message or just the fields it
// needs. The pointers inside belong to the message, so a handler that needs the data later has to
// copy it.
void CMonitorBehaviorBase::OnMonitorMessage(const SMonitorMessage& message) {
    switch (message.Type) {
        case 2:
            OnDeviceDisconnection(message.DeviceID);
            break;
        case 3:
        case 4:
            OnTextMessage(message.DeviceID, message.Text);
            break;
        case 8:
            OnMediaFilesList(message);
            break;
        case 9:
            OnPlaybackInitialization(message);
            break;
        case 10:
            OnNodeConnection(message);
            break;
        case 11:
            OnNodeDisconnection(message);
            break;
        case 13:
            OnDiagnosticInformation(message.DeviceID, message.Index, message.BinaryData,
                                    message.BinaryDataSize);
            break;
        case 16:
            // Binary content wins when there is any; otherwise the text is sent as UTF-8. That
            // converted text is a local string, so its bytes are valid only during the
            // OnWebContent call.
            if (message.BinaryData != nullptr && message.BinaryDataSize > 0) {
                OnWebContent(message.ReceiveToken, message.BinaryData, message.BinaryDataSize);
            } else {
                const std::string text = WideToUTF8(message.Text);
                OnWebContent(message.ReceiveToken, reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<int32_t>(text.size()));
            }
            break;
        case 17:
            OnDynamicInputPortDefinition(message.DeviceID, message.Name, message.Value, message.DefaultValue);
            break;
        case 19:
            OnDynamicInputPortRemoved(message.DeviceID, message.Name);
            break;
        case 23:
            OnCallResponse(message.DeviceID, message.Enable);
            break;
        case 26:
            OnNewMediaSection(message);
            break;
        case 27:
            OnMediaSectionNotFound(message);
            break;
        case 28:
            OnAbstractPlaybackNotFound(message);
            break;
        case 29:
            // The handler is called even when the attachment is missing or does not parse; it then
            // gets an empty list.
            OnDeviceGeoFences(message.DeviceID, ReadGeoFences(message));
            break;
        case 31:
            OnDeviceStorageConditions(message);
            break;
        case 32:
            OnDeviceRoutingStatistics(message);
            break;
        // These three types share one handler, which gets the whole message and can still tell
        // them apart by its type.
        case 33:
        case 34:
        case 35:
            OnClientNotice(message);
            break;
        case 39:
            OnSelfImageUpdate(message);
            break;
        // Unlisted types are dropped without an error, so a new message type needs its own case
        // here before a monitor sees it.
        default:
            break;
    }
}
