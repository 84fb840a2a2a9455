/*
 * Keeps the running recordings in a map by recording id, starts and stops them by reason flags,
 * and hands media packets to the recorders whose channels match. A packet is either filed on the
 * calling thread or copied into a shared buffer, which a filing task on the storage scheduler
 * empties. The mutex guards the map, the buffer pointer and the flag of the pending filing task;
 * recorders write and close files after it is released, kept alive by counted pointers. The stop
 * and filing tasks each hold a reference to the collection while pending, given back when they run
 * or are aborted.
 */
#include "recording/MediaRecordersCollection.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "foundation/FileHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/UnfinishedRecordings.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatusExtension.h"

namespace {

// Bounds one run of the filing task, so other work on the storage scheduler can come between runs.
// With 25 packets waiting, three runs take 10, 10 and 5, and FileTask schedules the next run while
// data is left.
constexpr int32_t kMaxPacketsPerFilingRun = 10;

// The packet record as it lies in the recording buffer, followed by the payload.
struct SBufferedPacket {
    // m_pPayload is stored as null, because the caller's address means nothing to the later
    // reader. FileBufferedMediaPackets points it at the bytes right behind this record.
    SMediaPacketInfo info;
};

}  // namespace

// Each task pairs a run method with an abort method. Disconnection and stop tasks share
// ReleaseTask, since an abort only has to give back the reference. The address of an entry in
// m_stopRecords is the task context that tells for which reason a stop is pending.
CMediaRecordersCollection::CMediaRecordersCollection(IMediaRecordersHost* pHost)
    : m_pHost(pHost),
      m_statusTask(this, &CMediaRecordersCollection::StatusTask, &CMediaRecordersCollection::StatusTaskAbort),
      m_eventTask(this, &CMediaRecordersCollection::EventTask, &CMediaRecordersCollection::EventTaskAbort),
      m_disconnectionTask(this, &CMediaRecordersCollection::DisconnectionTask,
                          &CMediaRecordersCollection::ReleaseTask),
      m_stopTask(this, &CMediaRecordersCollection::StopTask, &CMediaRecordersCollection::ReleaseTask),
      m_fileTask(this, &CMediaRecordersCollection::FileTask, &CMediaRecordersCollection::FileTaskAbort),
      m_stopRecords{{this, kRecordReasonManual},      {this, kRecordReasonMotion},
                    {this, kRecordReasonInputPort},   {this, kRecordReasonFence},
                    {this, kRecordReasonTemperature}, {this, kRecordReasonAll}} {
    // The remover is given the address of m_configuration. SetConfiguration assigns into that same
    // object, so the pointer stays valid across configuration changes.
    m_pRemover = std::make_unique<COldFilesRemover>(&m_configuration);
}

CMediaRecordersCollection::~CMediaRecordersCollection() {
    ReleaseAllResources();
}

void CMediaRecordersCollection::Log(int32_t level, const char16_t* text) {
    if (IsLogLevelEnabled(Logger(), level)) CXMLLogMessage(text).Log(Logger(), level);
}

void CMediaRecordersCollection::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    m_pLogger = pLogger;
    if (m_pRemover) m_pRemover->SetLogger(pLogger);
}

// The mask must equal an entry as a whole. Manual and motion combined match none, and then
// ScheduleRecordingStop schedules nothing and CancelRecordingStop returns false.
CMediaRecordersCollection::SStopRecord* CMediaRecordersCollection::StopRecordFor(uint32_t mask) {
    for (SStopRecord& record : m_stopRecords)
        if (record.mask == mask) return &record;
    return nullptr;
}

// Callers loop over the copy because they call methods that lock m_mutex again or, like
// StopRecording, erase from the map. The counted pointers keep a recorder alive even if it leaves
// the map meanwhile.
std::vector<CStickyPtr<CMediaRecorder>> CMediaRecordersCollection::CopyRecorders() {
    std::vector<CStickyPtr<CMediaRecorder>> copy;
    CMutualExclusionLock lock(m_mutex);
    copy.reserve(m_recorders.size());
    for (auto& [id, recorder] : m_recorders) copy.push_back(recorder);
    return copy;
}

