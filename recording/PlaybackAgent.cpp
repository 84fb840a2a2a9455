// A playback agent: one recording read back as playback packets, paced by its index.
#include "recording/PlaybackAgent.h"

#include <algorithm>
#include <cmath>

#include "foundation/DateTime.h"
#include "foundation/FileHelpers.h"
#include "foundation/IScheduler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "media/LocationHistoryReader.h"
#include "records/BinaryPacketFields.h"
#include "records/MonitorMessage.h"

namespace {

constexpr int64_t kRetryReadUs = 1'000'000;  // a recording still being written is read again each second
constexpr int64_t kRetrySendUs = 100'000;    // monitors not ready, or a refused packet
constexpr int64_t kSendDelayUs = 100;        // from a read frame to its first piece
constexpr int64_t kMinimumReadDelayUs = 100;
constexpr int64_t kMaximumStepUs = 1'000'000;  // a longer gap between two frames plays as 1 s
constexpr int64_t kRefreshPeriodUs = 10'000'000;
// The quotient is the time in microseconds that 262,144 bits last at the recording's bit rate:
// 4,000,000 bit/s gives 65,536 us. At 262,144 bit/s or less the limit of one second below applies.
constexpr int64_t kReadAheadBudget = 262'144'000'000;  // divided by the summed bit rate
constexpr int64_t kMaximumReadAheadUs = 1'000'000;
constexpr uint32_t kMediaPlaybackVideo = 3;
constexpr uint32_t kMediaPlaybackAudio = 4;
// Used in two places: as the type of an index's closing entry and as the media type of the packet
// that tells the monitors playback has ended.
constexpr uint32_t kMediaEndOfStream = 8;
// A frame that fits into one packet carries both bits.
constexpr uint32_t kPieceFirst = 0x01;
constexpr uint32_t kPieceLast = 0x02;

// An empty folder stays empty; a separator added to it would turn a relative name into one at the
// root.
std::u16string WithSeparator(std::u16string folder) {
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
    return folder;
}

// Reads a comma-separated list of positive numbers. Leading spaces and text after the digits are
// ignored, and a part without a usable number is dropped: "12, 7x,0,abc" gives 12 and 7. Order and
// duplicates are kept.
std::vector<uint32_t> ParseMonitors(const std::u16string& text) {
    std::vector<uint32_t> ids;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u',', start);
        if (end == std::u16string::npos) end = text.size();
        int64_t value = 0;
        size_t i = start;
        while (i < end && text[i] == u' ') ++i;
        // Stopping as soon as the value passes INT32_MAX keeps the 64-bit sum from overflowing on
        // a long run of digits; the test after the loop then drops that number.
        for (; i < end && text[i] >= u'0' && text[i] <= u'9' && value <= INT32_MAX; ++i)
            value = value * 10 + (text[i] - u'0');
        if (value > 0 && value <= INT32_MAX && (i == end || text[i] < u'0' || text[i] > u'9'))
            ids.push_back(static_cast<uint32_t>(value));
        // For the last part `end` is the text's size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return ids;
}

// Reads the start as local time and converts it to file time. The text is handed out only after
// both conversions succeed, so a caller's text survives a failure.
bool ReadDescriptionStart(CXMLElementRef root, std::u16string* pText, FileTime* pTime) {
    std::u16string text;
    if (!root.FindChild(u"qvx:StartingTime").GetText(text)) return false;
    SDateTime local;
    if (!ParseDateTime(text, &local) || !LocalDateTimeToFileTime(local, pTime)) return false;
    *pText = text;
    return true;
}

}  // namespace

CPlaybackAgent::CPlaybackAgent(IPlaybackHost* pHost, const SPlaybackAgentSettings& settings)
    : m_pHost(pHost), m_settings(settings), m_monitors(ParseMonitors(settings.MonitorsChain)) {
    // The piece size must be positive: with 0, DoSend would cut empty pieces and not move through
    // the frame.
    if (m_settings.MaxPacketDataSize <= 0) m_settings.MaxPacketDataSize = 1000;
}

CPlaybackAgent::~CPlaybackAgent() {
    CMutualExclusionLock lock(m_mutex);
    CloseFilesLocked();
}

// Reads m_name without locking, so the callers hold the mutex.
void CPlaybackAgent::Log(const char16_t* wszText, const std::u16string& detail) {
    IXMLLogger* pLogger = m_pHost ? m_pHost->GetPlaybackLogger() : nullptr;
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Name", m_name);
    if (!detail.empty()) message.AddParameter(u"Detail", detail);
    message.Log(pLogger, kLogLevelNormal);
}

// Fills the members straight from the ".mfd" file as it goes. A false return can therefore leave
// some of them already replaced, and Init stops there before it opens the index or the data file.
bool CPlaybackAgent::ReadDescription(const std::u16string& basePath) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(basePath + u".mfd");
    if (!root.IsValid()) return false;
    std::u16string text;
    m_bLocalDevice = root.GetAttribute(u"qvx:LocalDevice", text) && text == u"True";
    m_extension.clear();
    root.FindChild(u"qvx:MediaFileExtension").GetText(m_extension);
    // The extension names a companion file in the same folder: it must not carry a path.
    if (m_extension.find_first_of(u"/\\") != std::u16string::npos ||
        m_extension.find(u"..") != std::u16string::npos)
        return false;
    m_iRecordingDeviceId = 0;
    root.FindChild(u"qvx:DeviceID").GetTextInt(m_iRecordingDeviceId);
    if (!ReadDescriptionStart(root, &m_startingTimeText, &m_startingTime)) return false;
    m_bEncrypted = false;
    CXMLElementRef encryption = root.FindChild(u"qvx:Encryption");
    if (encryption.IsValid() && encryption.GetAttribute(u"qvx:Enable", text) && text == u"True")
        m_bEncrypted = true;
    m_video = SVideoChannelInfo();
    m_audio = SAudioChannelInfo();
    // -1 stands for a channel without an index. The packet senders raise a negative index to 0,
    // and SwitchToNextMediaFile starts from the same -1, so that two recordings that both lack a
    // channel compare as equal.
    m_video.Index = -1;
    m_audio.Index = -1;
    m_video.FromXML(root);
    m_audio.FromXML(root);
    return true;
}

