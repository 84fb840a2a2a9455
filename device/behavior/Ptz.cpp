/*
 * Carries out camera commands for a PTZ channel given by its index in the configured PTZ engines.
 * A command first passes LogPtzCommand, whose range check must come before the index is used, then
 * looks up the protocol object, takes the channel's DeviceID as the address and calls the
 * protocol. When the protocol answers kCameraResultDone, the command sets the channel's counter in
 * m_ptzMoved to 1. Calls of ReturnPTZCamera advance these counters and recall the default location
 * once a counter passes the channel's limit. Both sides share the counters, so they are touched
 * under m_lock.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

// Pan/tilt/zoom commands: each finds the camera protocol of the PTZ channel the command names and asks
// it to act; a success marks the channel moved, so that "return ptz camera" brings it back later.

namespace {

// Focus and iris take the modes 1 to 3; a mode outside this range ends the command before the
// protocol is called.
constexpr int32_t kFirstLensMode = 1;
constexpr int32_t kLastLensMode = 3;

std::u16string Decimal(int64_t value) {
    return UTF8ToWide(std::to_string(value));
}

}  // namespace

// Picks the protocol in three steps: the channel's own setting, else the configuration-wide
// PtzProtocolIndex, else Pelco. A value counts as set only between kPtzProtocolPelco and
// kPtzProtocolAutomatic. The index is not checked here, so callers must have bounded it first. The
// result may be null, and the caller does not own it.
ICameraEngineProtocol* CCaptureDeviceBehaviorBase::FindPtzProtocol(int32_t index) {
    const SPtzEngineInfo& entry = m_configuration.PtzEngines[static_cast<size_t>(index)];
    int32_t kind = entry.Protocol;
    if (kind < kPtzProtocolPelco || kind > kPtzProtocolAutomatic) kind = m_configuration.PtzProtocolIndex;
    if (kind < kPtzProtocolPelco || kind > kPtzProtocolAutomatic) kind = kPtzProtocolPelco;
    if (kind == kPtzProtocolPelco) return m_pPelco.get();
    if (kind == kPtzProtocolVisca) return m_pVisca.get();
    // The camera engine of the channel's own media stream receiver; this base keeps no receivers.
    return nullptr;
}

// Doubles as the range check of the commands: false means that no engine is configured for the
// index, which must then not be used for a lookup. A null name skips the log entry but keeps the
// check; GoToPreset relies on this because it logs a message of its own.
bool CCaptureDeviceBehaviorBase::LogPtzCommand(int32_t index, const char16_t* name) {
    if (index < 0 || index >= static_cast<int32_t>(m_configuration.PtzEngines.size())) return false;
    if (name != nullptr) LogText(kLogLevelDetail, name);
    return true;
}

// Sets the counter to 1 even when it is already running, so a new command on the channel starts
// the wait for the return again.
void CCaptureDeviceBehaviorBase::HandleCameraPTZLocationChange(int32_t index) {
    // The counters are shared with the "return ptz camera" task on the scheduler's thread.
    CMutualExclusionLock lock(m_lock);
    // The vector grows on the first mark; the added elements start at zero, which stands for not
    // moved.
    if (m_ptzMoved.size() < m_configuration.PtzEngines.size())
        m_ptzMoved.resize(m_configuration.PtzEngines.size());
    m_ptzMoved[static_cast<size_t>(index)] = 1;
}

// Takes the angle in degrees clockwise from up: 0 is up, 90 right, 180 down, 270 left. The speed
// is split into a horizontal and a vertical share. With angle 135 and speed 50 the camera goes
// right and down, and both shares are 50 * 0.707, cut to 35.
bool CCaptureDeviceBehaviorBase::MoveCamera(int32_t index, int32_t angle, int32_t speed, int32_t timeMs) {
    if (!LogPtzCommand(index, u"PTZ Move")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    SCameraMoveParameters move;
    move.uiCameraAddress =
        static_cast<uint32_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    move.iDurationMs = timeMs;
    // 90 and 270 are neither up nor down, 0 and 180 neither left nor right.
    move.bUp = angle < 90 || angle > 270;
    move.bDown = angle >= 91 && angle < 270;
    move.bLeft = angle > 180;
    move.bRight = angle >= 1 && angle < 180;
    const double radians = std::numbers::pi / 180.0;
    // The direction is already in the four flags, so the speeds are magnitudes. fabs has to come
    // before the cast, since the cosine is negative between 90 and 270 degrees and a negative
    // value does not convert to unsigned in a defined way.
    move.uiPanSpeed = static_cast<uint32_t>(std::fabs(std::sin((angle % 180) * radians) * speed));
    move.uiTiltSpeed = static_cast<uint32_t>(std::fabs(std::cos(angle * radians) * speed));
    if (protocol->Move(move) != kCameraResultDone) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

namespace {

enum class ELens { Zoom, Focus, Iris };

// The default branch is the iris, so a further ELens value would end up there unless it gets a
// case of its own.
bool RunLens(ICameraEngineProtocol* protocol, ELens lens, uint32_t address, int32_t mode, int32_t timeMs) {
    SCameraLensParameters parameters;
    parameters.uiCameraAddress = address;
    parameters.iDurationMs = timeMs;
    parameters.uiMode = static_cast<uint32_t>(mode);
    switch (lens) {
        case ELens::Zoom:
            return protocol->Zoom(parameters) == kCameraResultDone;
        case ELens::Focus:
            return protocol->Focus(parameters) == kCameraResultDone;
        default:
            return protocol->SetIris(parameters) == kCameraResultDone;
    }
}

}  // namespace

bool CCaptureDeviceBehaviorBase::ZoomCamera(int32_t index, int32_t direction, int32_t timeMs) {
    if (!LogPtzCommand(index, u"PTZ Zoom")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    const auto address =
        static_cast<uint32_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (!RunLens(protocol, ELens::Zoom, address, direction, timeMs)) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::FocusCamera(int32_t index, int32_t mode, int32_t timeMs) {
    if (!LogPtzCommand(index, u"PTZ Focus")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    // The mode is checked before RunLens because that casts it to unsigned, where -1 would become
    // 4294967295.
    if (protocol == nullptr || mode < kFirstLensMode || mode > kLastLensMode) return false;
    const auto address =
        static_cast<uint32_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (!RunLens(protocol, ELens::Focus, address, mode, timeMs)) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::SetCameraIris(int32_t index, int32_t mode, int32_t timeMs) {
    if (!LogPtzCommand(index, u"PTZ Iris")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr || mode < kFirstLensMode || mode > kLastLensMode) return false;
    const auto address =
        static_cast<uint32_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (!RunLens(protocol, ELens::Iris, address, mode, timeMs)) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::SaveCameraLocation(int32_t index, int32_t location) {
    if (!LogPtzCommand(index, u"PTZ Save Perspective")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    // The preset and menu calls take the address as one byte, unlike the 32-bit address of moves
    // and lens commands; a DeviceID from 0 to 255 passes unchanged.
    const auto address =
        static_cast<uint8_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (protocol->SavePreset(address, static_cast<uint8_t>(location)) != kCameraResultDone) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::MoveCameraToLocation(int32_t index, int32_t location) {
    if (!LogPtzCommand(index, u"PTZ Move To Perspective")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    const auto address =
        static_cast<uint8_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (protocol->RecallPreset(address, static_cast<uint8_t>(location)) != kCameraResultDone) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::DisplayPTZCameraMenu(int32_t index) {
    if (!LogPtzCommand(index, u"PTZ Menu")) return false;
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    const auto address =
        static_cast<uint8_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (protocol->OpenMenu(address) != kCameraResultDone) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

bool CCaptureDeviceBehaviorBase::GoToPreset(int32_t index, int32_t number) {
    if (!LogPtzCommand(index, nullptr)) return false;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"PTZ execute preset");
        message.AddParameter(u"Number", number);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    ICameraEngineProtocol* protocol = FindPtzProtocol(index);
    if (protocol == nullptr) return false;
    const auto address =
        static_cast<uint8_t>(m_configuration.PtzEngines[static_cast<size_t>(index)].DeviceID);
    if (protocol->GoToPreset(address, static_cast<uint8_t>(number)) != kCameraResultDone) return false;
    HandleCameraPTZLocationChange(index);
    return true;
}

// Works in two phases: under the lock it advances the counters and collects the cameras that are
// due, then it drives them from that private list. With DefaultLocationTime 3, a counter set to 1
// by a command goes to 2, 3 and 4 on the next three calls, and the third call returns the camera
// because 4 exceeds 3.
void CCaptureDeviceBehaviorBase::ReturnPTZCamera() {
    struct SReturn {
        int32_t camera;
        int32_t address;
        int32_t location;
    };
    std::vector<SReturn> returns;
    {
        CMutualExclusionLock lock(m_lock);
        // The three lists can differ in length, m_ptzMoved for one stays empty until the first
        // successful command, so only indexes present in all of them are visited.
        const size_t count = std::min(
            m_ptzMoved.size(), std::min(m_configuration.PtzEngines.size(), m_status.PtzEngines.size()));
        for (size_t i = 0; i < count; ++i) {
            const SPtzEngineStatus& camera = m_status.PtzEngines[i];
            if (m_ptzMoved[i] == 0 || camera.DefaultLocationIndex < 0 || camera.DefaultLocationTime < 1)
                continue;
            ++m_ptzMoved[i];
            if (m_ptzMoved[i] <= camera.DefaultLocationTime) continue;
            // Clearing the counter before the camera is driven keeps a command that arrives in
            // between: its new mark of 1 is not overwritten afterwards.
            m_ptzMoved[i] = 0;
            returns.push_back(SReturn{static_cast<int32_t>(i), m_configuration.PtzEngines[i].DeviceID,
                                      camera.DefaultLocationIndex});
        }
    }
    // The cameras are driven outside the lock.
    for (const SReturn& r : returns) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage(u"Returning camera ID " + Decimal(r.address) + u" to default location index " +
                           Decimal(r.location) + u".")
                .Log(m_pLogger.Get(), kLogLevelNormal);
        }
        // Calls the protocol directly instead of MoveCameraToLocation, which would mark the
        // channel as moved and so start another return.
        if (ICameraEngineProtocol* protocol = FindPtzProtocol(r.camera))
            protocol->RecallPreset(static_cast<uint8_t>(r.address), static_cast<uint8_t>(r.location));
    }
}
