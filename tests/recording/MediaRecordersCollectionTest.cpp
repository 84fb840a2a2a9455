// The recorders collection without media: recording reasons and ids, streaming commands, delayed and
// cancelled stops, event recordings turned manual, status, the buffer's filing runs, the triggers from
// device status and events (temperature alarms among them), a first location, disconnections and
// resumed recordings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::vector<std::filesystem::path> FindFilesWithSuffix(const std::filesystem::path& root,
                                                       const std::string& suffix) {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(entry.path());
    }
    return out;
}

class MediaRecordersCollectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_host.statuses[5] = MakeDeviceStatus(5, 2, true);
        m_configuration.RootDirectory = UTF8ToWide((m_dir.Path() / "rec").string());
        m_configuration.DeleteOldFiles = false;
        m_collection = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>(&m_host);
        m_collection->SetLogger(&m_logger);
        m_collection->SetConfiguration(m_configuration);
    }
    void TearDown() override {
        m_collection->ReleaseAllResources();
        m_collection = nullptr;
    }
    int32_t Set(int32_t video, int32_t audio, uint32_t reasons, int32_t device = 5) {
        SCaptureDeviceCommand command;
        command.DeviceID = device;
        command.VideoChannel = video;
        command.AudioChannel = audio;
        return m_collection->SetRecording(command, reasons);
    }
    // Event `type` of device 5 for channel `index` with `value`, handed to the collection and evaluated
    // at `at` microseconds of the task scheduler's clock.
    void Event(int32_t type, int32_t index, int64_t value, int64_t at = 0) {
        SCaptureDeviceEvent event;
        event.Type = type;
        event.DeviceID = 5;
        event.Index = index;
        event.Value = value;
        m_collection->OnDeviceEvent(event);
        m_host.tasks.RunDue(at);
    }
    uint32_t Reasons(int32_t id) {
        CStickyPtr<CMediaRecorder> recorder = m_collection->FindRecorderById(id);
        return recorder ? recorder->GetReasonFlags() : 0;
    }

    ScratchDirectory m_dir;
    CFakeRecordersHost m_host;
    CMemoryLogger m_logger;
    CMediaRecorderConfiguration m_configuration;
    CStickyPtr<CMediaRecordersCollection> m_collection;
};

TEST_F(MediaRecordersCollectionTest, ChannelsAreCheckedAgainstTheLastStatus) {
    m_host.statuses[5].VideoChannels[1].Enable = false;
    EXPECT_EQ(Set(1, -1, 1), -1);     // disabled video, no audio
    const int32_t id = Set(1, 1, 1);  // disabled video with audio: audio only
    ASSERT_EQ(id, 1);
    CStickyPtr<CMediaRecorder> recorder = m_collection->FindRecorderById(id);
    EXPECT_EQ(recorder->GetVideoChannel(), -1);
    EXPECT_EQ(recorder->GetAudioChannel(), 1);
    // Enabled video takes its attached audio channel.
    const int32_t second = Set(0, -1, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(m_collection->FindRecorderById(second)->GetAudioChannel(), 0);
    EXPECT_EQ(Set(-1, -1, 1), -1);
}

TEST_F(MediaRecordersCollectionTest, ReasonsJoinOneRecordingThatStartsStreamingOnce) {
    const int32_t id = Set(0, -1, kRecordReasonMotion);
    EXPECT_EQ(Set(0, -1, kRecordReasonInputPort), id);
    EXPECT_EQ(Reasons(id), 6u);
    EXPECT_EQ(m_host.Sent(kCommandStartStreaming),
              (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));
    EXPECT_FALSE(m_collection->StopRecording(id, true, kRecordReasonMotion));
    EXPECT_TRUE(m_collection->StopRecording(id, true, kRecordReasonInputPort));
    EXPECT_EQ(m_host.Sent(kCommandStopStreaming), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));
    EXPECT_FALSE(m_collection->StopRecording(id, true, kRecordReasonAll));
    EXPECT_EQ(Set(0, -1, 1), id + 1);  // ids are never reused
}

