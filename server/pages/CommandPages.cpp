// The command pages: one HTTP request (GET query or POST form) becomes one device command (pan/tilt/
// zoom, output port, SMS, start or stop of a recording). 200 "OK" means the command was handed on; the
// pages never wait for the device's answer; a start of a recording that already runs answers 409
// "Conflict". Polling threads.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"

namespace {

// Turns the parameters of one HTTP request into one SCaptureDeviceCommand and passes it to
// SendCommandToDevice. The handlers share an order: required parameters are checked first (400),
// then the user's access to the device at the active level (401), and only then is a command
// filled and sent. The recording handler adds a step, looking up the running manual recording,
// because that decides between a conflict, a start, a stop and no command at all. The handlers
// keep no state of their own between requests.
constexpr int32_t kZoomIn = 1;
constexpr int32_t kZoomOut = 2;
// These two values go into the command's MachineRole and select the side that records; the record
// page also uses them to pick which side's running recording to look at.
constexpr int32_t kMachineRoleDevice = 1;
constexpr int32_t kMachineRoleLocal = 3;  // the recording is kept by this server

// Changes only the letters A to Z and does not depend on the locale, so the bytes of other UTF-8
// characters pass through unchanged.
std::string ToLowerASCII(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

bool SendBadRequest(CMessagingConnectionContext* pContext) {
    return pContext->SendHTTPTextReply(400, "Bad Request");
}

bool SendOK(CMessagingConnectionContext* pContext) {
    return pContext->SendHTTPTextReply(200, "OK");
}

}  // namespace

bool CMessagingProtocolManagement::HandlePTZPage(CMessagingConnectionContext* pContext,
                                                 const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HPTZP");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = parameters.GetInt("device_id", 0);
    const int32_t iIndex = parameters.GetInt("index", -1);
    // The defaults are chosen to fail this test, so a missing device_id (0) or index (-1) is
    // answered like an invalid one.
    if (iDeviceId < 1 || iIndex < 0) return SendBadRequest(pContext);
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(iDeviceId), kAccessActive))
        return SendAuthenticationChallenge(pContext);  // the delayed 401
    std::string strOperation;
    parameters.GetString("operation", strOperation);
    // The operation may be written in any case, so "Move" and "MOVE" both work; the zoom direction
    // below is compared exactly.
    strOperation = ToLowerASCII(strOperation);

    SCaptureDeviceCommand command;
    command.DeviceID = iDeviceId;
    command.Index = iIndex;
    if (strOperation == "move") {
        // The angle defaults to -1 because 0 is a valid angle, while speed and time must be above
        // zero and can default to 0. So angle=0, speed=5, time=500 is accepted, and the same
        // request without the angle gets 400.
        const int32_t iAngle = parameters.GetInt("angle", -1);
        const int32_t iSpeed = parameters.GetInt("speed", 0);
        const int32_t iTime = parameters.GetInt("time", 0);
        if (iAngle < 0 || iSpeed <= 0 || iTime <= 0) return SendBadRequest(pContext);
        command.Type = kCommandMoveCamera;
        command.Angle = iAngle;
        command.CameraSpeed = iSpeed;
        command.TimeInMilliseconds = iTime;
    } else if (strOperation == "zoom") {
        std::string strDirection;
        const bool bHasDirection = parameters.GetString("direction", strDirection);
        const int32_t iTime = parameters.GetInt("time", 0);
        // A zoom needs a direction and a positive time, but no speed or angle.
        if (!bHasDirection || iTime <= 0) return SendBadRequest(pContext);
        if (strDirection == "in") {
            command.ZoomDirection = kZoomIn;
        } else if (strDirection == "out") {
            command.ZoomDirection = kZoomOut;
        } else {
            return SendBadRequest(pContext);
        }
        command.Type = kCommandZoomCamera;
        command.TimeInMilliseconds = iTime;
    } else {
        // An operation that is missing or unknown ends here, so the send below is reached only
        // with a command whose type is set.
        return SendBadRequest(pContext);
    }
    SendCommandToDevice(command, pContext);
    return SendOK(pContext);
}

bool CMessagingProtocolManagement::HandleSetPortValuePage(CMessagingConnectionContext* pContext,
                                                          const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HSPVP");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = parameters.GetInt("device_id", 0);
    const int32_t iIndex = parameters.GetInt("index", -1);
    const int32_t iValue = parameters.GetInt("value", -1);
    // The cast covers both bounds in one comparison: a missing or negative value, such as -1,
    // becomes 4294967295 and fails, as does 2, so only 0 and 1 pass.
    if (iDeviceId < 1 || iIndex < 0 || static_cast<uint32_t>(iValue) > 1) return SendBadRequest(pContext);
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(iDeviceId), kAccessActive))
        return SendAuthenticationChallenge(pContext);
    SCaptureDeviceCommand command;
    command.Type = kCommandSetPortValue;
    command.DeviceID = iDeviceId;
    command.Index = iIndex;
    command.Value = iValue;
    SendCommandToDevice(command, pContext);
    return SendOK(pContext);
}