// Loads the description, key, index, header and data file in that order, and positions on entry 0.
// The state becomes kStateReady only at the end: an Init that fails leaves the state as it was,
// and Start does nothing in kStateCreated or kStateClosed. SwitchToNextMediaFile calls this again
// on a used agent, which is why old files are closed and counters reset here.
bool CPlaybackAgent::Init(const std::u16string& directory, const std::u16string& fullPath,
                          const std::u16string& name) {
    TRACE_FRAME("PA::Init");
    CMutualExclusionLock lock(m_mutex);
    CloseFilesLocked();
    m_directory = directory;
    m_fullPath = WithSeparator(fullPath);
    m_name = name;
    if (m_monitors.empty()) {
        Log(u"Playback without monitors refused");
        return false;
    }
    const std::u16string base = m_fullPath + name;
    if (!ReadDescription(base)) {
        Log(u"Playback description cannot be read");
        return false;
    }
    // Cleared first, so that a key from the previous recording is not applied to one that is not
    // enciphered.
    m_cipher.Clear();
    if (m_bEncrypted) {
        const SEncryptionInfo encryption = m_pHost->GetPlaybackEncryption();
        if (!encryption.Enable || encryption.Key.empty()) {
            Log(u"Playback of an enciphered recording without a configured key refused");
            return false;
        }
        m_cipher.SetKey(encryption.Key);
    }
    m_iVideoBitRate = m_video.Bitrate;
    m_iVideoFrameRate = m_video.FrameRate;
    m_iAudioBitRate = m_audio.Bitrate;
    // A negative rate counts as 0, and the sum is made in 64 bits. It must end up positive because
    // the read-ahead below divides by it.
    const int64_t bitRates =
        static_cast<int64_t>(std::max(m_iVideoBitRate, 0)) + std::max(m_iAudioBitRate, 0);
    if (bitRates <= 0) {
        Log(u"Playback description without bit rates refused");
        return false;
    }
    m_iReadAheadUs = std::min(kReadAheadBudget / bitRates, kMaximumReadAheadUs);

    // The current index format is tried first, then the legacy one. m_indexPath keeps the name
    // that opened, since RefreshRecordingLocked opens the same file again later.
    m_indexPath = base + CRecordIndexReader::kSuffixCurrent;
    if (m_index.Open(m_indexPath) != rioOpened) {
        m_indexPath = base + CRecordIndexReader::kSuffixLegacy;
        if (m_index.Open(m_indexPath) != rioOpened) {
            Log(u"Playback index cannot be opened");
            return false;
        }
    }
    m_qwEntryCount = m_index.GetEntryCount();
    // The index's last write time serves as the recording's ending time in the information
    // message. The text stays empty when the time cannot be read.
    FileTime indexWrite = 0;
    m_indexTimeText.clear();
    SDateTime indexTime;
    if (GetFileTimes(m_indexPath, nullptr, nullptr, &indexWrite) &&
        FileTimeToLocalDateTime(indexWrite, &indexTime))
        m_indexTimeText = FormatDateTime(indexTime);

    CMemBlockPtr header;
    const int32_t headerResult = ReadWholeFile(base + u".header", header);
    // Freed before the result is looked at, so a recording without a ".header" file does not keep
    // the header of the one played before.
    m_header.Free();
    if (headerResult > 0 && header.GetSize() > 0) m_header.SetData(header.GetData(), header.GetSize());

    if (!m_data.Open(base + m_extension, CFileAccess::kModeRead, true)) {
        Log(u"Playback data file cannot be opened");
        return false;
    }
    m_qwDataSize = m_data.GetSize();

    m_iFirstTime = m_iLastTime = m_iDuration = 0;
    SRecordIndexEntry entry;
    // With fewer than two entries the last time stays 0, and so does the duration.
    if (m_qwEntryCount >= 2 && m_index.ReadEntry(m_qwEntryCount - 1, entry)) m_iLastTime = entry.m_iTime;
    // Needs the data file open, because it seeks in it. It also loads entry 0 into m_current, from
    // which the first time and the size of the container header are taken below.
    if (!PositionAtEntryLocked(0)) {
        Log(u"Playback index has no first entry");
        return false;
    }
    m_iFirstTime = m_current.m_iTime;
    if (m_iLastTime > m_iFirstTime) m_iDuration = m_iLastTime - m_iFirstTime;

    m_pLocations = std::make_unique<CLocationHistoryReader>();
    m_pLocations->Open(m_iRecordingDeviceId, m_fullPath);

    // Without a header file, the container's own header (the bytes before entry 0) is the header.
    if (m_header.GetSize() == 0 && m_current.m_qwPosition > 0 && m_current.m_qwPosition <= kMaxFrameSize) {
        // Entry 0 at position 44, for example, means that bytes 0 to 43 are the header. They are
        // deciphered from position 0, as the cipher's position has to match the file offset of the
        // bytes.
        const uint32_t size = static_cast<uint32_t>(m_current.m_qwPosition);
        std::vector<uint8_t> bytes(size);
        if (m_data.SetPosition(0) &&
            m_data.Read(bytes.data(), static_cast<int32_t>(size)) == static_cast<int32_t>(size)) {
            m_cipher.SetPosition(0);
            m_cipher.Apply(bytes.data(), bytes.data(), size);
            m_header.SetData(bytes.data(), size);
        }
        // Reading the header moved both the file and the cipher; they go back to entry 0 together.
        m_data.SetPosition(static_cast<int64_t>(m_current.m_qwPosition));
        m_cipher.SetPosition(static_cast<int64_t>(m_current.m_qwPosition));
    }
    m_iState = kStateReady;
    m_bReposition = true;
    m_bEndOfStream = false;
    m_qwFrameNumber = 0;
    m_dwPacketCounter = 0;
    m_frame.clear();
    m_dwFrameSent = 0;
    // The first periodic recount of the index is thus due ten seconds from now.
    m_iLastRefreshUs = m_pHost->GetPlaybackClock();
    return true;
}

