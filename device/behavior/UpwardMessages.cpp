/*
 * Builds monitor messages from a device's state changes and hands them to the relay manager. The
 * port methods first update m_statusExtension and go on only if that yields a valid index, which
 * the message then carries. The control value methods copy fields from a command and keep no
 * state. For the device's image, SetSelfImage stores path and hash, and a later SetSelfImageUpdate
 * reads the file and sends it.
 */
#include <string>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "records/MonitorMessage.h"

// The monitor messages a device sends about its dynamic ports, changed control values and its own
// image. Every one goes through the relay manager's distribution with mode 4; without a manager link
// they are dropped.

namespace {

constexpr int32_t kDeviceSendMode = 4;
constexpr int32_t kMonitorMessageSelfImageUpdate = 39;

// The message about dynamic port `index` (named `name`) of device `deviceId`; `value` is the port's
// value where the type carries one.
SMonitorMessage PortMessage(int32_t type, int32_t deviceId, const std::u16string& name, int32_t index,
                            int32_t value) {
    // DefaultValue is not filled in here; SetDynamicInputPort sets it on the returned message.
    SMonitorMessage message;
    message.Type = type;
    message.DeviceID = deviceId;
    message.Name = name;
    message.Index = index;
    message.Value = value;
    return message;
}

}  // namespace

// True means that the definition changed, not merely that the port exists: an unchanged port
// returns false and sends nothing. With value 1 and default 0, a change sends the message and, if
// the rule is on, the alarm text; a change back to 0 sends the message alone.
bool CCaptureDeviceBehaviorBase::SetDynamicInputPort(const std::u16string& name, int32_t value,
                                                     int32_t defaultValue) {
    bool changed = false;
    const int32_t index = m_statusExtension.DefineDynamicInputPort(-1, name, value, defaultValue, changed);
    if (index < 0 || !changed) return false;
    if (m_pManager) {
        SMonitorMessage message =
            PortMessage(kMonitorMessageDynamicInputPortDefinition, m_iDeviceId, name, index, value);
        message.DefaultValue = defaultValue;
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
    // Outside the manager check, so the alarm text goes out even when there is no manager to take
    // the message.
    if (value != defaultValue && m_rules.SendOnContactAlarm) SendPhoneTextWarning(u"Alarm from: " + name);
    return true;
}

// Has no change test, unlike the input side: each successful definition sends a message, even if
// the value is the same as before.
bool CCaptureDeviceBehaviorBase::SetDynamicOutputPort(const std::u16string& name, int32_t value) {
    const int32_t index = m_statusExtension.DefineDynamicOutputPort(-1, name, value);
    if (index < 0) return false;
    if (m_pManager) {
        SMonitorMessage message =
            PortMessage(kMonitorMessageDynamicOutputPortDefinition, m_iDeviceId, name, index, value);
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
    return true;
}

bool CCaptureDeviceBehaviorBase::RemoveDynamicInputPort(const std::u16string& name) {
    // The index has to come from the removal itself, because the port can no longer be looked up
    // afterwards. A negative one means nothing was removed, so no message is sent.
    const int32_t index = m_statusExtension.RemoveDynamicInputPort(-1, name);
    if (index < 0) return false;
    if (m_pManager) {
        SMonitorMessage message =
            PortMessage(kMonitorMessageDynamicInputPortRemoved, m_iDeviceId, name, index, 0);
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
    return true;
}

bool CCaptureDeviceBehaviorBase::RemoveDynamicOutputPort(const std::u16string& name) {
    const int32_t index = m_statusExtension.RemoveDynamicOutputPort(-1, name);
    if (index < 0) return false;
    if (m_pManager) {
        SMonitorMessage message =
            PortMessage(kMonitorMessageDynamicOutputPortRemoved, m_iDeviceId, name, index, 0);
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
    return true;
}

void CCaptureDeviceBehaviorBase::SendChannelControlValueChange(const SCaptureDeviceCommand& command) {
    if (!m_pManager) return;
    SMonitorMessage message;
    message.Type = kMonitorMessageChannelControlValueChange;
    message.DeviceID = m_iDeviceId;
    message.MediaType = command.MediaType;
    message.Index = command.Index;
    message.Control = command.Control;
    message.ValueText = command.ValueText;
    m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
}

// Also copies MediaStreamDestination, which the channel message does not carry.
void CCaptureDeviceBehaviorBase::SendEncoderControlValueChange(const SCaptureDeviceCommand& command) {
    if (!m_pManager) return;
    SMonitorMessage message;
    message.Type = kMonitorMessageEncoderControlValueChange;
    message.DeviceID = m_iDeviceId;
    message.MediaType = command.MediaType;
    message.MediaStreamDestination = command.MediaStreamDestination;
    message.Index = command.Index;
    message.Control = command.Control;
    message.ValueText = command.ValueText;
    m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
}

// Only stores the two values; nothing is sent until SetSelfImageUpdate is called.
void CCaptureDeviceBehaviorBase::SetSelfImage(const std::u16string& path, const std::string& hash) {
    m_imageFilePath = path;
    m_imageHash = hash;
}

bool CCaptureDeviceBehaviorBase::SetSelfImageUpdate() {
    if (!m_pManager) return false;
    SMonitorMessage message;
    message.Type = kMonitorMessageSelfImageUpdate;
    message.DeviceID = m_iDeviceId;
    const size_t dot = m_imageFilePath.rfind(u'.');
    // Takes what follows the last dot, without the dot: for "cam.jpg" the dot is at 3 and
    // substr(4) gives "jpg". Without a dot the field keeps its default.
    if (dot != std::u16string::npos) message.MediaFileExtension = m_imageFilePath.substr(dot + 1);
    // Declared outside the block because message.BinaryData points into its memory, which must
    // stay valid until the distribution call returns.
    CMemBlockPtr content;
    // The hash is only tested for being present; it is neither sent nor compared with the file. If
    // path or hash is empty, or the read gives no bytes, the message still goes out, without image
    // data.
    if (!m_imageFilePath.empty() && !m_imageHash.empty()) {
        const int32_t length = ReadWholeFile(m_imageFilePath, content);
        if (length > 0) {
            message.BinaryData = content.GetData();
            message.BinaryDataSize = length;
        }
    }
    return m_pManager->DistributeMonitorMessage(message, kDeviceSendMode) > 0;
}