TEST_F(MediaRecordersCollectionTest, StoppingOneOfTwoRecordingsSharingAChannelKeepsItStreaming) {
    const int32_t both = Set(0, 0, 1);
    const int32_t audio = Set(-1, 0, 1);
    ASSERT_NE(both, audio);
    EXPECT_TRUE(m_collection->StopRecording(audio, false, 1));
    EXPECT_TRUE(m_host.Sent(kCommandStopStreaming).empty());
    EXPECT_TRUE(m_collection->StopRecording(both, false, 1));
    EXPECT_EQ(m_host.Sent(kCommandStopStreaming), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));
}

TEST_F(MediaRecordersCollectionTest, DelayedStopEndsAfterTheEventTimeUnlessTheTriggerReturns) {
    const int32_t id = Set(0, -1, kRecordReasonMotion);
    m_collection->ScheduleRecordingStop(m_collection->FindRecorderById(id).Get(), kRecordReasonMotion);
    m_host.storage.RunDue(59'000'000);
    EXPECT_EQ(Reasons(id), kRecordReasonMotion);
    // Motion again within the delay: the same recording goes on.
    EXPECT_TRUE(m_collection->CancelRecordingStop(id, kRecordReasonMotion));
    EXPECT_EQ(Set(0, -1, kRecordReasonMotion), id);
    m_collection->ScheduleRecordingStop(m_collection->FindRecorderById(id).Get(), kRecordReasonMotion);
    m_host.storage.RunDue(m_host.storage.Now() + 60'000'000);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
    // Mask 31 stops at once, manual reasons included.
    const int32_t manual = Set(0, -1, kRecordReasonManual);
    m_collection->ScheduleRecordingStop(m_collection->FindRecorderById(manual).Get(), kRecordReasonAll);
    m_host.storage.RunDue(m_host.storage.Now());
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
}

TEST_F(MediaRecordersCollectionTest, WithoutEventTimeAnEventRecordingBecomesManual) {
    m_configuration.RecordingEventTime = 0;
    m_collection->SetConfiguration(m_configuration);
    const int32_t id = Set(0, -1, kRecordReasonMotion);
    m_collection->ScheduleRecordingStop(m_collection->FindRecorderById(id).Get(), kRecordReasonMotion);
    EXPECT_EQ(Reasons(id), kRecordReasonManual);
    EXPECT_EQ(m_host.storage.GetQueueLength(), 0);
    RecordingsList list;
    m_collection->GetStatus(&list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Manual);
}

TEST_F(MediaRecordersCollectionTest, BufferedPacketsAreFiledTenPerRun) {
    m_configuration.BufferSize = 1 << 16;
    m_collection->SetConfiguration(m_configuration);
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    m_configuration.VideoFileFormat = rftRaw;
    Set(0, -1, 1);
    const std::string payload(100, 'x');
    for (uint32_t i = 0; i < 25; ++i) {
        SMediaPacketInfo packet;
        packet.m_dwDeviceID = 5;
        packet.m_dwMediaType = 1;
        packet.m_dwIndex = i;
        packet.m_dwFlags = 3;
        packet.m_qwTimestamp = i * 40000;
        packet.m_pPayload = reinterpret_cast<const uint8_t*>(payload.data());
        packet.m_dwPayloadLength = 100;
        m_collection->OnMediaPacket(packet);
    }
    // Packets of channels nobody records are not buffered.
    SMediaPacketInfo other;
    other.m_dwDeviceID = 6;
    other.m_dwMediaType = 1;
    other.m_pPayload = reinterpret_cast<const uint8_t*>(payload.data());
    other.m_dwPayloadLength = 100;
    m_collection->OnMediaPacket(other);
    EXPECT_EQ(m_host.storage.GetQueueLength(), 1);
    EXPECT_EQ(m_collection->FileBufferedMediaPackets(), 10);
    EXPECT_EQ(m_collection->FileBufferedMediaPackets(), 10);
    EXPECT_EQ(m_collection->FileBufferedMediaPackets(), 5);
    EXPECT_EQ(m_collection->FileBufferedMediaPackets(), 0);
    // A buffer still holding data is kept when the size goes to 0; an empty one is released.
    EXPECT_TRUE(m_collection->SetRecordingBufferSize(0));
}