// Both channels must match exactly, with a negative index for an absent one: a recording of video
// 0 with audio 0 is not found by video 0 and audio -1. SetRecording therefore resolves the
// channels before it searches.
CStickyPtr<CMediaRecorder> CMediaRecordersCollection::FindRecorder(int32_t deviceId, int32_t videoIndex,
                                                                   int32_t audioIndex) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& [id, recorder] : m_recorders)
        if (recorder->GetDeviceId() == deviceId && recorder->GetVideoChannel() == videoIndex &&
            recorder->GetAudioChannel() == audioIndex)
            return recorder;
    return {};
}

CStickyPtr<CMediaRecorder> CMediaRecordersCollection::FindRecorderById(int32_t recordingId) {
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_recorders.find(recordingId);
    return it == m_recorders.end() ? CStickyPtr<CMediaRecorder>() : it->second;
}

// Ignores the audio side, so it tells whether some recording still uses this video stream. Of
// several matches, the one with the lowest recording id is returned, as the map is ordered by id.
CStickyPtr<CMediaRecorder> CMediaRecordersCollection::FindVideoRecorder(int32_t deviceId,
                                                                        int32_t videoIndex) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& [id, recorder] : m_recorders)
        if (recorder->GetDeviceId() == deviceId && recorder->GetVideoChannel() == videoIndex) return recorder;
    return {};
}

CStickyPtr<CMediaRecorder> CMediaRecordersCollection::FindAudioRecorder(int32_t deviceId,
                                                                        int32_t audioIndex) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& [id, recorder] : m_recorders)
        if (recorder->GetDeviceId() == deviceId && recorder->GetAudioChannel() == audioIndex) return recorder;
    return {};
}

int32_t CMediaRecordersCollection::GetNumberOfRecordings() {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_recorders.size());
}

// The recorder starts out active; SetRecording takes that back if the device could not be asked to
// stream. Returns an empty pointer without a host.
CStickyPtr<CMediaRecorder> CMediaRecordersCollection::CreateNewRecorder(int32_t deviceId, int32_t videoIndex,
                                                                       int32_t audioIndex, bool bSecondaryEncoder,
                                                                       uint32_t reasons) {
    if (!m_pHost) return {};
    CStickyPtr<CMediaRecorder> recorder(
        new AutoDeleteThreadObjectImpl<CMediaRecorder>(deviceId, &m_configuration, m_pHost.Get()));
    recorder->SetVideoChannel(videoIndex);
    recorder->SetAudioChannel(audioIndex);
    recorder->SetSecondaryEncoder(bSecondaryEncoder);
    recorder->SetReasonFlags(reasons);
    recorder->SetRecordingActive(true);
    CMutualExclusionLock lock(m_mutex);
    // Numbering and insertion share one lock, so two concurrent calls cannot get the same id. The
    // recorder's own id must equal its map key, because pending stops are looked up by it.
    recorder->SetRecordingId(++m_iLastRecordingId);
    m_recorders[recorder->GetRecordingId()] = recorder;
    return recorder;
}

// The callers pass media type 1 for video and 2 for audio, the same values the packets carry.
// False means the request did not go out, which SetRecording uses to leave the recording inactive.
bool CMediaRecordersCollection::SendStreamingCommand(int32_t commandType, int32_t deviceId, int32_t mediaType,
                                                     int32_t index) {
    if (!m_pHost) return false;
    SCaptureDeviceCommand command;
    command.Type = commandType;
    command.DeviceID = deviceId;
    command.MediaType = mediaType;
    command.Index = index;
    command.MediaStreamDestination = 1;
    return m_pHost->SendRecorderCommand(command);
}

// Narrows the requested channels to enabled ones, changing the arguments in place. Video 0
// disabled with audio 2 enabled becomes audio only; video 0 disabled without audio is refused.
// Without a status the request stands as it is, provided one index is not negative. On false the
// arguments may already have been changed.
bool CMediaRecordersCollection::ResolveRecordedChannels(const CCaptureDeviceStatus* pStatus, int32_t& video,
                                                        int32_t& audio) {
    if (pStatus != nullptr) {
        if (video >= 0) {
            if (pStatus->IsVideoChannelEnabled(video)) {
                // A video request without audio takes the attached audio channel along. That
                // channel still passes the enabled test below, so a disabled one is dropped and
                // the video is recorded alone.
                if (audio < 0) audio = pStatus->GetAttachedAudioChannel(video);
            } else {
                if (audio < 0) return false;
                video = -1;
            }
        }
        if (audio >= 0 && !pStatus->IsAudioChannelEnabled(audio)) {
            if (video < 0) return false;
            audio = -1;
        }
    }
    return video >= 0 || audio >= 0;
}

