// The recording triggers of the media recorders collection: device status (channels to open, motion,
// input ports), device events (temperature alarms among them), disconnections, fences, a device's
// first location and the manual recordings a device resumes.
// Status, event and disconnection notifications only copy and schedule, and are weighed in the scheduled
// tasks; input-port, fence, location and recordings-list notifications are weighed on the caller's
// thread.
#include <set>
#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatusExtension.h"

namespace {

constexpr uint32_t kFenceChangeMask = 0x100;
// Event types that HandleDeviceEvent acts on; it ignores other types.
constexpr int32_t kEventAudioChannelEnabled = 3;
constexpr int32_t kEventInputPortValueSet = 36;
constexpr int32_t kEventTemperatureTooLow = 46;
constexpr int32_t kEventTemperatureTooHigh = 47;
constexpr int32_t kEventVideoChannelEnabled = 66;
constexpr int32_t kEventVisualMotionDetected = 75;
constexpr int32_t kEventMotionDetectionEnabled = 76;
constexpr int32_t kEventZoneEntry = 83;
constexpr int32_t kEventZoneExit = 84;

}  // namespace

// m_statusDevices holds the devices that have a status task queued, so a device has at most one
// waiting. Ten statuses that arrive before the task runs lead to one task, which reads the
// device's records once.
void CMediaRecordersCollection::OnDeviceStatus(int32_t deviceId) {
    // The queued task reads the device's status when it runs: it will see this one too. That is the
    // usual case (a device sends statuses faster than the task runs), so it is settled by one look
    // before the scheduler is asked for.
    {
        CMutualExclusionLock lock(m_mutexStatusDevices);
        if (!m_statusDevices.insert(deviceId).second) return;
    }
    IScheduler* scheduler = m_pHost ? m_pHost->GetRecordingTaskScheduler() : nullptr;
    // The mark set above is taken back when nothing can be scheduled. Left in place, it would make
    // each later status of this device look as if a task were already queued.
    if (scheduler == nullptr) {
        CMutualExclusionLock lock(m_mutexStatusDevices);
        m_statusDevices.erase(deviceId);
        return;
    }
    // The reference keeps the collection alive for the queued task, and StatusTask or
    // StatusTaskAbort gives it back. It is taken before Schedule because the task may run before
    // Schedule returns.
    AddRef();
    // The id is widened through uint32_t so that a negative one is not sign-extended; the task
    // methods undo the casts in reverse order.
    scheduler->Schedule(0, "accept device status in recorders collection", &m_statusTask, nullptr, nullptr,
                        static_cast<uintptr_t>(static_cast<uint32_t>(deviceId)), 0);
}

// Unlike statuses, events are not merged: each carries its own type, index and value, so each gets
// a task and a heap copy. The copy belongs to the task, and EventTask or EventTaskAbort deletes
// it.
void CMediaRecordersCollection::OnDeviceEvent(const SCaptureDeviceEvent& event) {
    IScheduler* scheduler = m_pHost ? m_pHost->GetRecordingTaskScheduler() : nullptr;
    if (scheduler == nullptr) return;
    SCaptureDeviceEvent* copy = new SCaptureDeviceEvent(event);
    AddRef();
    scheduler->Schedule(0, "handle device event in recorders collection", &m_eventTask, nullptr, nullptr,
                        reinterpret_cast<uintptr_t>(copy), 0);
}

// This goes to the storage scheduler, not the one used for statuses and events, so no order
// between a disconnection and those tasks may be assumed from this code.
void CMediaRecordersCollection::OnDeviceDisconnection(int32_t deviceId) {
    IScheduler* scheduler = m_pHost ? m_pHost->GetRecordingStorageScheduler() : nullptr;
    if (scheduler == nullptr) return;
    AddRef();
    scheduler->Schedule(0, "media recorders device disconnection", &m_disconnectionTask, nullptr, nullptr,
                        static_cast<uintptr_t>(static_cast<uint32_t>(deviceId)), 0);
}