// Packets a stream hands on (maybe under its lock) never reach a recorder on the calling thread: they
// wait in a buffer made for them when the configuration sets none, and the filing task runs again
// until the buffer is empty, so the last packets of a stream that ends are filed too.
TEST_F(MediaRecordersCollectionTest, RelayedPacketsAreFiledOnTheStorageSchedulerUntilNoneIsLeft) {
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    m_configuration.VideoFileFormat = rftRaw;
    m_collection->SetConfiguration(m_configuration);
    const int32_t id = Set(0, -1, 1);
    const std::string payload(100, 'x');
    SMediaPacketInfo packet;
    packet.m_dwDeviceID = 5;
    packet.m_dwMediaType = 1;
    packet.m_dwFlags = 3;
    packet.m_pPayload = reinterpret_cast<const uint8_t*>(payload.data());
    packet.m_dwPayloadLength = 100;
    for (uint32_t i = 0; i < 25; ++i) {
        packet.m_dwIndex = i;
        packet.m_qwTimestamp = i * 40000;
        m_collection->OnRelayedMediaPacket(packet);
    }
    SMediaPacketInfo other = packet;
    other.m_dwDeviceID = 6;  // nobody records it: not buffered
    m_collection->OnRelayedMediaPacket(other);
    CStickyPtr<CMediaRecorder> recorder = m_collection->FindRecorderById(id);
    EXPECT_FALSE(recorder->HasData());  // nothing filed on the calling thread
    EXPECT_TRUE(m_collection->HasBufferedPackets());
    EXPECT_EQ(m_host.storage.GetQueueLength(), 1);
    EXPECT_EQ(m_host.storage.RunDue(m_host.storage.Now()), 3);  // 10, 10 and 5 packets
    EXPECT_FALSE(m_collection->HasBufferedPackets());
    EXPECT_TRUE(recorder->HasData());
    EXPECT_EQ(m_host.storage.GetQueueLength(), 0);
    EXPECT_TRUE(m_collection->StopRecording(id, false, 1));
    const auto files = FindFilesWithSuffix(m_dir.Path(), ".H264");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(files[0]), 25u * 100u);
}

// A recording of a device that cannot be asked to stream now waits, not active, until the device's
// status arrives; then the device is asked for its channels.
TEST_F(MediaRecordersCollectionTest, ARecordingWhoseDeviceCouldNotBeAskedStartsWhenItsStatusArrives) {
    m_host.refuseCommands = true;
    const int32_t id = Set(0, -1, kRecordReasonManual);
    ASSERT_GT(id, 0);
    EXPECT_FALSE(m_collection->FindRecorderById(id)->IsRecordingActive());
    m_host.refuseCommands = false;
    m_collection->HandleDeviceStatus(5);
    EXPECT_TRUE(m_collection->FindRecorderById(id)->IsRecordingActive());
    EXPECT_EQ(m_host.Sent(kCommandStartStreamingMultipleChannels),
              (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));
}

// A disconnection ends the device's event recordings and gives up the channels no remaining (manual)
// recording takes, without any command to the gone device.
TEST_F(MediaRecordersCollectionTest, DisconnectionGivesUpOnlyTheChannelsNoManualRecordingTakes) {
    const int32_t motion = Set(0, -1, kRecordReasonMotion);  // video 0 with its audio 0
    const int32_t manual = Set(1, -1, kRecordReasonManual);  // video 1 with its audio 1
    const int32_t shared = Set(-1, 0, kRecordReasonManual);  // audio 0 again
    ASSERT_TRUE(motion > 0 && manual > 0 && shared > 0);
    const size_t commands = m_host.commands.size();
    m_collection->HandleDeviceDisconnection(5);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 2);
    EXPECT_EQ(m_host.released, (std::vector<std::tuple<int32_t, int32_t, int32_t>>{{5, 1, 0}}));
    EXPECT_EQ(m_host.commands.size(), commands);
}

TEST_F(MediaRecordersCollectionTest, MotionInTheStatusStartsARecordingAndItsEndSchedulesTheStop) {
    m_host.statuses[5].VideoChannels[0].DetectMotion = true;
    m_host.statuses[5].VideoChannels[0].MotionDetected = true;
    m_collection->OnDeviceStatus(5);
    m_host.tasks.RunDue(0);
    RecordingsList list;
    m_collection->GetStatus(&list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].VideoChannel, 0);
    EXPECT_FALSE(list[0].Manual);
    EXPECT_EQ(Reasons(list[0].Identifier), kRecordReasonMotion);
    m_host.statuses[5].VideoChannels[0].MotionDetected = false;
    m_collection->OnDeviceStatus(5);
    m_host.tasks.RunDue(0);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 1);
    m_host.storage.RunDue(60'000'000);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
}