// Returns the id of the recording, new or existing, or -1 if there is no host or no channel left
// to record. A second request for the same device and channels does not create another recording
// but sets its reasons on the existing one.
int32_t CMediaRecordersCollection::SetRecording(const SCaptureDeviceCommand& command, uint32_t reasons) {
    TRACE_FRAME("MRC::SR");
    if (!m_pHost) return -1;
    const int32_t deviceId = command.DeviceID;
    int32_t video = command.VideoChannel;
    int32_t audio = command.AudioChannel;
    CCaptureDeviceStatus status;
    const bool known = m_pHost->GetDeviceRecords(deviceId, nullptr, &status, nullptr);
    // Resolving comes before the search, so equal requests meet in one recorder. If enabled audio
    // 1 is attached to video 0, the requests (0, -1) and (0, 1) both look for (0, 1).
    if (!ResolveRecordedChannels(known ? &status : nullptr, video, audio)) return -1;

    CStickyPtr<CMediaRecorder> recorder = FindRecorder(deviceId, video, audio);
    const bool created = !recorder;
    bool manualStarted = false;
    bool changed = false;
    if (created) {
        // Made whole before it is seen: packets and status queries find its channels set.
        recorder = CreateNewRecorder(deviceId, video, audio, m_pHost->IsLocalRecordingDevice(deviceId), reasons);
        if (!recorder) return -1;
        manualStarted = (reasons & kRecordReasonManual) != 0;
        changed = reasons != 0;
        bool asked = true;
        // The send stands left of the && so that it is made whatever came before: a failed video
        // request does not keep the audio request from going out.
        if (video >= 0) asked = SendStreamingCommand(kCommandStartStreaming, deviceId, 1, video) && asked;
        if (audio >= 0) asked = SendStreamingCommand(kCommandStartStreaming, deviceId, 2, audio) && asked;
        // A device that could not be asked now (not connected) is asked when its status arrives
        // (OpenChannels starts the recordings that are not active).
        if (!asked) recorder->SetRecordingActive(false);
    } else {
        // The old flags must be read before SetReasonFlags changes them. Afterwards a manual start
        // of a motion recording would look as if it had been manual already.
        manualStarted =
            (reasons & kRecordReasonManual) != 0 && (recorder->GetReasonFlags() & kRecordReasonManual) == 0;
        changed = recorder->SetReasonFlags(reasons);
    }
    // A trigger that repeats a reason already set changes nothing and is not reported.
    if (changed) m_pHost->ReportRecordingStateChange(manualStarted);
    return recorder->GetRecordingId();
}

// Takes away reasons and ends the recording only when none is left. A recording with manual and
// motion set that is stopped for motion goes on as manual, and the result is false. So true means
// ended, while false means unknown or still running.
bool CMediaRecordersCollection::StopRecording(int32_t recordingId, bool report, uint32_t reasons) {
    TRACE_FRAME("MRC::StR");
    CStickyPtr<CMediaRecorder> recorder;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto it = m_recorders.find(recordingId);
        if (it == m_recorders.end()) return false;
        it->second->ClearReasonFlags(reasons);
        if (it->second->GetReasonFlags() != 0) {
            // The host is called without m_mutex, so it can read the new state, for example
            // through GetStatus. The iterator must not be used after this point.
            lock.Unlock();
            if (report && m_pHost) m_pHost->ReportRecordingStateChange((reasons & kRecordReasonManual) != 0);
            return false;
        }
        recorder = it->second;
        m_recorders.erase(it);
    }
    if (report && m_pHost) m_pHost->ReportRecordingStateChange((reasons & kRecordReasonManual) != 0);
    const int32_t deviceId = recorder->GetDeviceId();
    // The recorder has left the map by now, otherwise this search would find it and no stream
    // would ever be stopped. If two recordings share video 0 but have audio 0 and audio 1,
    // stopping the first ends only the audio 0 stream.
    if (recorder->GetVideoChannel() >= 0 && !FindVideoRecorder(deviceId, recorder->GetVideoChannel()))
        SendStreamingCommand(kCommandStopStreaming, deviceId, 1, recorder->GetVideoChannel());
    if (recorder->GetAudioChannel() >= 0 && !FindAudioRecorder(deviceId, recorder->GetAudioChannel()))
        SendStreamingCommand(kCommandStopStreaming, deviceId, 2, recorder->GetAudioChannel());
    // Closing comes after the lock is released, so file work does not hold up packets and queries.
    // The local pointer keeps the recorder alive until then.
    recorder->Close();
    return true;
}