// Copies what the message needs under the mutex and calls the host after releasing it, so the host
// may call back into the agent. The message only points at the header bytes, so the local copy has
// to live until the distribution returns.
void CPlaybackAgent::SendInformationMessage() {
    SMonitorMessage message;
    CMemBlockPtr header;
    {
        CMutualExclusionLock lock(m_mutex);
        message.Type = kMonitorMessagePlaybackInitialization;
        message.Directory = m_directory;
        message.Name = m_name;
        message.DeviceID = m_settings.CommandDeviceId;
        message.MonitorsChain = m_settings.MonitorsChain;
        message.Index = static_cast<int32_t>(m_settings.AgentId);
        message.VideoChannel = m_video;
        message.AudioChannel = m_audio;
        message.Size = static_cast<int64_t>(m_qwEntryCount);
        message.MediaFileExtension = m_extension;
        message.StartingTime = m_startingTimeText;
        message.EndingTime = m_indexTimeText;
        message.StorageHostType = m_settings.StorageHostType;
        // Whole seconds, rounded down: 95,700,000 us is announced as 95.
        message.NumberOfSeconds = static_cast<int32_t>(m_iDuration / 1'000'000);
        if (m_header.GetSize() > 0) header.SetData(m_header.GetData(), m_header.GetSize());
    }
    message.BinaryData = header.GetSize() > 0 ? static_cast<const uint8_t*>(header.GetData()) : nullptr;
    message.BinaryDataSize = static_cast<int32_t>(header.GetSize());
    if (m_pHost) m_pHost->DistributePlaybackMessage(message);
}

// ----- Tasks -----

void CPlaybackAgent::ReleaseTask(IScheduler*, uintptr_t c1, uintptr_t) {
    reinterpret_cast<CPlaybackAgent*>(c1)->Release();
}

// The reference taken when the task was scheduled keeps the agent alive during DoRead. Release may
// destroy the agent, so nothing may touch it afterwards. The two tasks below follow the same rule.
void CPlaybackAgent::ReadTask(IScheduler*, uintptr_t c1, uintptr_t, bool*) {
    CPlaybackAgent* pAgent = reinterpret_cast<CPlaybackAgent*>(c1);
    pAgent->DoRead();
    pAgent->Release();
}

void CPlaybackAgent::SendTask(IScheduler*, uintptr_t c1, uintptr_t, bool*) {
    CPlaybackAgent* pAgent = reinterpret_cast<CPlaybackAgent*>(c1);
    pAgent->DoSend();
    pAgent->Release();
}

void CPlaybackAgent::LocationTask(IScheduler*, uintptr_t c1, uintptr_t, bool*) {
    CPlaybackAgent* pAgent = reinterpret_cast<CPlaybackAgent*>(c1);
    pAgent->DoSendLocation();
    pAgent->Release();
}

// Reads run on the storage scheduler, sends and locations on the task scheduler, so work on one
// agent can come from different threads and meets at the mutex.
void CPlaybackAgent::ScheduleRead(int64_t iDelayUs, const char* szName) {
    IScheduler* pScheduler = m_pHost ? m_pHost->GetPlaybackStorageScheduler() : nullptr;
    if (pScheduler == nullptr) return;
    // Taken before scheduling, because the task may run and release its reference before Schedule
    // returns. A refused task takes none with it, so the reference is given back here.
    AddRef();
    if (!pScheduler->Schedule(iDelayUs, szName, nullptr, &ReadTask, &ReleaseTask,
                              reinterpret_cast<uintptr_t>(this), 0))
        Release();
}

void CPlaybackAgent::ScheduleSend(int64_t iDelayUs, const char* szName) {
    IScheduler* pScheduler = m_pHost ? m_pHost->GetPlaybackTaskScheduler() : nullptr;
    if (pScheduler == nullptr) return;
    AddRef();
    if (!pScheduler->Schedule(iDelayUs, szName, nullptr, &SendTask, &ReleaseTask,
                              reinterpret_cast<uintptr_t>(this), 0))
        Release();
}

void CPlaybackAgent::ScheduleLocation() {
    IScheduler* pScheduler = m_pHost ? m_pHost->GetPlaybackTaskScheduler() : nullptr;
    if (pScheduler == nullptr) return;
    AddRef();
    if (!pScheduler->Schedule(0, "send location playback packet", nullptr, &LocationTask, &ReleaseTask,
                              reinterpret_cast<uintptr_t>(this), 0))
        Release();
}

void CPlaybackAgent::CancelTasksLocked() {
    // The abort action releases each task's reference; this call still holds one of its own (the
    // caller's), so the agent outlives the removal.
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    IScheduler* pStorage = m_pHost ? m_pHost->GetPlaybackStorageScheduler() : nullptr;
    IScheduler* pTasks = m_pHost ? m_pHost->GetPlaybackTaskScheduler() : nullptr;
    // Each call removes one queued task, and the loop ends at the first call that finds none. The
    // bound of 64 keeps the loop finite even if removal goes on succeeding.
    for (int guard = 0; pStorage != nullptr && guard < 64; ++guard)
        if (!pStorage->RemoveTaskWithContexts(nullptr, &ReadTask, self, 0)) break;
    for (int guard = 0; pTasks != nullptr && guard < 64; ++guard)
        if (!pTasks->RemoveTaskWithContexts(nullptr, &SendTask, self, 0)) break;
    for (int guard = 0; pTasks != nullptr && guard < 64; ++guard)
        if (!pTasks->RemoveTaskWithContexts(nullptr, &LocationTask, self, 0)) break;
    // With its task gone, a flag left set would make DoRead wait for a location packet and not
    // schedule the frame's send.
    m_bLocationPending = false;
}

// ----- Reading -----

bool CPlaybackAgent::PositionAtEntryLocked(uint64_t qwEntry) {
    // Read into a local and followed by the seek before any member changes: when either fails, the
    // agent keeps its current entry and loaded frame.
    SRecordIndexEntry entry;
    if (!m_index.ReadEntry(qwEntry, entry)) return false;
    // The position comes from the file as an unsigned number; the limit keeps the cast from
    // turning it negative.
    if (!m_data.SetPosition(static_cast<int64_t>(std::min<uint64_t>(entry.m_qwPosition, INT64_MAX))))
        return false;
    m_current = entry;
    m_qwCurrentEntry = qwEntry;
    // The cipher follows the file offset, so a jump in the file needs the same jump here or the
    // bytes would decipher wrongly.
    m_cipher.SetPosition(static_cast<int64_t>(entry.m_qwPosition));
    m_frame.clear();
    m_dwFrameSent = 0;
    // What was left of the old frame is dropped; DoSend returns at once until DoRead has loaded
    // the new one.
    m_bFrameReady = false;
    return true;
}