// Statuses of one device that come while its task waits share that task, which weighs the newest
// status; a status that comes after the task ran queues a new one.
TEST_F(MediaRecordersCollectionTest, StatusesWaitingForTheirDeviceTaskShareIt) {
    m_host.statuses[6] = MakeDeviceStatus(6, 1, true);
    for (int i = 0; i < 3; ++i) m_collection->OnDeviceStatus(5);
    m_collection->OnDeviceStatus(6);
    m_host.statuses[5].VideoChannels[0].DetectMotion = true;
    m_host.statuses[5].VideoChannels[0].MotionDetected = true;
    m_collection->OnDeviceStatus(5);
    EXPECT_EQ(m_host.tasks.RunDue(0), 2);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 1);  // the newest status, read once
    EXPECT_EQ(m_host.tasks.RunDue(0), 0);
    m_collection->OnDeviceStatus(5);
    m_collection->OnDeviceStatus(5);
    EXPECT_EQ(m_host.tasks.RunDue(0), 1);
    // A queued task that is aborted (the scheduler goes away) leaves the device free for the next one.
    m_collection->OnDeviceStatus(6);
    EXPECT_EQ(m_host.tasks.AbortAll(), 1);
    m_collection->OnDeviceStatus(6);
    EXPECT_EQ(m_host.tasks.RunDue(0), 1);
}

TEST_F(MediaRecordersCollectionTest, DeviceEventsStartAndStopRecordings) {
    SCaptureDeviceEvent motion;
    motion.Type = 75;
    motion.DeviceID = 5;
    motion.Index = 1;
    motion.Value = 1;
    m_collection->OnDeviceEvent(motion);
    m_host.tasks.RunDue(0);
    ASSERT_EQ(m_collection->GetNumberOfRecordings(), 1);
    // "Audio Channel Enabled" 0 stops every recording of that channel at once, manual ones too.
    Set(-1, 1, kRecordReasonManual);
    SCaptureDeviceEvent audioOff;
    audioOff.Type = 3;
    audioOff.DeviceID = 5;
    audioOff.Index = 1;
    audioOff.Value = 0;
    m_collection->OnDeviceEvent(audioOff);
    m_host.tasks.RunDue(0);
    m_host.storage.RunDue(0);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
    // A device that is not local is ignored.
    m_host.local = false;
    m_collection->OnDeviceEvent(motion);
    m_host.tasks.RunDue(0);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
}

TEST_F(MediaRecordersCollectionTest, DisconnectionEndsTriggeredRecordingsAndKeepsManualOnes) {
    const int32_t manual = Set(0, -1, kRecordReasonManual);
    const int32_t motion = Set(1, -1, kRecordReasonMotion);
    m_collection->OnDeviceDisconnection(5);
    m_host.storage.RunDue(0);
    EXPECT_TRUE(m_collection->FindRecorderById(manual));
    EXPECT_FALSE(m_collection->FindRecorderById(motion));
    EXPECT_FALSE(m_collection->FindRecorderById(manual)->IsRecordingActive());
    EXPECT_TRUE(m_host.Sent(kCommandStopStreaming).empty());
    // The status of the returning device opens its channels again.
    m_collection->OnDeviceStatus(5);
    m_host.tasks.RunDue(0);
    EXPECT_TRUE(m_collection->FindRecorderById(manual)->IsRecordingActive());
    EXPECT_EQ(m_host.Sent(kCommandStartStreamingMultipleChannels).size(), 2u);
}

TEST_F(MediaRecordersCollectionTest, ResumedManualRecordingsStartOnlyWhatIsNew) {
    RecordingsList list(3);
    list[0] = {7, 5, 0, -1, true};
    list[1] = {8, 5, 1, -1, false};
    list[2] = {9, 5, -1, -1, true};
    EXPECT_EQ(m_collection->ResumeRecordings(list), 1);
    EXPECT_TRUE(m_logger.Contains(u"Recording is not manual"));
    EXPECT_TRUE(m_logger.Contains(u"Recording has no video and no audio channel"));
    EXPECT_EQ(m_collection->ResumeRecordings({list[0]}), 0);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 1);
}