// Runs on the caller's thread and acts only when the fence bit is set. It passes false, so
// UpdateFenceRecording does not ask whether the device has a location.
void CMediaRecordersCollection::OnDeviceInformation(int32_t deviceId, uint32_t changeMask) {
    if ((changeMask & kFenceChangeMask) != 0) UpdateFenceRecordingForDevice(deviceId, false);
}

void CMediaRecordersCollection::OnInputPortChange(int32_t deviceId) {
    // Port -1 selects the device's default channels instead of the channels listed for one port.
    UpdateInputPortRecording(deviceId, -1);
}

void CMediaRecordersCollection::OnDeviceFences(int32_t deviceId, const std::vector<SFence>& fences) {
    UpdateFenceRecording(deviceId, fences, true);
}

void CMediaRecordersCollection::StatusTask(IScheduler*, uintptr_t device, uintptr_t, bool*) {
    const int32_t deviceId = static_cast<int32_t>(static_cast<uint32_t>(device));
    // Forgotten before the status is read, so a status that comes while this runs queues a new task.
    EndPendingStatus(deviceId);
    HandleDeviceStatus(deviceId);
    Release();
}

// Has to clear the mark as StatusTask does, or later statuses of the device would never be
// scheduled again.
void CMediaRecordersCollection::StatusTaskAbort(IScheduler*, uintptr_t device, uintptr_t) {
    EndPendingStatus(static_cast<int32_t>(static_cast<uint32_t>(device)));
    // Gives back the reference taken in OnDeviceStatus, as the last step because the object may be
    // gone afterwards.
    Release();
}

// The lock lasts only for the erase, so StatusTask does not hold it while it weighs the status.
void CMediaRecordersCollection::EndPendingStatus(int32_t deviceId) {
    CMutualExclusionLock lock(m_mutexStatusDevices);
    m_statusDevices.erase(deviceId);
}

// Takes over the copy made in OnDeviceEvent and deletes it once handled, then drops the reference
// taken for the task.
void CMediaRecordersCollection::EventTask(IScheduler*, uintptr_t event, uintptr_t, bool*) {
    SCaptureDeviceEvent* copy = reinterpret_cast<SCaptureDeviceEvent*>(event);
    HandleDeviceEvent(*copy);
    delete copy;
    Release();
}

// An aborted task still owns its copy and its reference, so both are given up here without
// handling the event.
void CMediaRecordersCollection::EventTaskAbort(IScheduler*, uintptr_t event, uintptr_t) {
    delete reinterpret_cast<SCaptureDeviceEvent*>(event);
    Release();
}

void CMediaRecordersCollection::DisconnectionTask(IScheduler*, uintptr_t device, uintptr_t, bool*) {
    HandleDeviceDisconnection(static_cast<int32_t>(static_cast<uint32_t>(device)));
    Release();
}

// Works from the records as they are now, not from the status that caused the task. Channels are
// opened whatever the configuration says; the motion and input-port steps depend on their
// settings.
void CMediaRecordersCollection::HandleDeviceStatus(int32_t deviceId) {
    TRACE_FRAME("MRC::HDS");
    CCaptureDeviceStatus status;
    if (!m_pHost || !m_pHost->GetDeviceRecords(deviceId, nullptr, &status, nullptr)) return;
    // The steps below find recorders and address commands by this id, so it is set from the
    // argument after the records are read.
    status.DeviceID = deviceId;
    OpenChannels(status);
    if (m_configuration.RecordIfMotionDetected) RecordOnMotionDetection(status);
    if (m_configuration.RecordVideoOnAlarm || m_configuration.RecordAudioOnAlarm)
        UpdateAllInputPortRecording(status);
}