void CPlaybackAgent::RefreshRecordingLocked() {
    // A recording still being written grows while it plays: count its entries again.
    if (m_index.Open(m_indexPath) != rioOpened) return;
    const uint64_t count = m_index.GetEntryCount();
    // An unchanged count means the times and the data size need no update.
    if (count == m_qwEntryCount) return;
    m_qwEntryCount = count;
    m_qwDataSize = m_data.GetSize();
    SRecordIndexEntry last;
    // For a legacy index the last time and the duration stay as Init set them, since entry times
    // are not relied on for that version.
    if (m_index.GetVersion() != kRecordIndexVersionLegacy && count >= 2 &&
        m_index.ReadEntry(count - 1, last)) {
        m_iLastTime = last.m_iTime;
        m_iDuration = m_iLastTime > m_iFirstTime ? m_iLastTime - m_iFirstTime : 0;
    }
}

// Loads the frame at m_current and schedules its sending. Index entries hold only where a frame
// starts, so its length comes from the entry after it, kept in m_next for AdvanceFrameLocked. When
// that entry or the bytes are not there yet, the read is tried again after a second and m_current
// stays put.
void CPlaybackAgent::DoRead() {
    TRACE_FRAME("PA::Read");
    // Remembered until the mutex is released at the end, because SendInformationMessage takes the
    // mutex itself and calls the host.
    bool announce = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iState != kStatePlaying) return;
        const int64_t now = m_pHost->GetPlaybackClock();
        // Play time is gathered in laps. This method and AdvanceFrameLocked each add the time
        // since the stopwatch was last restarted and restart it, so no stretch is counted twice.
        m_iPlayTime += now - m_iStopwatchStart;
        m_iStopwatchStart = now;
        // The new position is already in m_current, so reading from it fulfils the request.
        m_bReposition = false;
        // HandleTransportData schedules nothing while this is set, so it is cleared before a retry
        // or a send is scheduled.
        m_bReading = true;
        m_bFrameReady = false;
        if (m_current.m_bMediaType == kMediaEndOfStream) {
            // Positioned on the closing entry: nothing is left to play.
            m_bReading = false;
            m_bEndOfStream = true;
            // Leaves kStatePlaying before the packet goes out: SendPieceLocked gives up the mutex
            // for a while, and the handler for this last packet must find nothing more to
            // schedule.
            m_iState = kStateReady;
            SendPieceLocked(kMediaEndOfStream, kPieceFirst | kPieceLast, nullptr, 0);
            return;
        }
        if (now - m_iLastRefreshUs >= kRefreshPeriodUs) {
            m_iLastRefreshUs = now;
            const uint64_t before = m_qwEntryCount;
            RefreshRecordingLocked();
            announce = before != m_qwEntryCount;
        }
        // There is no following entry yet, as in a recording still being written. The entries are
        // counted again and the read is repeated later.
        if (!m_index.ReadEntry(m_qwCurrentEntry + 1, m_next)) {
            RefreshRecordingLocked();
            m_bReading = false;
            ScheduleRead(kRetryReadUs, "re-read next frame (1)");
            return;
        }
        // A next position before the current one would make the unsigned subtraction below wrap to
        // a huge size.
        if (m_next.m_qwPosition < m_current.m_qwPosition) {
            m_bReading = false;
            ScheduleRead(kRetryReadUs, "re-read next frame (2)");
            return;
        }
        // Entries at 1,000 and 5,000 give a frame of 4,000 bytes.
        const uint64_t size = m_next.m_qwPosition - m_current.m_qwPosition;
        // The size derives from the index file, so it is limited before memory is taken for it.
        // Reading again would give the same size; playback therefore ends here with an
        // end-of-stream packet instead of a retry.
        if (size > kMaxFrameSize) {
            Log(u"Playback frame too large; playback ends");
            m_bReading = false;
            m_bEndOfStream = true;
            m_iState = kStateReady;
            SendPieceLocked(kMediaEndOfStream, kPieceFirst | kPieceLast, nullptr, 0);
            return;
        }
        m_frame.resize(static_cast<size_t>(size));
        // A frame of size 0 skips the read and is still marked ready; DoSend then finds nothing to
        // send and moves on to the next entry. A short read means the data is not there yet and is
        // retried.
        if (size > 0 &&
            (!m_data.SetPosition(static_cast<int64_t>(m_current.m_qwPosition)) ||
             m_data.Read(m_frame.data(), static_cast<int32_t>(size)) != static_cast<int32_t>(size))) {
            m_frame.clear();
            m_bReading = false;
            ScheduleRead(kRetryReadUs, "re-read next frame (3)");
            return;
        }
        m_cipher.SetPosition(static_cast<int64_t>(m_current.m_qwPosition));
        m_cipher.Apply(m_frame.data(), m_frame.data(), static_cast<uint32_t>(size));
        m_dwFrameSent = 0;
        m_bFrameReady = true;
        if (m_settings.SendLocations && m_pLocations) {
            // The offset in microseconds times 10 gives the 100 ns units of file time: a frame 2 s
            // after the first adds 20,000,000 to the starting time. A frame timed before the first
            // counts as offset 0.
            const int64_t offset = m_current.m_iTime - m_iFirstTime;
            const FileTime when = m_startingTime + static_cast<FileTime>(std::max<int64_t>(offset, 0) * 10);
            SDeviceLocation location;
            if (m_pLocations->FindNearestLocation(when, location)) {
                // The location goes out under the device id the command was given for, which may
                // differ from the id the recording was made with.
                location.m_dwDeviceID = static_cast<uint32_t>(m_settings.CommandDeviceId);
                m_location = location;
                m_bLocationPending = true;
                m_bReading = false;
                // The location packet goes ahead of its frame. DoSendLocation, or
                // HandleTransportData if the packet is kept, schedules the frame afterwards, so no
                // send is scheduled here.
                ScheduleLocation();
            }
        }
        if (!m_bLocationPending) {
            m_bReading = false;
            ScheduleSend(kSendDelayUs, "send playback packet");
        }
    }
    if (announce) SendInformationMessage();
}