// Ends one reason of a recording, at once for a manual stop or after the configured event time for
// the others. The work is left to StopTask on the storage scheduler, even with a delay of 0.
void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder* pRecorder, uint32_t mask) {
    SStopRecord* record = StopRecordFor(mask);
    if (record == nullptr || pRecorder == nullptr || !m_pHost) return;
    IScheduler* scheduler = m_pHost->GetRecordingStorageScheduler();
    int64_t delay = -1;
    if ((mask & kRecordReasonManual) != 0) {
        delay = 0;
    } else if (m_configuration.RecordingEventTime > 0) {
        // Widened before multiplying: an event time of 3000 gives 3,000,000,000, which does not
        // fit into a signed 32-bit integer.
        delay = static_cast<int64_t>(m_configuration.RecordingEventTime) * 1'000'000;
    } else {
        // No event time: the event recording goes on as a manual one.
        const bool added = pRecorder->SetReasonFlags(kRecordReasonManual);
        // The manual flag is set before the event flag is cleared, so the flags are not empty in
        // between; StopRecording takes empty flags as the end of the recording.
        const bool removed = pRecorder->ClearReasonFlags(mask);
        if (added || removed) m_pHost->ReportRecordingStateChange(true);
        return;
    }
    if (scheduler == nullptr) return;
    // One pending stop per (record, recording): a trigger that ends twice keeps the first deadline.
    if (scheduler->FindTaskWithContexts(&m_stopTask, nullptr, reinterpret_cast<uintptr_t>(record),
                                        static_cast<uintptr_t>(pRecorder->GetRecordingId())))
        return;
    // This reference belongs to the pending task. StopTask gives it back after running,
    // ReleaseTask when the task is aborted.
    AddRef();
    scheduler->Schedule(delay, "stop recording", &m_stopTask, nullptr, nullptr,
                        reinterpret_cast<uintptr_t>(record),
                        static_cast<uintptr_t>(pRecorder->GetRecordingId()));
}

// Uses the same pair of contexts as ScheduleRecordingStop, so only the stop for this reason and
// this recording is withdrawn. There is no Release here because that is the part of ReleaseTask,
// the abort callback.
bool CMediaRecordersCollection::CancelRecordingStop(int32_t recordingId, uint32_t mask) {
    SStopRecord* record = StopRecordFor(mask);
    IScheduler* scheduler = m_pHost ? m_pHost->GetRecordingStorageScheduler() : nullptr;
    if (record == nullptr || scheduler == nullptr) return false;
    return scheduler->RemoveTaskWithContexts(&m_stopTask, nullptr, reinterpret_cast<uintptr_t>(record),
                                             static_cast<uintptr_t>(recordingId));
}

// The task carries the recording id and not a pointer, so a recording that ended meanwhile is
// simply not found. Only the reason of this record is cleared. Release comes last, as it may drop
// the last reference to the collection.
void CMediaRecordersCollection::StopTask(IScheduler*, uintptr_t record, uintptr_t id, bool*) {
    const SStopRecord* stop = reinterpret_cast<const SStopRecord*>(record);
    StopRecording(static_cast<int32_t>(id), true, stop->mask);
    Release();
}

void CMediaRecordersCollection::ReleaseTask(IScheduler*, uintptr_t, uintptr_t) {
    Release();
}

// Replaces the list's content, in ascending order of id. Manual is also true for a recording that
// has event reasons besides the manual one.
void CMediaRecordersCollection::GetStatus(RecordingsList* pList) {
    pList->clear();
    CMutualExclusionLock lock(m_mutex);
    for (auto& [id, recorder] : m_recorders) {
        SRecordingInfo info;
        info.Identifier = id;
        info.DeviceID = recorder->GetDeviceId();
        info.VideoChannel = recorder->GetVideoChannel();
        info.AudioChannel = recorder->GetAudioChannel();
        info.Manual = (recorder->GetReasonFlags() & kRecordReasonManual) != 0;
        pList->push_back(info);
    }
}

bool CMediaRecordersCollection::IsWritingFile(const std::u16string& folder, const std::u16string& fileName) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& [id, recorder] : m_recorders)
        if (recorder->IsWritingFile(folder, fileName)) return true;
    return false;
}

// ----- Packets -----