bool CMessagingProtocolManagement::HandleSMSPage(CMessagingConnectionContext* pContext,
                                                 const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HSMSP");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = parameters.GetInt("device_id", 0);
    std::string strPhoneNumber;
    std::string strMessage;
    parameters.GetString("phone_number", strPhoneNumber);
    parameters.GetString("message", strMessage);
    // A parameter that is absent and one that is present but empty are treated alike, because both
    // strings start out empty.
    if (iDeviceId < 1 || strPhoneNumber.empty() || strMessage.empty()) return SendBadRequest(pContext);
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(iDeviceId), kAccessActive))
        return SendAuthenticationChallenge(pContext);  // the delayed 401
    SCaptureDeviceCommand command;
    command.Type = kCommandSendSMS;
    command.DeviceID = iDeviceId;
    command.PhoneNumber = UTF8ToWide(strPhoneNumber);
    command.Text = UTF8ToWide(strMessage);
    SendCommandToDevice(command, pContext);
    return SendOK(pContext);
}

bool CMessagingProtocolManagement::HandleRecordPage(CMessagingConnectionContext* pContext,
                                                    const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HRP");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = parameters.GetInt("device_id", 0);
    const int32_t iVideoChannel = parameters.GetInt("video_ch", -1);
    const int32_t iAudioChannel = parameters.GetInt("audio_ch", -1);
    // One channel is enough: video_ch=0 without audio_ch passes with audio at -1, while a request
    // naming neither is refused.
    if (iDeviceId <= 0 || (iVideoChannel < 0 && iAudioChannel < 0)) return SendBadRequest(pContext);
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(iDeviceId), kAccessActive))
        return SendAuthenticationChallenge(pContext);  // the delayed 401
    std::string strTarget;
    std::string strAction;
    parameters.GetString("target", strTarget);
    parameters.GetString("action", strAction);

    SCaptureDeviceCommand command;
    command.DeviceID = iDeviceId;
    if (strTarget == "server") {
        command.MachineRole = kMachineRoleLocal;
    } else if (strTarget == "device") {
        command.MachineRole = kMachineRoleDevice;
    } else {
        return SendBadRequest(pContext);
    }
    // Checked before the lookup, so that everything after the "start" branch can take the action
    // to be "stop".
    if (strAction != "start" && strAction != "stop") return SendBadRequest(pContext);
    // The channels a start of these parameters records (a camera brings its attached microphone), by
    // the recorders' own rule, so that "stop" with the same parameters finds exactly that recording.
    int32_t iVideo = iVideoChannel;
    int32_t iAudio = iAudioChannel;
    CCaptureDeviceStatus status;
    // Only the status is wanted, so the other records are passed as null. If the device's status
    // is not known, the rule below is asked with a null status.
    const bool bStatusKnown = CopyDeviceRecords(iDeviceId, nullptr, &status, nullptr, nullptr, nullptr, nullptr);
    // The call works on iVideo and iAudio directly, so when it fails both are set back to the
    // requested channels and the lookup uses those.
    if (!CMediaRecordersCollection::ResolveRecordedChannels(bStatusKnown ? &status : nullptr, iVideo, iAudio)) {
        iVideo = iVideoChannel;
        iAudio = iAudioChannel;
    }
    // The running manual recording of those channels on the chosen side (-1: none).
    int32_t iServerRecording = -1;
    int32_t iChannelRecording = -1;
    int32_t iDeviceRecording = -1;
    int32_t iRecording = -1;
    // When the status call fails, iRecording stays -1 and the request is handled as if nothing
    // were running: a start is sent and a stop is not.
    if (GetMediaRecordingStatus(iDeviceId, iVideo, iAudio, true, &iServerRecording, &iChannelRecording,
                                &iDeviceRecording))
        iRecording = command.MachineRole == kMachineRoleLocal ? iServerRecording : iDeviceRecording;
    if (strAction == "start") {
        if (iRecording >= 0) {
            // Starting again would change nothing: say so instead of answering as if it began.
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Recording already running");
                log.AddParameter(u"Device", iDeviceId);
                log.AddParameter(u"Recording", iRecording);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return pContext->SendHTTPTextReply(409, "Conflict");
        }
        command.Type = kCommandStartRecording;
        // The command carries the channels as requested; the resolved pair served only to find a
        // running recording.
        command.VideoChannel = iVideoChannel;
        command.AudioChannel = iAudioChannel;
        SendCommandToDevice(command, pContext);
        return SendOK(pContext);
    }
    // Nothing is sent when no recording of those channels runs there.
    if (iRecording >= 0) {
        // A stop names the recording by its index and not by its channels, which is why the lookup
        // has to come first.
        command.Type = kCommandStopRecording;
        command.Index = iRecording;
        SendCommandToDevice(command, pContext);
    }
    // A stop that finds nothing running gets the same answer as one that was sent, so repeating it
    // does no harm.
    return SendOK(pContext);
}