// ----- Sending -----

int32_t CPlaybackAgent::SendPieceLocked(uint32_t dwMediaType, uint32_t dwFlags, const uint8_t* pData,
                                        uint32_t dwLength) {
    // Builds one packet and hands it to the host. The mutex is held on entry and on return but
    // released during the hand-off, so the state, position and counters may have changed when this
    // returns; callers that go on must check them again. kPieceKept means the host still has the
    // packet and HandleTransportData will continue, while the other two results leave the next
    // step to the caller.
    SBinaryPacketFields* pPacket = m_pHost->AllocatePlaybackPacket();
    if (pPacket == nullptr) return kPieceRefused;
    SPlaybackPacketInfo info;
    info.m_dwDeviceID = static_cast<uint32_t>(m_settings.CommandDeviceId);
    info.m_dwMediaType = dwMediaType;
    info.m_dwChannel = static_cast<uint32_t>(
        std::max(dwMediaType == kMediaPlaybackAudio ? m_audio.Index : m_video.Index, 0));
    info.m_dwIndex = m_dwPacketCounter;
    info.m_dwFlags = dwFlags;
    info.m_qwTimestamp = static_cast<uint64_t>(std::max<int64_t>(m_current.m_iTime, 0));
    info.m_pPayload = pData;
    info.m_dwPayloadLength = dwLength;
    info.m_pMonitors = m_monitors.data();
    info.m_dwMonitorCount = static_cast<uint32_t>(m_monitors.size());
    info.m_dwPlaybackValue1 = m_settings.AgentId;
    info.m_dwPlaybackValue2 = static_cast<uint32_t>(m_iCommandIndex);
    info.m_dwPlaybackValue3 = static_cast<uint32_t>(m_qwFrameNumber);
    info.m_dwPlaybackValue4 = static_cast<uint32_t>(m_qwEntryCount);
    if (!pPacket->CreatePlaybackPacket(info)) {
        m_pHost->ReturnPlaybackPacket(pPacket);
        return kPieceRefused;
    }
    // Set before the hand-off, because the host may report the packet as sent before
    // SendPlaybackPacket returns.
    pPacket->m_pSentHandler = this;
    // Advanced before the hand-off: the host may report the packet sent (and a send task may run)
    // before this thread takes the lock again. Undone when the piece is not delivered.
    const uint32_t sentBefore = m_dwFrameSent;
    m_dwFrameSent += dwLength;
    ++m_dwPacketCounter;
    m_bPacketInFlight = true;
    AddRef();  // held by the packet in flight until HandleTransportData
    // `info` is used while the mutex is released, so its monitor list must point at a copy that
    // belongs to this call.
    const std::vector<uint32_t> monitors = m_monitors;
    info.m_pMonitors = monitors.data();
    const int32_t mode = m_settings.DeliveryMode;
    CStickyPtr<IPlaybackHost> host = m_pHost;
    bool bReturnToPool = true;
    m_mutex.Unlock();
    const bool delivered = host->SendPlaybackPacket(info, mode, pPacket, bReturnToPool);
    m_mutex.Lock(INFINITE);
    if (!bReturnToPool) return kPieceKept;  // HandleTransportData follows (perhaps already ran)
    // The packet is ours again: delivered at once (a local handler) or not at all.
    pPacket->m_pSentHandler = nullptr;
    host->ReturnPlaybackPacket(pPacket);
    m_bPacketInFlight = false;
    if (!delivered) {
        m_dwFrameSent = sentBefore;
        --m_dwPacketCounter;
    }
    Release();  // cannot be the last: the calling task holds one
    return delivered ? kPieceDelivered : kPieceRefused;
}

// Sends one piece of the loaded frame per run. Once the whole frame is out it calls
// AdvanceFrameLocked, which schedules the next read.
void CPlaybackAgent::DoSend() {
    TRACE_FRAME("PA::Send");
    CMutualExclusionLock lock(m_mutex);
    // A packet in flight continues the chain from HandleTransportData, so a send task that runs
    // meanwhile has nothing to do. Without this test two pieces could be under way at once.
    if (m_iState != kStatePlaying || m_bPacketInFlight || !m_bFrameReady) return;
    if (m_bReposition) {
        ScheduleRead(0, "send frame position changed");
        return;
    }
    const uint32_t total = static_cast<uint32_t>(m_frame.size());
    if (m_dwFrameSent < total) {
        // Only the first monitor of the chain is asked. While it is not ready, the frame stays
        // loaded and is tried again in 100 ms.
        if (m_monitors.empty() || !m_pHost->IsMonitorAllowedForPlayback(static_cast<int32_t>(m_monitors[0]),
                                                                        m_settings.DeliveryMode)) {
            ScheduleSend(kRetrySendUs, "try to send playback packet");
            return;
        }
        // A frame of 2,500 bytes with a limit of 1,000 goes out as 1,000, 1,000 and 500 bytes,
        // with the flags 1, 0 and 2.
        const uint32_t piece =
            std::min<uint32_t>(total - m_dwFrameSent, static_cast<uint32_t>(m_settings.MaxPacketDataSize));
        uint32_t flags = 0;
        if (m_dwFrameSent == 0) flags |= kPieceFirst;
        if (m_dwFrameSent + piece == total) flags |= kPieceLast;
        // Recorded video and audio are sent under their playback types; another type goes out
        // unchanged.
        uint32_t type = m_current.m_bMediaType;
        if (type == kRecordIndexMediaVideo)
            type = kMediaPlaybackVideo;
        else if (type == kRecordIndexMediaAudio)
            type = kMediaPlaybackAudio;
        const int32_t result = SendPieceLocked(type, flags, m_frame.data() + m_dwFrameSent, piece);
        if (result == kPieceRefused) {
            ScheduleSend(kRetrySendUs, "try to send playback packet");
            return;
        }
        // A kept packet: its transmission schedules what follows, exactly once.
        if (result == kPieceKept || m_iState != kStatePlaying) return;
        // The position may have been changed while SendPieceLocked had released the mutex; the
        // rest of the old frame is then given up.
        if (m_bReposition) {
            ScheduleRead(0, "send frame position changed");
            return;
        }
        // A new task sends the next piece, so the mutex is free between pieces and a command can
        // get in.
        if (m_dwFrameSent < total) {
            ScheduleSend(0, "send playback packet");
            return;
        }
    }
    // Also reached when the last piece was kept by the host: the send scheduled by
    // HandleTransportData finds the frame fully sent and comes straight here.
    AdvanceFrameLocked();
}