// Collects, under the lock, the enabled channels of the device's inactive recorders, then updates
// the recorders and sends at most one start command per media type. Two inactive recorders with
// video 0 and audio 1, and video 0 and audio 2, give one video command for {0} and one audio
// command for {1, 2}.
void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus& status) {
    std::set<int32_t> video;
    std::set<int32_t> audio;
    // Filled under m_mutex and used after it is released, so HandleDeviceStatusUpdate and the host
    // are not called with the lock held.
    std::vector<CStickyPtr<CMediaRecorder>> recorders;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& [id, recorder] : m_recorders) {
            if (recorder->GetDeviceId() != status.DeviceID) continue;
            if (!recorder->IsRecordingActive()) {
                const int32_t a = recorder->GetAudioChannel();
                const int32_t v = recorder->GetVideoChannel();
                if (a >= 0 && status.IsAudioChannelEnabled(a)) audio.insert(a);
                if (v >= 0 && status.IsVideoChannelEnabled(v)) video.insert(v);
            }
            // Set in the same locked section as the test above, so two statuses handled at once
            // cannot both collect the channels of one recorder.
            recorder->SetRecordingActive(true);
            recorders.push_back(recorder);
        }
    }
    for (CStickyPtr<CMediaRecorder>& recorder : recorders) recorder->HandleDeviceStatusUpdate(status);
    auto send = [&](int32_t mediaType, const std::set<int32_t>& indexes) {
        if (indexes.empty()) return;
        SCaptureDeviceCommand command;
        command.Type = kCommandStartStreamingMultipleChannels;
        command.DeviceID = status.DeviceID;
        command.MediaType = mediaType;
        command.MediaStreamDestination = 1;
        command.Indices.assign(indexes.begin(), indexes.end());
        m_pHost->SendRecorderCommand(command);
    };
    send(1, video);
    send(2, audio);
}

// Adds the reason to a running recording, or starts a new one if none is found. With exact set the
// video and audio pair must match; without it the video channel alone decides, so the audio
// argument only matters for a new recording.
void CMediaRecordersCollection::StartTriggeredRecording(int32_t deviceId, int32_t video, int32_t audio,
                                                        uint32_t reason, bool exact) {
    CStickyPtr<CMediaRecorder> recorder =
        exact ? FindRecorder(deviceId, video, audio) : FindVideoRecorder(deviceId, video);
    if (recorder) {
        if (recorder->SetReasonFlags(reason)) m_pHost->ReportRecordingStateChange(false);
        // An earlier end of the same trigger may have left a stop pending. If motion ends and
        // returns before that stop is due, the recording has to go on, so the stop for this reason
        // is cancelled.
        CancelRecordingStop(recorder->GetRecordingId(), reason);
        return;
    }
    SCaptureDeviceCommand command;
    command.DeviceID = deviceId;
    command.VideoChannel = video;
    command.AudioChannel = audio;
    SetRecording(command, reason);
}

// Does not stop at once but schedules a stop for this reason, which StartTriggeredRecording can
// still cancel. A recorder that does not carry the reason is left alone, so the end of motion does
// not touch a recording that motion did not ask for.
void CMediaRecordersCollection::EndTriggeredRecording(int32_t deviceId, int32_t video, int32_t audio,
                                                      uint32_t reason, bool exact) {
    CStickyPtr<CMediaRecorder> recorder =
        exact ? FindRecorder(deviceId, video, audio) : FindVideoRecorder(deviceId, video);
    if (recorder && (recorder->GetReasonFlags() & reason) != 0) ScheduleRecordingStop(recorder.Get(), reason);
}

// Weighs every video channel of the status, not only changed ones, so a motion event that was
// missed is made up for by the next status. A channel whose detection is off counts as having no
// motion.
void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& status) {
    if (!m_pHost->IsLocalRecordingDevice(status.DeviceID)) return;
    for (int32_t i = 0; i < static_cast<int32_t>(status.VideoChannels.size()); ++i) {
        if (status.IsMotionDetectionEnabled(i) && status.IsMotionDetected(i))
            StartTriggeredRecording(status.DeviceID, i, -1, kRecordReasonMotion, false);
        else
            EndTriggeredRecording(status.DeviceID, i, -1, kRecordReasonMotion, false);
    }
}

// The default channels come first because a port wake-up or a dynamic input port can trigger them
// without any configured port listing them. Then each port of the status is weighed with its own
// channels.
void CMediaRecordersCollection::UpdateAllInputPortRecording(const CCaptureDeviceStatus& status) {
    UpdateInputPortRecording(status.DeviceID, -1);
    for (int32_t i = 0; i < static_cast<int32_t>(status.InputPorts.size()); ++i)
        UpdateInputPortRecording(status.DeviceID, i);
}