// A temperature alarm (46 or 47) records the default video channel with its attached audio while the
// server records on alarms, for a device reached over the network too; every alarm moves the stop to
// the event time after it, and the recording ends that long after the last one.
TEST_F(MediaRecordersCollectionTest, TemperatureAlarmsRecordUntilTheEventTimeAfterTheLastOne) {
    m_configuration.RecordVideoOnAlarm = true;
    m_configuration.RecordingEventTime = 10;
    m_collection->SetConfiguration(m_configuration);
    m_host.local = false;
    Event(47, 0, 31);
    RecordingsList list;
    m_collection->GetStatus(&list);
    ASSERT_EQ(list.size(), 1u);
    const int32_t id = list[0].Identifier;
    EXPECT_EQ(list[0].VideoChannel, 0);
    EXPECT_EQ(list[0].AudioChannel, 0);
    EXPECT_FALSE(list[0].Manual);
    EXPECT_EQ(Reasons(id), kRecordReasonTemperature);
    EXPECT_EQ(m_host.Sent(kCommandStartStreaming),
              (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));

    m_host.storage.RunDue(8'000'000);
    Event(46, 0, 5, 8'000'000);  // too low now: the same recording goes on
    m_host.storage.RunDue(17'000'000);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 1);
    EXPECT_EQ(m_host.Sent(kCommandStartStreaming).size(), 2u);
    m_host.storage.RunDue(18'000'000);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
    EXPECT_EQ(m_host.Sent(kCommandStopStreaming), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}}));

    // Not recorded while the server does not record on alarms; an alarm recording stops when that
    // setting goes off.
    m_configuration.RecordVideoOnAlarm = false;
    m_collection->SetConfiguration(m_configuration);
    Event(46, 0, 5, 18'000'000);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
    m_configuration.RecordVideoOnAlarm = true;
    m_collection->SetConfiguration(m_configuration);
    Event(46, 0, 5, 18'000'000);
    ASSERT_EQ(m_collection->GetNumberOfRecordings(), 1);
    m_configuration.RecordVideoOnAlarm = false;
    m_collection->SetConfiguration(m_configuration);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
}

// A channel disabled stops a temperature alarm recording at once, as it stops every other one.
TEST_F(MediaRecordersCollectionTest, ADisabledChannelStopsATemperatureRecordingAtOnce) {
    m_configuration.RecordVideoOnAlarm = true;
    m_collection->SetConfiguration(m_configuration);
    Event(47, 0, 31);
    ASSERT_EQ(m_collection->GetNumberOfRecordings(), 1);
    Event(66, 0, 0);  // "Video Channel Enabled" 0
    m_host.storage.RunDue(0);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
}

// A fence alarm that came before the device's location was known starts its recording when the first
// location arrives (change mask 0x100); a later location (no mask) or another bit changes nothing.
TEST_F(MediaRecordersCollectionTest, FirstLocationWeighsTheFenceAlarmsAgain) {
    m_configuration.RecordVideoOnAlarm = true;
    m_collection->SetConfiguration(m_configuration);
    SFence fence;
    fence.Inside = true;
    fence.Entry.Alarm = true;
    m_host.fences[5] = {fence};
    m_collection->OnDeviceFences(5, m_host.fences[5]);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);  // no location yet
    m_collection->OnDeviceInformation(5, 0x8);
    EXPECT_EQ(m_collection->GetNumberOfRecordings(), 0);
    m_collection->OnDeviceInformation(5, 0x108);
    RecordingsList list;
    m_collection->GetStatus(&list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Reasons(list[0].Identifier), kRecordReasonFence);
}

// A local device's recordings list resumes its manual recordings and reports the start once; a list
// that starts nothing reports nothing.
TEST_F(MediaRecordersCollectionTest, ARecordingsListThatResumesRecordingsReportsTheChange) {
    RecordingsList list(1);
    list[0] = {3, 5, 1, -1, true};
    EXPECT_EQ(m_collection->OnRecordingsList(list), 1);
    EXPECT_EQ(m_host.reports, 1);
    EXPECT_EQ(m_collection->OnRecordingsList(list), 0);
    EXPECT_EQ(m_host.reports, 1);
    EXPECT_TRUE(m_logger.Contains(u"Recordings Resumed"));
}

}  // namespace