void CPlaybackAgent::AdvanceFrameLocked() {
    // The step this frame stands for on the timeline.
    int64_t step = kMaximumStepUs;
    if (m_index.GetVersion() != kRecordIndexVersionLegacy) {
        // Entries 40,000 us apart at speed 2 give a step of 20,000 us. Equal or backward times
        // give 0, and a gap above one second stays at the one-second default, whatever the speed.
        const int64_t difference = m_next.m_iTime - m_current.m_iTime;
        if (difference <= 0)
            step = 0;
        else if (difference <= kMaximumStepUs)
            step = static_cast<int64_t>(static_cast<double>(difference) / m_dSpeed);
    } else {
        // A legacy index gives no usable times, so the step is estimated: video at 25 frames per
        // second takes 40,000 us, and 1,000 bytes of audio at 64,000 bit/s take 1,000 * 8,000,000
        // / 64,000 = 125,000 us. Without a rate the step stays one second. The speed is not
        // applied on this path.
        int64_t bitRate = 0;
        const uint8_t kind = m_current.m_bMediaType;
        if (kind == 1 || kind == 3) {
            if (m_iVideoFrameRate > 0)
                step = 1'000'000 / m_iVideoFrameRate;
            else
                bitRate = m_iVideoBitRate;
        } else if (kind == 2 || kind == 4) {
            bitRate = m_iAudioBitRate;
        }
        if (bitRate > 0) step = static_cast<int64_t>(m_frame.size()) * 8'000'000 / bitRate;
    }
    ++m_qwFrameNumber;
    m_bFrameReady = false;
    if (m_next.m_bMediaType == kMediaEndOfStream) {
        // The closing entry becomes the current one first, so that the end-of-stream packet
        // carries its time. A read started from here would find the end again.
        m_current = m_next;
        ++m_qwCurrentEntry;
        m_frame.clear();
        m_dwFrameSent = 0;
        m_bEndOfStream = true;
        m_iState = kStateReady;
        SendPieceLocked(kMediaEndOfStream, kPieceFirst | kPieceLast, nullptr, 0);
        return;
    }
    // Media time counts the full gap between two frames, even where the step above was limited to
    // one second.
    if (m_next.m_iTime > m_current.m_iTime) m_iMediaTime += m_next.m_iTime - m_current.m_iTime;
    // Cannot wrap: DoRead loaded this frame only after finding that the next position is not below
    // the current one.
    m_iBytes += static_cast<int64_t>(m_next.m_qwPosition - m_current.m_qwPosition);
    m_current = m_next;
    ++m_qwCurrentEntry;
    m_frame.clear();
    m_dwFrameSent = 0;

    const int64_t now = m_pHost->GetPlaybackClock();
    const int64_t elapsed = now - m_iStopwatchStart;
    m_iStopwatchStart = now;
    m_iPlayTime += elapsed;
    // The longest lap seen so far is added to the play time below, so frames are requested early
    // enough to absorb another delay of that length.
    m_iLargestStep = std::max(m_iLargestStep, elapsed);
    m_iIdealTime += step;
    ++m_iStepCount;
    // Frames go out ahead of real time by at most the read-ahead allowance; inside it the lead
    // shrinks by eighths.
    const int64_t wall = m_iPlayTime + m_iLargestStep;
    int64_t delay = kMinimumReadDelayUs;
    // With an ideal time of 2,000,000, a wall time of 1,420,000 and an allowance of 65,536, the
    // next read waits 514,464 us. With an ideal time of 1,460,000 the lead of 40,000 lies inside
    // the allowance and the wait is 5,000 us. When playback is behind, only the minimum delay
    // remains.
    if (m_iIdealTime > wall + m_iReadAheadUs)
        delay = m_iIdealTime - (wall + m_iReadAheadUs);
    else if (m_iIdealTime > wall)
        delay = (m_iIdealTime - wall) / 8;
    ScheduleRead(std::max(delay, kMinimumReadDelayUs), "advance frame");
}

void CPlaybackAgent::DoSendLocation() {
    TRACE_FRAME("PA::SendLoc");
    CMutualExclusionLock lock(m_mutex);
    // The flag is cleared by CancelTasksLocked, so a task that was already waiting for the mutex
    // when a command came in sends nothing.
    if (!m_bLocationPending || m_iState != kStatePlaying) return;
    m_bLocationPending = false;
    SBinaryPacketFields* pPacket = m_pHost->AllocatePlaybackPacket();
    bool sent = false;
    if (pPacket != nullptr) {
        SPlaybackLocationInfo info;
        static_cast<SDeviceLocation&>(info) = m_location;
        const std::vector<uint32_t> monitors = m_monitors;
        info.m_pMonitors = monitors.data();
        info.m_dwMonitorCount = static_cast<uint32_t>(monitors.size());
        info.m_dwChannel = static_cast<uint32_t>(std::max(m_video.Index, 0));
        // A location packet carries the agent id in the fourth playback value, whereas a media
        // packet has it in the first.
        info.m_dwPlaybackValue4 = m_settings.AgentId;
        if (pPacket->CreatePlaybackLocationPacket(info)) {
            pPacket->m_pSentHandler = this;
            m_bPacketInFlight = true;
            AddRef();
            CStickyPtr<IPlaybackHost> host = m_pHost;
            bool bReturnToPool = true;
            // The same hand-off as in SendPieceLocked: the handler, the flag and the reference are
            // set before the mutex is released, and undone here if the host gives the packet back.
            m_mutex.Unlock();
            sent = host->SendPlaybackList(info, m_settings.DeliveryMode, pPacket, bReturnToPool);
            m_mutex.Lock(INFINITE);
            if (!bReturnToPool) return;  // the frame follows from HandleTransportData
            pPacket->m_pSentHandler = nullptr;
            m_bPacketInFlight = false;
            Release();
        }
        // Reached both when the packet could not be built and when the host returned it.
        m_pHost->ReturnPlaybackPacket(pPacket);
    }
    (void)sent;
    // Delivered at once, or not at all: the frame goes on either way.
    if (m_iState == kStatePlaying) ScheduleSend(kSendDelayUs, "send playback packet");
}