bool CMediaRecordersCollection::IsPacketRecorded(const SMediaPacketInfo& packet) {
    // The caller must hold m_mutex, since the map is walked here without taking it.
    for (auto& [id, recorder] : m_recorders)
        if (recorder->MatchesChannel(static_cast<int32_t>(packet.m_dwDeviceID),
                                     static_cast<int32_t>(packet.m_dwMediaType),
                                     static_cast<int32_t>(packet.m_dwChannel)))
            return true;
    return false;
}

// With a buffer in place the packet is only copied and filed later on the storage scheduler;
// without one it is filed here, on the caller's thread. Media types other than 1 and 2 are
// ignored.
void CMediaRecordersCollection::OnMediaPacket(const SMediaPacketInfo& packet) {
    if (packet.m_dwMediaType != 1 && packet.m_dwMediaType != 2) return;
    bool buffered = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_pBuffer) {
            // Packets nobody records are dropped before they take up buffer space. On the direct
            // path FileMediaPacket does its own matching.
            if (!IsPacketRecorded(packet)) return;
            buffered = true;
        }
    }
    // The choice is carried out of the locked block because BufferMediaPacket takes the lock
    // itself. It also tests the buffer again, which may have been removed in between.
    if (buffered)
        BufferMediaPacket(packet);
    else
        FileMediaPacket(packet);
}

void CMediaRecordersCollection::OnRelayedMediaPacket(const SMediaPacketInfo& packet) {
    if (packet.m_dwMediaType != 1 && packet.m_dwMediaType != 2) return;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!IsPacketRecorded(packet)) return;
        if (!m_pBuffer) {
            // Filing here could write to disk and ask the relay for codec headers while the caller holds
            // a stream's lock; the filing task does both on the storage scheduler instead.
            m_pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
            // A buffer without its memory is not kept: m_pBuffer being set is what sends packets
            // down the buffered path. This packet is lost, and the next recorded one tries again.
            if (!m_pBuffer->Reserve(kRelayBufferSize)) {
                m_pBuffer = nullptr;
                return;
            }
        }
    }
    BufferMediaPacket(packet);
}

bool CMediaRecordersCollection::HasBufferedPackets() {
    CMutualExclusionLock lock(m_mutex);
    return m_pBuffer && m_pBuffer->GetDataSize() > 0;
}