// The port only chooses which channels are looked at; whether a channel records depends on all
// ports. If ports 0 and 1 both list video 2 and port 0 returns to its default while port 1 is
// still off it, triggered(2, true) is true and the recording goes on.
void CMediaRecordersCollection::UpdateInputPortRecording(int32_t deviceId, int32_t port) {
    TRACE_FRAME("MRC::UIPR");
    const bool videoOn = m_configuration.RecordVideoOnAlarm;
    const bool audioOn = m_configuration.RecordAudioOnAlarm;
    if ((!videoOn && !audioOn) || !m_pHost) return;
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    if (!m_pHost->GetDeviceRecords(deviceId, &configuration, &status, nullptr)) return;
    CCaptureDeviceStatusExtension extension;
    const bool hasExtension = m_pHost->GetDeviceStatusExtension(deviceId, &extension);

    std::set<int32_t> videos;
    std::set<int32_t> audios;
    if (port >= 0) {
        int32_t defaultValue = -1;
        // Without a usable default value there is nothing to compare with, so the port neither
        // starts nor ends a recording.
        if (!configuration.GetInputPortDefaultValue(port, defaultValue) || defaultValue < 0) return;
        if (videoOn) configuration.GetInputPortVideoChannels(port, videos);
        if (audioOn) configuration.GetInputPortAudioChannels(port, audios);
    } else {
        // For the default channels a device without a status extension is passed over, and its
        // recordings stay as they are.
        if (!hasExtension) return;
        if (videoOn && status.VideoDefaultChannel >= 0) videos.insert(status.VideoDefaultChannel);
        if (audioOn && status.AudioDefaultChannel >= 0) audios.insert(status.AudioDefaultChannel);
    }

    // Whether some input port off its default value lists the channel; the default channel is also
    // triggered by a port wake-up or a dynamic input port off its default.
    auto triggered = [&](int32_t channel, bool isVideo) {
        const int32_t ports = static_cast<int32_t>(configuration.InputPorts.size());
        for (int32_t i = 0; i < ports; ++i) {
            int32_t defaultValue = -1;
            int32_t value = 0;
            std::u16string name;
            // A port missing from either the configuration or the status cannot trigger, but the
            // remaining ports are still looked at.
            if (!configuration.GetInputPortDefaultValue(i, defaultValue) ||
                !status.GetInputPort(i, value, name))
                continue;
            if (value == defaultValue) continue;
            std::set<int32_t> listed;
            if (isVideo)
                configuration.GetInputPortVideoChannels(i, listed);
            else
                configuration.GetInputPortAudioChannels(i, listed);
            if (listed.count(channel) != 0) return true;
        }
        const int32_t defaultChannel = isVideo ? status.VideoDefaultChannel : status.AudioDefaultChannel;
        // Reached only when no configured port triggers the channel. With video default channel 0,
        // a wake-up triggers video 0 but not video 1.
        if (channel == defaultChannel) {
            if (status.PortWakeup) return true;
            if (hasExtension && extension.CountChangedDynamicInputPorts() > 0) return true;
        }
        return false;
    };
    for (int32_t video : videos) {
        // The attached audio channel is taken whether or not RecordAudioOnAlarm is set. It is part
        // of the pair that the exact lookup compares, so the start and the end have to derive it
        // the same way.
        const int32_t audio = status.GetAttachedAudioChannel(video);
        if (triggered(video, true))
            StartTriggeredRecording(deviceId, video, audio, kRecordReasonInputPort, true);
        else
            EndTriggeredRecording(deviceId, video, audio, kRecordReasonInputPort, true);
    }
    // Channels from the audio list get recordings of their own without video (-1), apart from the
    // video recordings above.
    for (int32_t audio : audios) {
        if (triggered(audio, false))
            StartTriggeredRecording(deviceId, -1, audio, kRecordReasonInputPort, true);
        else
            EndTriggeredRecording(deviceId, -1, audio, kRecordReasonInputPort, true);
    }
}