// Called once the host is done with a packet it kept. None of the arguments is read, so playback
// goes on in the same way whatever the host reports.
bool CPlaybackAgent::HandleTransportData(const void*, int32_t, int32_t) {
    {
        CMutualExclusionLock lock(m_mutex);
        m_bPacketInFlight = false;
        if (!m_bReading && m_iState == kStatePlaying) {
            // Start and SetPosition schedule no read while a packet is in flight; they leave this
            // flag set, and the read is scheduled here instead.
            if (m_bReposition)
                ScheduleRead(0, "read frame modified position");
            else
                ScheduleSend(0, "send playback packet");
        }
    }
    // Outside the block, so the mutex is released before the agent can be destroyed.
    Release();  // the packet's reference
    return true;
}

// ----- Commands -----

void CPlaybackAgent::ClearAccumulatorsLocked() {
    // Pacing compares the ideal time with the play time, so they have to start from zero together.
    m_iMediaTime = m_iBytes = m_iPlayTime = m_iIdealTime = m_iLargestStep = m_iStepCount = 0;
}

void CPlaybackAgent::Start(int32_t iCommandIndex, bool bReset) {
    CMutualExclusionLock lock(m_mutex);
    m_iCommandIndex = iCommandIndex;
    // The command index is taken over even when the start is ignored, so packets sent from now on
    // carry the newer command.
    if (m_iState == kStatePlaying || m_iState == kStateClosed || m_iState == kStateCreated) return;
    m_iState = kStatePlaying;
    const int64_t now = m_pHost->GetPlaybackClock();
    // Without a reset, pacing carries on from the earlier totals, as after a pause.
    if (bReset) ClearAccumulatorsLocked();
    // Restarted here so that the time spent paused or stopped does not count as play time.
    m_iStopwatchStart = now;
    m_bReposition = true;
    // With a packet still in flight, HandleTransportData finds the reposition flag and schedules
    // this read; scheduling it here too would start a second chain.
    if (!m_bPacketInFlight) ScheduleRead(0, "read first frame");
}

// Goes back to entry 0. A packet already handed to the host is not recalled; its handler sees that
// the agent is not playing and only drops the reference.
void CPlaybackAgent::Stop(int32_t iCommandIndex) {
    CMutualExclusionLock lock(m_mutex);
    CancelTasksLocked();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == kStateClosed) return;
    m_bReposition = true;
    m_iState = kStateReady;
    m_qwFrameNumber = 0;
    PositionAtEntryLocked(0);
    m_bEndOfStream = false;
}

// Keeps the current entry. Start sets the reposition flag, so a frame interrupted halfway is read
// again and sent from its first piece.
void CPlaybackAgent::Pause(int32_t iCommandIndex) {
    CMutualExclusionLock lock(m_mutex);
    CancelTasksLocked();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == kStateClosed) return;
    m_iState = kStateReady;
    m_iStopwatchStart = m_pHost->GetPlaybackClock();
}

// Moves to an entry by number without changing the state: a playing agent goes on from there,
// while a ready one waits for Start.
bool CPlaybackAgent::SetPosition(int32_t iCommandIndex, uint64_t qwEntry, bool bReset) {
    CMutualExclusionLock lock(m_mutex);
    CancelTasksLocked();
    m_iCommandIndex = iCommandIndex;
    if (m_iState == kStateClosed) return false;
    m_bReposition = true;
    m_bEndOfStream = false;
    m_dwPacketCounter = 0;
    if (!PositionAtEntryLocked(qwEntry)) return false;
    if (bReset) ClearAccumulatorsLocked();
    // Frame numbers follow entry numbers after a jump, so the number sent with each packet still
    // matches its place in the recording.
    m_qwFrameNumber = qwEntry;
    if (!m_bPacketInFlight && m_iState == kStatePlaying) ScheduleRead(0, "read frame position changed");
    return true;
}

// Finds the entry for a number of whole seconds after the first frame and positions on it; 0
// selects entry 0. It needs entry times, so a legacy index is refused. It schedules nothing
// itself, and the totals are cleared even when the time turns out to lie past the end.
bool CPlaybackAgent::FindTime(int32_t iSeconds) {
    CMutualExclusionLock lock(m_mutex);
    if (iSeconds < 0 || m_index.GetVersion() == kRecordIndexVersionLegacy || m_iState == kStateClosed)
        return false;
    ClearAccumulatorsLocked();
    m_dwPacketCounter = 0;
    const uint64_t count = m_qwEntryCount;
    uint64_t taken = 0;
    if (iSeconds != 0 && count >= 2) {
        const int64_t firstSecond = m_iFirstTime / 1'000'000;
        const int64_t lastSecond = m_iLastTime / 1'000'000;
        const int64_t target = firstSecond + iSeconds;
        if (target > lastSecond) return false;
        // Interpolation search; bounds whose seconds are equal take the lower one (no zero span).
        uint64_t lo = 0, hi = count - 1;
        int64_t loSecond = firstSecond, hiSecond = lastSecond;
        taken = 0;
        for (uint64_t guard = 0; guard <= count; ++guard) {
            if (hiSecond <= loSecond) {
                taken = lo;
                break;
            }
            // For entries 0 to 100 covering seconds 10 to 60, a target of 30 gives 20 / 50 = 0.4
            // and probes entry 40. If that entry lies at second 28, it becomes the lower bound and
            // the next probe is 40 + 60 * 2 / 32, rounded down to 43.
            const double fraction =
                static_cast<double>(target - loSecond) / static_cast<double>(hiSecond - loSecond);
            const uint64_t probe = lo + static_cast<uint64_t>(fraction * static_cast<double>(hi - lo));
            // The estimate fell on a bound, so the range cannot shrink further and that bound is
            // taken. Past this point the probe lies strictly inside, so each pass narrows the
            // range.
            if (probe <= lo || probe >= hi) {
                taken = std::min(std::max(probe, lo), hi);
                break;
            }
            SRecordIndexEntry entry;
            if (!m_index.ReadEntry(probe, entry)) return false;
            const int64_t second = entry.m_iTime / 1'000'000;
            // An entry within the target second is enough; it need not be the first of that
            // second.
            if (second == target) {
                taken = probe;
                break;
            }
            if (second < target) {
                lo = probe;
                loSecond = second;
            } else {
                hi = probe;
                hiSecond = second;
            }
            taken = lo;
        }
    }
    if (!PositionAtEntryLocked(taken)) return false;
    m_bReposition = true;
    m_bEndOfStream = false;
    m_qwFrameNumber = taken;
    return true;
}