// Copies header and payload into one contiguous block and makes sure a filing task is pending.
// True means the packet is in the buffer, not that it has been written to a file.
bool CMediaRecordersCollection::BufferMediaPacket(const SMediaPacketInfo& packet) {
    const int32_t payload = static_cast<int32_t>(packet.m_dwPayloadLength);
    // Empty payloads are refused, and lengths above INT32_MAX turn negative in the cast and fail
    // the first test. The second test keeps header plus payload within a 32-bit size.
    if (payload < 1 || packet.m_dwPayloadLength > static_cast<uint32_t>(INT32_MAX - sizeof(SBufferedPacket)))
        return false;
    const int32_t size = static_cast<int32_t>(sizeof(SBufferedPacket)) + payload;
    IScheduler* scheduler = m_pHost ? m_pHost->GetRecordingStorageScheduler() : nullptr;
    bool schedule = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_pBuffer || scheduler == nullptr) return false;
        uint8_t* block = m_pBuffer->AllocateBlock(size);
        if (block == nullptr) {
            // Only the first failure of a streak is logged: five failed packets in a row give one
            // message, and the next successful allocation arms the warning again.
            if (m_bBufferWarningArmed && IsLogLevelEnabled(Logger(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Cannot buffer media packet for recording");
                message.AddParameter(u"Allocation size", size);
                message.AddParameter(u"Available size", m_pBuffer->GetContiguousFreeSize());
                message.Log(Logger(), kLogLevelNormal);
            }
            m_bBufferWarningArmed = false;
            return false;
        }
        m_bBufferWarningArmed = true;
        SBufferedPacket record{packet};
        record.info.m_pPayload = nullptr;
        std::memcpy(block, &record, sizeof(record));
        std::memcpy(block + sizeof(record), packet.m_pPayload, static_cast<size_t>(payload));
        if (!m_pBuffer->CommitWriteBlock(block, size)) {
            if (IsLogLevelEnabled(Logger(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Recording block buffer commit failure");
                message.AddParameter(u"Allocation Size", size);
                message.Log(Logger(), kLogLevelFailure);
            }
            return false;
        }
        // The flag is tested under the same lock as the commit, and FileTask checks for remaining
        // data and updates the flag under that lock too. So a new packet is either seen by the
        // task or schedules one, and at most one filing task is pending.
        if (!m_bFilingTaskPending) {
            m_bFilingTaskPending = true;
            schedule = true;
        }
    }
    if (schedule) {
        // The reference is taken first, because the task may run and release it before Schedule
        // returns. If scheduling fails, the flag is reset so that the next packet tries again;
        // this one stays in the buffer.
        AddRef();
        if (!scheduler->Schedule(0, "file media packet", &m_fileTask, nullptr, nullptr, 0, 0)) {
            {
                CMutualExclusionLock lock(m_mutex);
                m_bFilingTaskPending = false;
            }
            Release();
        }
    }
    return true;
}

void CMediaRecordersCollection::FileTask(IScheduler* pScheduler, uintptr_t, uintptr_t, bool*) {
    FileBufferedMediaPackets();
    bool again = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // Packets still buffered run again at once rather than waiting for the next packet, which may
        // never come (the stream ended): the last packets of a recording reach its files.
        again = m_pBuffer && m_pBuffer->GetDataSize() > 0 && pScheduler != nullptr;
        // While data is left the flag stays set, so that BufferMediaPacket does not schedule a
        // second task beside the one scheduled below.
        m_bFilingTaskPending = again;
    }
    if (again) {
        // The follow-up task gets its own reference; the one of this run is given back at the end
        // of the method.
        AddRef();
        if (!pScheduler->Schedule(0, "file media packet", &m_fileTask, nullptr, nullptr, 0, 0)) {
            {
                CMutualExclusionLock lock(m_mutex);
                m_bFilingTaskPending = false;
            }
            Release();
        }
    }
    Release();
}

// The flag has to be cleared here. Otherwise later packets would rely on a task that no longer
// exists and would stay in the buffer.
void CMediaRecordersCollection::FileTaskAbort(IScheduler*, uintptr_t, uintptr_t) {
    {
        CMutualExclusionLock lock(m_mutex);
        m_bFilingTaskPending = false;
    }
    Release();
}

// Returns the number of packets taken from the buffer, including those that no longer match a
// recorder.
int32_t CMediaRecordersCollection::FileBufferedMediaPackets() {
    int32_t filed = 0;
    // The buffer's reader side is used only here, on the storage scheduler; the pointer is read under
    // the lock and the buffer is kept while it holds data (SetRecordingBufferSize).
    CStickyPtr<CSafeStreamBuffer> buffer;
    {
        CMutualExclusionLock lock(m_mutex);
        // The local counted pointer keeps the buffer alive during the loop even if
        // ReleaseAllResources clears m_pBuffer.
        buffer = m_pBuffer;
    }
    while (buffer && filed < kMaxPacketsPerFilingRun) {
        int32_t available = 0;
        const uint8_t* block = buffer->PeekBlockToRead(&available);
        if (block == nullptr || available <= 0) break;
        if (available < static_cast<int32_t>(sizeof(SBufferedPacket))) {
            if (IsLogLevelEnabled(Logger(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Cannot extract media packet from recording buffer");
                message.AddParameter(u"Available", available);
                message.AddParameter(u"Header size", static_cast<int32_t>(sizeof(SBufferedPacket)));
                message.Log(Logger(), kLogLevelFailure);
            }
            break;
        }
        SBufferedPacket record;
        // The header is copied out rather than read in place, since a block may start at an
        // address that is not aligned for the structure.
        std::memcpy(&record, block, sizeof(record));
        const int64_t length = record.info.m_dwPayloadLength;
        if (length < 1 || length > INT32_MAX) {
            if (IsLogLevelEnabled(Logger(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Negative media packet data length -> Reset buffer");
                message.AddParameter(u"Data length", length);
                message.Log(Logger(), kLogLevelFailure);
            }
            // With an unusable length the start of the next record cannot be found, so everything
            // still buffered is discarded.
            buffer->Reset();
            break;
        }
        // Header and payload were committed as one block, so a shorter readable range means the
        // record does not fit the buffer's state. The sum is formed in 64 bits because a length
        // near INT32_MAX plus the header would overflow 32.
        if (static_cast<int64_t>(available) < static_cast<int64_t>(sizeof(record)) + length) {
            if (IsLogLevelEnabled(Logger(), kLogLevelNormal)) {
                CXMLLogMessage message(
                    u"Available read size for recording media packet too small -> Reset buffer");
                message.AddParameter(u"Available", available);
                message.AddParameter(u"Header size", static_cast<int32_t>(sizeof(record)));
                message.AddParameter(u"Data length", length);
                message.Log(Logger(), kLogLevelNormal);
            }
            buffer->Reset();
            break;
        }
        // The payload is used where it lies, without another copy. The block may therefore be
        // released only after FileMediaPacket has returned, as the writer could overwrite it from
        // then on.
        record.info.m_pPayload = block + sizeof(record);
        FileMediaPacket(record.info);
        buffer->ReleaseReadBlock(block, static_cast<int32_t>(sizeof(record) + length));
        ++filed;
    }
    return filed;
}

bool CMediaRecordersCollection::RunRemover() {
    return m_pRemover && m_pRemover->RemoveOldFiles();
}

// Writes the packet to each matching recorder and returns the bytes written in total. The
// recorders are collected under the lock but write outside it, so a slow disk does not block the
// collection.
int32_t CMediaRecordersCollection::FileMediaPacket(const SMediaPacketInfo& packet) {
    TRACE_FRAME("MRC::FMP");
    std::vector<CStickyPtr<CMediaRecorder>> takers;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& [id, recorder] : m_recorders)
            if (recorder->MatchesChannel(static_cast<int32_t>(packet.m_dwDeviceID),
                                         static_cast<int32_t>(packet.m_dwMediaType),
                                         static_cast<int32_t>(packet.m_dwChannel)))
                takers.push_back(recorder);
    }
    int32_t total = 0;
    for (CStickyPtr<CMediaRecorder>& recorder : takers) {
        const int32_t written = recorder->HandleMediaPacket(packet);
        if (written > 0) {
            total += written;
            // fetch_add returns the old value, so the amount is added once more to get the new
            // one. With a threshold of 1000 and 900 counted, a write of 200 gives 1100, which
            // resets the counter and runs the remover.
            const uint64_t count = m_qwBytesSinceOldFilesCheck.fetch_add(static_cast<uint64_t>(written)) +
                                   static_cast<uint64_t>(written);
            if (m_configuration.DeleteOldFiles && m_configuration.FileSizeSplitThreshold > 0 &&
                count > static_cast<uint64_t>(m_configuration.FileSizeSplitThreshold)) {
                m_qwBytesSinceOldFilesCheck.store(0);
                RunRemover();
            }
        } else if (written < 0) {
            // The set the failure cut is completed once the remover made room (one without media goes
            // at once); what cannot be completed now is completed at the next start.
            if (m_configuration.DeleteOldFiles) {
                m_qwBytesSinceOldFilesCheck.store(0);
                // After a successful removal the failure is cleared, so the recorder can go on
                // with later packets, and the storage state is left alone. The failed packet
                // itself is not written again.
                if (RunRemover()) {
                    recorder->CompleteLeftSet();
                    recorder->CloseAndClearFailure();
                    continue;
                }
            }
            recorder->CompleteLeftSet();
            if (!m_pHost) continue;
            const int32_t state = m_pHost->GetStorageState();
            // Only states 1 and 4 are replaced, so once 3 or 5 is set, further failures do not set
            // the state again.
            if ((state == 1 || state == 4) && !m_configuration.RootDirectory.empty()) {
                uint64_t totalBytes = 0;
                uint64_t freeBytes = 0;
                int32_t newState = 5;
                // State 3 is chosen when less than 1/256 of the disk is free: below 4 GB on a disk
                // of 1024 GB. With more free space, or if the space cannot be read, the state
                // becomes 5.
                if (GetAvailableDiskSpace(m_configuration.RootDirectory, &totalBytes, &freeBytes) &&
                    freeBytes < (totalBytes >> 8))
                    newState = 3;
                m_pHost->SetStorageState(newState);
            }
        }
    }
    return total;
}

bool CMediaRecordersCollection::SetRecordingBufferSize(int32_t size) {
    CMutualExclusionLock lock(m_mutex);
    if (size < 0) return false;
    if (size == 0) {
        // A buffer that still holds packets is not removed, as they would be lost. It stays in use
        // and the call returns false.
        if (m_pBuffer && m_pBuffer->GetDataSize() > 0) return false;
        m_pBuffer = nullptr;
        return true;
    }
    const bool created = !m_pBuffer;
    if (created) m_pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    const bool reserved = m_pBuffer->Reserve(size);
    // Only a buffer created by this call is taken back; one that existed before stays in place
    // when the new size cannot be reserved.
    if (!reserved && created) m_pBuffer = nullptr;
    return reserved;
}

// ----- Configuration and housekeeping -----

void CMediaRecordersCollection::SetConfiguration(const CMediaRecorderConfiguration& configuration) {
    // Recorders read the configuration between packets on the storage path; the owner replaces it from
    // the same thread that files packets (or before any recording starts).
    m_configuration = configuration;
    // The recorders were given the address of m_configuration and need no new pointer. This call
    // brings the running recordings in line with the new values.
    HandleConfigurationChange();
}

void CMediaRecordersCollection::HandleConfigurationChange() {
    TRACE_FRAME("MRC::HCC");
    bool stopped = false;
    for (CStickyPtr<CMediaRecorder>& recorder : CopyRecorders()) {
        recorder->CloseAndClearFailure();
        const int32_t id = recorder->GetRecordingId();
        if ((recorder->GetReasonFlags() & kRecordReasonMotion) != 0 &&
            !m_configuration.RecordIfMotionDetected) {
            stopped = true;
            // True only if motion was the last reason. Otherwise the recorder is still running and
            // its alarm reasons are checked as well. Reports are suppressed here, so that one
            // report at the end covers all changes.
            if (StopRecording(id, false, kRecordReasonMotion)) continue;
        }
        if ((recorder->GetReasonFlags() & kRecordReasonAlarms) != 0) {
            // A recording with both video and audio counts as video, so RecordAudioOnAlarm decides
            // only about recordings without video.
            const bool audioOnly = recorder->GetAudioChannel() >= 0 && recorder->GetVideoChannel() < 0;
            const bool video = recorder->GetVideoChannel() >= 0;
            if ((audioOnly && !m_configuration.RecordAudioOnAlarm) ||
                (video && !m_configuration.RecordVideoOnAlarm)) {
                stopped = true;
                StopRecording(id, false, kRecordReasonAlarms);
            }
        }
    }
    if (m_configuration.DeleteOldFiles) RunRemover();
    SetRecordingBufferSize(m_configuration.BufferSize);
    if (stopped && m_pHost) m_pHost->ReportRecordingStateChange(false);
}

void CMediaRecordersCollection::CloseAllIncompleteFiles() {
    for (CStickyPtr<CMediaRecorder>& recorder : CopyRecorders()) recorder->RequestSplit();
}

int32_t CMediaRecordersCollection::CompleteUnfinishedRecordings() {
    TRACE_FRAME("MRC::CUR");
    // The leading :: selects the free function; without it the name would mean this method, which
    // takes no arguments.
    return ::CompleteUnfinishedRecordings(m_configuration, Logger());
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded() {
    if (m_configuration.DeleteOldFiles) RunRemover();
}

int32_t CMediaRecordersCollection::DeleteDirectory(const std::u16string& relativePath, int32_t purpose) {
    return m_pRemover ? m_pRemover->DeleteDirectory(relativePath, purpose) : 0;
}

// Can be called more than once: a second call finds an empty map and no buffer. The recorders are
// swapped out first, so that arriving packets find no taker while the files are closed outside the
// lock.
void CMediaRecordersCollection::ReleaseAllResources() {
    std::map<int32_t, CStickyPtr<CMediaRecorder>> recorders;
    {
        CMutualExclusionLock lock(m_mutex);
        recorders.swap(m_recorders);
    }
    for (auto& [id, recorder] : recorders) recorder->Close();
    recorders.clear();
    if (m_pHost) {
        IScheduler* tasks = m_pHost->GetRecordingTaskScheduler();
        IScheduler* storage = m_pHost->GetRecordingStorageScheduler();
        if (tasks != nullptr) {
            tasks->RemoveTask(&m_statusTask, nullptr);
            tasks->RemoveTask(&m_eventTask, nullptr);
        }
        if (storage != nullptr) {
            // Stop and filing tasks were scheduled on the storage scheduler and have to be removed
            // from that one. Their abort methods give back the references they hold.
            storage->RemoveTask(&m_disconnectionTask, nullptr);
            storage->RemoveTask(&m_stopTask, nullptr);
            storage->RemoveTask(&m_fileTask, nullptr);
        }
    }
    CMutualExclusionLock lock(m_mutex);
    // Packets still in the buffer are dropped with it. The filing task is removed before this, and
    // the recorders they were meant for are closed.
    m_pBuffer = nullptr;
}