// Runs in the event task and turns one event into a start, a scheduled stop or a new look at ports
// or fences. Events that enable a channel or motion detection start nothing here; only their zero
// value, which switches it off, has an effect.
void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("MRC::HDE");
    if (!m_pHost) return;
    // The server raises temperature alarms itself from a device's readings and rules: they record any
    // device. The device's own events record only a device of this process.
    if (event.Type != kEventTemperatureTooLow && event.Type != kEventTemperatureTooHigh &&
        !m_pHost->IsLocalRecordingDevice(event.DeviceID))
        return;
    const bool zero = event.Value == 0;
    switch (event.Type) {
        case kEventTemperatureTooLow:
        case kEventTemperatureTooHigh:
            RecordTemperatureAlarm(event.DeviceID);
            break;
        case kEventAudioChannelEnabled:
            if (zero) {
                // Several recordings may share one audio channel, so all recorders of the device
                // are searched. The stop is scheduled for kRecordReasonAll because the channel
                // itself is off, not just one trigger.
                for (CStickyPtr<CMediaRecorder>& recorder : CopyRecorders())
                    if (recorder->GetDeviceId() == event.DeviceID &&
                        recorder->GetAudioChannel() == event.Index)
                        ScheduleRecordingStop(recorder.Get(), kRecordReasonAll);
            }
            break;
        case kEventInputPortValueSet:
            // The event names only the port. Its value is read from the device's records, so
            // event.Value is not used.
            UpdateInputPortRecording(event.DeviceID, event.Index);
            break;
        case kEventVideoChannelEnabled:
            if (zero) {
                CStickyPtr<CMediaRecorder> recorder = FindVideoRecorder(event.DeviceID, event.Index);
                if (recorder) ScheduleRecordingStop(recorder.Get(), kRecordReasonAll);
            }
            break;
        case kEventVisualMotionDetected:
            if (!m_configuration.RecordIfMotionDetected) break;
            if (!zero)
                StartTriggeredRecording(event.DeviceID, event.Index, -1, kRecordReasonMotion, false);
            else
                EndTriggeredRecording(event.DeviceID, event.Index, -1, kRecordReasonMotion, false);
            break;
        // Once detection is off, an end of motion may never be reported, so the motion recording
        // is ended here.
        case kEventMotionDetectionEnabled:
            if (m_configuration.RecordIfMotionDetected && zero)
                EndTriggeredRecording(event.DeviceID, event.Index, -1, kRecordReasonMotion, false);
            break;
        // Entry and exit are handled alike: the fences are read again and their present state
        // decides whether to start or end.
        case kEventZoneEntry:
        case kEventZoneExit:
            UpdateFenceRecordingForDevice(event.DeviceID, true);
            break;
        default:
            break;
    }
}

void CMediaRecordersCollection::UpdateFenceRecordingForDevice(int32_t deviceId, bool locationRequired) {
    std::vector<SFence> fences;
    if (m_pHost && m_pHost->GetDeviceFences(deviceId, &fences))
        UpdateFenceRecording(deviceId, fences, locationRequired);
}

// Fills the status and the channels an alarm records, with -1 for a kind that is not recorded. If
// only video is on, with default 0 and attached audio 1, the result is 0 and 1; if only audio is
// on, video is -1. False means there is nothing to record, and the channels must then not be used.
bool CMediaRecordersCollection::GetAlarmChannels(int32_t deviceId, CCaptureDeviceStatus& status,
                                                 int32_t* pVideo, int32_t* pAudio) {
    const bool videoOn = m_configuration.RecordVideoOnAlarm;
    const bool audioOn = m_configuration.RecordAudioOnAlarm;
    if ((!videoOn && !audioOn) || !m_pHost) return false;
    if (!m_pHost->GetDeviceRecords(deviceId, nullptr, &status, nullptr)) return false;
    *pVideo = videoOn ? status.VideoDefaultChannel : -1;
    *pAudio = audioOn ? status.AudioDefaultChannel : -1;
    if (*pVideo < 0 && *pAudio < 0) return false;
    // With audio off, the check above has already ensured a video channel of 0 or more, so the
    // lookup gets a real index.
    if (videoOn && !audioOn) *pAudio = status.GetAttachedAudioChannel(*pVideo);
    return true;
}