bool CPlaybackAgent::SetSpeed(double dSpeed) {
    // Written as a negated comparison so that NaN is refused too. The speed is a divisor in
    // AdvanceFrameLocked, so it must be above zero.
    if (!(dSpeed > 0.0) || !std::isfinite(dSpeed)) return false;
    CMutualExclusionLock lock(m_mutex);
    m_dSpeed = dSpeed;
    return true;
}

// Matters only for a legacy index, where the step of a video frame derives from it; a value of 0
// or less makes the bit rate decide.
void CPlaybackAgent::SetFrameRate(int32_t iFrameRate) {
    CMutualExclusionLock lock(m_mutex);
    m_iVideoFrameRate = iFrameRate;
}

void CPlaybackAgent::SetCommandIndex(int32_t iCommandIndex) {
    CMutualExclusionLock lock(m_mutex);
    m_iCommandIndex = iCommandIndex;
}

// The new size applies from the next piece on, even in the middle of a frame, because DoSend works
// out each piece afresh.
void CPlaybackAgent::SetMaxPacketDataSize(int32_t iSize) {
    if (iSize <= 0) return;
    CMutualExclusionLock lock(m_mutex);
    m_settings.MaxPacketDataSize = iSize;
}

// Looks through the folder's descriptions for the recording of the same device and channels that
// starts soonest after the current one. With the current start at 10:00 and others at 9:00, 11:00
// and 12:00, it takes 11:00.
bool CPlaybackAgent::SwitchToNextMediaFile(int32_t iCommandIndex) {
    std::u16string directory, folder, nextName;
    {
        CMutualExclusionLock lock(m_mutex);
        CancelTasksLocked();
        m_iCommandIndex = iCommandIndex;
        if (m_iState == kStateClosed) return false;
        directory = m_directory;
        folder = m_fullPath;
        std::vector<std::u16string> names;
        ListFiles(folder, u".mfd", &names);
        FileTime best = 0;
        for (const std::u16string& file : names) {
            // Cuts off the four characters of ".mfd", leaving the base name that Init expects.
            const std::u16string base = file.substr(0, file.size() - 4);
            if (base == m_name) continue;
            CXMLElement document;
            CXMLElementRef root = document.LoadFromFile(folder + file);
            if (!root.IsValid()) continue;
            std::u16string text;
            const bool local = root.GetAttribute(u"qvx:LocalDevice", text) && text == u"True";
            int32_t deviceId = 0;
            root.FindChild(u"qvx:DeviceID").GetTextInt(deviceId);
            SVideoChannelInfo video;
            SAudioChannelInfo audio;
            video.Index = -1;
            audio.Index = -1;
            video.FromXML(root);
            audio.FromXML(root);
            FileTime start = 0;
            // The start time is parsed last, so only descriptions that match otherwise get that
            // far.
            if (local != m_bLocalDevice || deviceId != m_iRecordingDeviceId || video.Index != m_video.Index ||
                audio.Index != m_audio.Index || !ReadDescriptionStart(root, &text, &start))
                continue;
            // A `best` of 0 means that none has been chosen yet. A recording with the same start
            // as the current one is passed over.
            if (start > m_startingTime && (best == 0 || start < best)) {
                best = start;
                nextName = base;
            }
        }
    }
    if (nextName.empty()) return false;
    // The block above has released the mutex, as Init, SendInformationMessage and Start each take
    // it themselves.
    if (!Init(directory, folder, nextName)) return false;
    // Sent before Start, so the monitors are told of the new recording and its header before its
    // first frame is read.
    SendInformationMessage();
    Start(iCommandIndex, true);
    return true;
}

void CPlaybackAgent::CloseFilesLocked() {
    m_data.Close();
    m_index.Close();
    // The location reader exists only once Init has got far enough to create it.
    if (m_pLocations) m_pLocations->Close();
}

void CPlaybackAgent::Close() {
    CMutualExclusionLock lock(m_mutex);
    CancelTasksLocked();
    // Start, Stop, Pause, SetPosition and FindTime leave a closed agent closed; only Init makes it
    // ready again.
    m_iState = kStateClosed;
    m_bReposition = true;
    CloseFilesLocked();
}

// This and the getters below lock because scheduler tasks change the values; the result may be out
// of date by the time the caller uses it.
int32_t CPlaybackAgent::GetState() {
    CMutualExclusionLock lock(m_mutex);
    return m_iState;
}
uint64_t CPlaybackAgent::GetFrameNumber() {
    CMutualExclusionLock lock(m_mutex);
    return m_qwFrameNumber;
}
uint64_t CPlaybackAgent::GetEntryCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_qwEntryCount;
}
double CPlaybackAgent::GetSpeed() {
    CMutualExclusionLock lock(m_mutex);
    return m_dSpeed;
}
int64_t CPlaybackAgent::GetReadAheadUs() {
    CMutualExclusionLock lock(m_mutex);
    return m_iReadAheadUs;
}
int32_t CPlaybackAgent::GetIndexVersion() {
    CMutualExclusionLock lock(m_mutex);
    return m_index.GetVersion();
}
