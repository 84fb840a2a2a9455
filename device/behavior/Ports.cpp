/*
 * Applies commands that change an output port or a channel's rotation. Each path writes the new
 * value into m_status or m_rules first and then asks the device to apply it. If the device call
 * returns false, the old value goes back and no event is posted. A successful change posts an
 * event. A hand-set value on a port with a hold time also schedules RestoreOutputPortTask, which
 * leads back to the configured default through RestoreOutputPortValue.
 */
#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "foundation/XMLLogMessage.h"

// Output ports driven by commands: a value set by hand (and put back after the port's hold time), a port
// that follows motion detection, and the rotation of a video channel.

namespace {

constexpr int32_t kEventVideoFrameRotationChange = 74;
constexpr int32_t kEventOutputPortValueSet = 81;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
// The change bit that asks a video channel to apply a new rotation.
constexpr int32_t kVideoChangeRotation = 0x2000;

}  // namespace

void CCaptureDeviceBehaviorBase::SetOutputPort(const SCaptureDeviceCommand& command) {
    const int32_t index = command.Index;
    if (index < 0 || index >= static_cast<int32_t>(m_status.OutputPorts.size())) return;
    // The reset and power ports can't be set by hand. PrepareDevice also puts their status values
    // back to the configured default on every run.
    if (index == m_configuration.ResetIndex) {
        LogText(kLogLevelNormal, u"May not manually set reset device port index");
        return;
    }
    if (index == m_configuration.PowerIndex) {
        LogText(kLogLevelNormal, u"May not manually set power device port index");
        return;
    }
    SPortValue& port = m_status.OutputPorts[static_cast<size_t>(index)];
    const int32_t previous = port.Value;
    port.Value = command.Value;
    if (!SetOutputPortValue(index, command.Value)) {
        port.Value = previous;
        return;
    }
    PostDeviceEvent(kEventOutputPortValueSet, index, command.Value);
    SOutputPortInfo info;
    // The status and configuration lists can differ in length. A port with no configuration entry
    // keeps the default-constructed info.
    if (index < static_cast<int32_t>(m_configuration.OutputPorts.size()))
        info = m_configuration.OutputPorts[static_cast<size_t>(index)];
    if (info.PulseTimeMS != 0) {
        // The default value needs no restore. A restore still pending from an earlier value finds
        // the port at its default and does nothing.
        if (command.Value == info.DefaultValue) return;
        IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr;
        if (scheduler == nullptr) return;
        // One pending restore per port: a newer value restarts the hold time.
        const auto self = reinterpret_cast<uintptr_t>(this);
        // The match includes the object and the port index, so pending restores of other ports
        // stay in place.
        scheduler->RemoveTaskWithContexts(nullptr, &RestoreOutputPortTask, self,
                                          static_cast<uintptr_t>(index));
        // The delay is in microseconds: a pulse of 500 ms becomes 500000. The cast comes before
        // the multiplication so the product is computed in 64 bits. The task carries this object
        // as a raw pointer, so it must not run after the object is destroyed.
        scheduler->Schedule(static_cast<int64_t>(info.PulseTimeMS) * kMicrosecondsPerMillisecond,
                            "restore output port value", nullptr, &RestoreOutputPortTask, nullptr, self,
                            static_cast<uintptr_t>(index));
        return;
    }
    RequestStatusUpdate(kStatusChangeConfiguration);
}

void CCaptureDeviceBehaviorBase::RestoreOutputPortTask(IScheduler*, uintptr_t context1, uintptr_t context2,
                                                       bool*) {
    reinterpret_cast<CCaptureDeviceBehaviorBase*>(context1)->RestoreOutputPortValue(
        static_cast<int32_t>(context2));
}

// The index is checked again because PrepareDevice may have resized the port list between
// scheduling and running.
void CCaptureDeviceBehaviorBase::RestoreOutputPortValue(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(m_status.OutputPorts.size()) ||
        index >= static_cast<int32_t>(m_configuration.OutputPorts.size()))
        return;
    const int32_t defaultValue = m_configuration.OutputPorts[static_cast<size_t>(index)].DefaultValue;
    SPortValue& port = m_status.OutputPorts[static_cast<size_t>(index)];
    if (port.Value == defaultValue) return;
    const int32_t previous = port.Value;
    port.Value = defaultValue;
    if (!SetOutputPortValue(index, defaultValue)) {
        port.Value = previous;
        return;
    }
    PostDeviceEvent(kEventOutputPortValueSet, index, defaultValue);
}

void CCaptureDeviceBehaviorBase::SetVMDOutputPort(int32_t videoChannel, int32_t portIndex, int32_t polarity) {
    if (!m_rules.SetVMDOutputPort(videoChannel, portIndex, polarity)) return;
    if (portIndex >= 0 && portIndex < static_cast<int32_t>(m_status.OutputPorts.size())) {
        const bool motion = m_status.IsMotionDetected(videoChannel);
        // Polarity 1 makes the port follow motion, and any other value inverts it. With motion
        // present, polarity 1 gives 1 and polarity 0 gives 0; without motion, polarity 0 gives 1.
        const int32_t value = (polarity == 1) == motion ? 1 : 0;
        SPortValue& port = m_status.OutputPorts[static_cast<size_t>(portIndex)];
        if (value != port.Value) {
            const int32_t previous = port.Value;
            port.Value = value;
            if (SetOutputPortValue(portIndex, value))
                PostDeviceEvent(kEventOutputPortValueSet, portIndex, value);
            else
                port.Value = previous;
        }
    }
    // Reached whenever the rule was accepted, even if the port index is out of range or the device
    // call failed, because the rule itself has changed.
    RequestStatusUpdate(kStatusChangeConfiguration | kStatusChangeRules);
}

void CCaptureDeviceBehaviorBase::SetVideoFrameRotation(int32_t index, int32_t rotation) {
    if (index < 0 || index >= static_cast<int32_t>(m_rules.VideoChannelRules.size())) return;
    const int32_t previous = m_rules.VideoChannelRules[static_cast<size_t>(index)].Rotation;
    if (!m_rules.SetVideoRotation(index, rotation)) return;
    // The call gets the channel and a change bit but not the rotation, so m_rules must already
    // hold the new value.
    if (!ApplyVideoChannelParameters(index, 0, kVideoChangeRotation)) {
        m_rules.SetVideoRotation(index, previous);
        return;
    }
    PostDeviceEvent(kEventVideoFrameRotationChange, index, rotation);
    RequestStatusUpdate(kStatusChangeConfiguration);
}