// One fence in alarm is enough: being inside counts if its entry has an alarm, being outside if
// its exit has one. A device inside one fence without an entry alarm and outside another with an
// exit alarm is therefore in alarm. An empty list means no alarm and ends the fence recording.
void CMediaRecordersCollection::UpdateFenceRecording(int32_t deviceId, const std::vector<SFence>& fences,
                                                     bool locationRequired) {
    if (!m_pHost) return;
    if (locationRequired && !m_pHost->HasDeviceLocation(deviceId)) return;
    if (!m_configuration.RecordVideoOnAlarm && !m_configuration.RecordAudioOnAlarm) return;
    bool alarm = false;
    for (const SFence& fence : fences)
        if ((fence.Inside && fence.Entry.Alarm) || (!fence.Inside && fence.Exit.Alarm)) alarm = true;
    CCaptureDeviceStatus status;
    int32_t video = -1;
    int32_t audio = -1;
    if (!GetAlarmChannels(deviceId, status, &video, &audio)) return;
    if (alarm)
        StartTriggeredRecording(deviceId, video, audio, kRecordReasonFence, true);
    else
        EndTriggeredRecording(deviceId, video, audio, kRecordReasonFence, true);
}

// Each alarm event starts or keeps the recording and then schedules its stop again, so repeated
// alarms prolong one recording.
void CMediaRecordersCollection::RecordTemperatureAlarm(int32_t deviceId) {
    TRACE_FRAME("MRC::RTA");
    CCaptureDeviceStatus status;
    int32_t video = -1;
    int32_t audio = -1;
    if (!GetAlarmChannels(deviceId, status, &video, &audio)) return;
    // The recording of exactly the channels a start takes (disabled ones dropped), so that the stop
    // below finds what the start began.
    if (!ResolveRecordedChannels(&status, video, audio)) return;
    // This has to come before the stop is scheduled: for a running recording it cancels the
    // pending stop of the previous alarm, and would cancel the new one too if the order were
    // reversed.
    StartTriggeredRecording(deviceId, video, audio, kRecordReasonTemperature, true);
    // A reading reports no return to normal: the alarm ends the event time after the last one.
    if (CStickyPtr<CMediaRecorder> recorder = FindRecorder(deviceId, video, audio))
        ScheduleRecordingStop(recorder.Get(), kRecordReasonTemperature);
}

// Stops all recorders of the device but removes only those without the manual reason. It walks a
// copy of the collection, so entries can be erased on the way.
void CMediaRecordersCollection::HandleDeviceDisconnection(int32_t deviceId) {
    TRACE_FRAME("MRC::HDD");
    bool erased = false;
    // A set, so a channel shared by two erased recordings is released once: two recordings with
    // audio 1 leave a single {2, 1}.
    std::set<std::pair<int32_t, int32_t>> left;  // (media type, index) of the erased recordings
    for (CStickyPtr<CMediaRecorder>& recorder : CopyRecorders()) {
        if (recorder->GetDeviceId() != deviceId) continue;
        recorder->Stop();
        if ((recorder->GetReasonFlags() & kRecordReasonManual) == 0) {
            CMutualExclusionLock lock(m_mutex);
            // The copy may be out of date by now. Only a recorder this call really removed counts
            // as a change and gives up its channels.
            if (m_recorders.erase(recorder->GetRecordingId()) > 0) {
                erased = true;
                if (recorder->GetVideoChannel() >= 0) left.insert({1, recorder->GetVideoChannel()});
                if (recorder->GetAudioChannel() >= 0) left.insert({2, recorder->GetAudioChannel()});
            }
        }
    }
    // Without a host the recorders are still stopped and removed; only the release of channels and
    // the report are left out.
    if (!m_pHost) return;
    // The channels no remaining (manual) recording takes are given up, without a command to the gone
    // device; the manual ones keep theirs and stream again once the device is back (OpenChannels).
    for (const auto& [mediaType, index] : left) {
        // Looked up after all removals, so a recording about to be erased cannot keep a channel in
        // use.
        const bool used = mediaType == 1 ? static_cast<bool>(FindVideoRecorder(deviceId, index))
                                         : static_cast<bool>(FindAudioRecorder(deviceId, index));
        if (!used) m_pHost->ReleaseRecordedChannel(deviceId, mediaType, index);
    }
    if (erased) m_pHost->ReportRecordingStateChange(false);
}

// Returns the number of recorders created. An entry whose channels are already being recorded only
// adds the manual reason to those recorders and is not counted. An entry that is refused is logged
// and the rest of the list goes on.
int32_t CMediaRecordersCollection::ResumeRecordings(const RecordingsList& list) {
    TRACE_FRAME("MRC::RR");
    int32_t started = 0;
    auto log = [&](const char16_t* text, const SRecordingInfo& entry) {
        if (!IsLogLevelEnabled(Logger(), kLogLevelNormal)) return;
        CXMLLogMessage message(text);
        message.AddParameter(u"DeviceID", entry.DeviceID);
        message.AddParameter(u"RecordingID", entry.Identifier);
        message.AddParameter(u"VideoChannel", entry.VideoChannel);
        message.AddParameter(u"AudioChannel", entry.AudioChannel);
        message.Log(Logger(), kLogLevelNormal);
    };
    for (const SRecordingInfo& entry : list) {
        if (!entry.Manual) {
            log(u"Recording is not manual", entry);
            continue;
        }
        if (!m_pHost || !m_pHost->IsLocalRecordingDevice(entry.DeviceID)) {
            log(u"Recording is not from a local device and not recording from remote devices", entry);
            continue;
        }
        bool newVideo = false;
        bool newAudio = false;
        // A video channel that is already recorded, for instance by motion, is not recorded twice:
        // its recorder gets the manual reason as well.
        if (entry.VideoChannel >= 0) {
            CStickyPtr<CMediaRecorder> recorder = FindVideoRecorder(entry.DeviceID, entry.VideoChannel);
            if (recorder)
                recorder->SetReasonFlags(kRecordReasonManual);
            else
                newVideo = true;
        }
        // New video takes its audio along in the same recorder. Otherwise the audio is sought in a
        // recorder without video: with video 0 already recorded and no audio-only recorder for
        // channel 1, one is created with channels -1 and 1.
        if (entry.AudioChannel >= 0) {
            if (newVideo) {
                newAudio = true;
            } else {
                CStickyPtr<CMediaRecorder> recorder = FindRecorder(entry.DeviceID, -1, entry.AudioChannel);
                if (recorder)
                    recorder->SetReasonFlags(kRecordReasonManual);
                else
                    newAudio = true;
            }
        }
        // Either existing recorders took over all channels, which needs no message, or the entry
        // names no channel, which is logged.
        if (!newVideo && !newAudio) {
            if (entry.VideoChannel < 0 && entry.AudioChannel < 0)
                log(u"Recording has no video and no audio channel", entry);
            continue;
        }
        CStickyPtr<CMediaRecorder> recorder = CreateNewRecorder(entry.DeviceID, newVideo ? entry.VideoChannel : -1,
                                                                newAudio ? entry.AudioChannel : -1, true,
                                                                kRecordReasonManual);
        // If no recorder was created, no stream is requested and the entry is not counted.
        if (!recorder) continue;
        ++started;
        if (newVideo) SendStreamingCommand(kCommandStartStreaming, entry.DeviceID, 1, entry.VideoChannel);
        if (newAudio) SendStreamingCommand(kCommandStartStreaming, entry.DeviceID, 2, entry.AudioChannel);
    }
    if (IsLogLevelEnabled(Logger(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Recordings Resumed");
        message.AddParameter(u"Started", started);
        message.Log(Logger(), kLogLevelNormal);
    }
    return started;
}

// The change is reported once for the whole list, and only if at least one recorder was created.
int32_t CMediaRecordersCollection::OnRecordingsList(const RecordingsList& list) {
    const int32_t started = ResumeRecordings(list);
    if (started > 0 && m_pHost) m_pHost->ReportRecordingStateChange(false);
    return started;
}
