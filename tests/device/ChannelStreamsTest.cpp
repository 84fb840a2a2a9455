// Channel stream commands of video, audio, audio-out and serial-port channels: index checks, bounds,
// events, restored records on a refused apply, and the receivers of input-stream channels.
#include <gtest/gtest.h>

#include <memory>

#include "device/MediaStreamReceiver.h"
#include "tests/device/doubles/DeviceFixture.h"

namespace {

// Device double whose hooks give settable answers, so that a test can make the device refuse a
// start or a parameter change and see what the command handling does next. The two video hooks
// note their argument before they answer, so a refused call is recorded as well.
class CChannelDevice : public CTestCaptureDevice {
  public:
    bool StartVideoChannel(int32_t channel) override {
        started.push_back(channel);
        return startResult;
    }
    bool StartAudioChannel(int32_t) override { return true; }
    bool ApplyVideoChannelParameters(int32_t, int32_t, int32_t bits) override {
        videoBits.push_back(bits);
        return applyResult;
    }
    bool ApplySerialPortSettings(int32_t, uint32_t) override { return applyResult; }
    bool ApplyAudioChannelSettings(int32_t, uint32_t) override { return applyResult; }
    std::vector<int32_t> started;
    std::vector<int32_t> videoBits;
    bool startResult = true;
    bool applyResult = true;
};

class ChannelStreamsTest : public ::testing::Test {
  protected:
    // The quantities and collaborators go in before PrepareDevice, because the serial port record
    // touched right after it must exist by then. Events and log lines from the preparation are
    // dropped at the end, so that a test can expect exact counts of its own.
    void SetUp() override {
        device = MakeSticky<CChannelDevice>();
        device->SetCameraEngineFactory(&engines);
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        CCaptureDeviceConfiguration& configuration = device->Configuration();
        configuration.VideoChannelsQuantity = 2;
        configuration.AudioChannelsQuantity = 1;
        configuration.SerialPortsQuantity = 1;
        configuration.MaxVideoBitrate = 8000;
        configuration.MaxVideoFrameRate = 30;
        configuration.MinAudioBitrate = 8000;
        configuration.MaxAudioBitrate = 64000;
        device->PrepareDevice(true);
        device->Status().SerialPorts[0].BaudRate = 9600;
        manager.events.clear();
        logger.Clear();
    }
    // The media type picks the kind of channel: these tests use 1 for video, 2 for audio and 13
    // for serial ports.
    SCaptureDeviceCommand Command(int32_t type, int32_t mediaType, int32_t index) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.MediaType = mediaType;
        command.Index = index;
        command.DeviceID = 4242;
        return command;
    }
    void Run(const SCaptureDeviceCommand& command) { device->HandleCommand(nullptr, &command); }

    CCountingCameraEngineFactory engines;
    CRecordingDeviceManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CChannelDevice> device;
};

TEST_F(ChannelStreamsTest, StartAndStopStreamingReportTheChannel) {
    Run(Command(kCommandStartStreaming, 1, 1));
    ASSERT_EQ(1u, device->started.size());
    auto opened = manager.EventsOf(68);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(1, opened[0].Index);

    // A disabled channel is not started and posts nothing; a failed start is reported closed.
    manager.events.clear();
    device->Status().VideoChannels[0].Enable = false;
    Run(Command(kCommandStartStreaming, 1, 0));
    EXPECT_TRUE(manager.events.empty());
    device->Status().VideoChannels[0].Enable = true;
    device->startResult = false;
    Run(Command(kCommandStartStreaming, 1, 0));
    // The failed start leaves two events of type 68, against one for the start that worked,
    // because the closing is reported under the same type as the opening.
    EXPECT_EQ(2u, manager.EventsOf(68).size());

    // Two video channels are configured, so 0 and 1 are the valid indexes and 5 is refused with a
    // log line.
    Run(Command(kCommandStartStreaming, 1, 5));
    EXPECT_TRUE(logger.Contains(u"Invalid channel index for video command: 5"));
}

// Each case begins at 4000, so an expected 4000 means that encoder 0 was left alone. The maximum
// of 8000 from SetUp turns 9000 away, and a rate sent to encoder 2 must not land in encoder 0. The
// value 999 tells the two commands apart: the bit rate command takes it, while the attributes
// command keeps the old rate.
TEST_F(ChannelStreamsTest, BitrateCommandsKeepTheirBounds) {
    struct Case {
        const char* name;
        int32_t type, encoder, bitrate;
        int32_t expected;
    } cases[] = {
        {"set bit rate 999 is accepted", kCommandSetBitRate, 0, 999, 999},
        {"set bit rate above the maximum", kCommandSetBitRate, 0, 9000, 4000},
        {"set bit rate for encoder 2", kCommandSetBitRate, 2, 3000, 4000},
        {"attributes with 999 keep the bitrate", kCommandSetChannelAttributes, 0, 999, 4000},
        {"attributes with 3000", kCommandSetChannelAttributes, 0, 3000, 3000},
    };
    for (const Case& c : cases) {
        // The framework has already run SetUp once; running it again gives each case a new device,
        // so a rate accepted in one case cannot leak into the next. The channel reference must be
        // taken after this call, since it points into the new device.
        SetUp();
        SVideoChannelStatus& channel = device->Status().VideoChannels[0];
        channel.Encoders[0].Bitrate = channel.Encoders[0].RequestedBitrate = 4000;
        SCaptureDeviceCommand command = Command(c.type, 1, 0);
        command.MediaStreamDestination = c.encoder;
        command.Bitrate = c.bitrate;
        // These two are copied from the channel so that an attributes command does not switch them
        // through its own defaults.
        command.Enable = channel.Enable;
        command.UseSingleEncoder = channel.UseSingleEncoder;
        Run(command);
        EXPECT_EQ(c.expected, device->Status().VideoChannels[0].Encoders[0].Bitrate) << c.name;
    }
}

TEST_F(ChannelStreamsTest, AFailedAttributeApplyPutsTheRecordBack) {
    device->applyResult = false;
    SCaptureDeviceCommand command = Command(kCommandSetChannelAttributes, 1, 0);
    command.Bitrate = 3000;
    command.Width = 320;
    command.Height = 240;
    // This has to be a copy: a reference would follow the record, and the comparison would then
    // hold whatever the command did.
    const SVideoChannelStatus before = device->Status().VideoChannels[0];
    Run(command);
    EXPECT_TRUE(device->Status().VideoChannels[0] == before);
    EXPECT_TRUE(logger.Contains(u"Video channel attributes set failed for channel 0 enc 0"));
}

// An index of -1 lies below the first channel, yet it is stored as given for both kinds. The two
// commands together post one event 77 and one event 11.
TEST_F(ChannelStreamsTest, DefaultChannelMinusOneIsAcceptedForVideoAndAudio) {
    Run(Command(kCommandSetDefaultChannelIndex, 1, -1));
    Run(Command(kCommandSetDefaultChannelIndex, 2, -1));
    EXPECT_EQ(-1, device->Status().VideoDefaultChannel);
    EXPECT_EQ(-1, device->Status().AudioDefaultChannel);
    EXPECT_EQ(1u, manager.EventsOf(77).size());
    EXPECT_EQ(1u, manager.EventsOf(11).size());
}

// The baud rate travels in the Bitrate field. Applying would succeed in the first step, so it is
// the zero itself that is turned away; in the second step the device refuses 19200. The same
// command goes through once applyResult is true again, and only that run posts event 55.
TEST_F(ChannelStreamsTest, BaudRatesOfZeroOrRefusedLeaveTheOldRate) {
    SCaptureDeviceCommand command = Command(kCommandSetBaudRate, 13, 0);
    command.Bitrate = 0;
    Run(command);
    EXPECT_EQ(9600, device->Status().SerialPorts[0].BaudRate);
    device->applyResult = false;
    command.Bitrate = 19200;
    Run(command);
    EXPECT_EQ(9600, device->Status().SerialPorts[0].BaudRate);
    EXPECT_TRUE(manager.EventsOf(55).empty());
    device->applyResult = true;
    Run(command);
    EXPECT_EQ(19200, device->Status().SerialPorts[0].BaudRate);
    EXPECT_EQ(1u, manager.EventsOf(55).size());
}

// Neither 0 nor 9 is the video media type, yet both commands act on the video channel at their
// Index, here 1.
TEST_F(ChannelStreamsTest, VMDCommandsReachTheVideoChannelWhateverTheirMediaType) {
    SCaptureDeviceCommand command = Command(kCommandSetVMDSpacialThreshold, 0, 1);
    command.Enable = true;
    command.Value = 1234;
    Run(command);
    ASSERT_EQ(1u, device->vmdApplied.size());
    auto events = manager.EventsOf(78);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1234, events[0].Value);
    command = Command(kCommandEnableVMD, 9, 1);
    command.Enable = true;
    Run(command);
    EXPECT_TRUE(device->Status().VideoChannels[1].DetectMotion);
    EXPECT_EQ(1u, manager.EventsOf(76).size());
}

TEST_F(ChannelStreamsTest, InputStreamChannelsStartAndStopTheirReceiver) {
    CCaptureDeviceRules& rules = device->Rules();
    rules.MediaInputStreams.resize(2);
    rules.MediaInputStreams[0].Enable = true;
    rules.MediaInputStreams[1].Enable = true;
    rules.MediaInputStreams[1].VideoProcessingAction = 3;  // the receiver stays out
    device->SetMediaInputStreamOption(true);
    device->PrepareDevice(false);
    // The raw pointers outlive the move because the device owns the receivers from then on. They
    // are read again after Terminate, so the device must keep the objects past that call.
    auto first = std::make_unique<CMediaStreamReceiver>(0, nullptr);
    CMediaStreamReceiver* pFirst = first.get();
    device->SetMediaStreamReceiver(0, std::move(first));
    auto second = std::make_unique<CMediaStreamReceiver>(1, nullptr);
    CMediaStreamReceiver* pSecond = second.get();
    device->SetMediaStreamReceiver(1, std::move(second));
    // Channel 1 must be enabled, or its receiver would stay idle for that reason and not because
    // of the processing action.
    device->Status().VideoChannels[1].Enable = true;

    Run(Command(kCommandStartStreaming, 1, 0));
    Run(Command(kCommandStartStreaming, 1, 1));
    EXPECT_TRUE(pFirst->IsStreaming());
    EXPECT_FALSE(pSecond->IsStreaming());
    Run(Command(kCommandStopStreaming, 1, 0));
    EXPECT_FALSE(pFirst->IsStreaming());

    // Terminating the device ends every receiver it keeps, so that a waiting input thread wakes.
    Run(Command(kCommandStartStreaming, 1, 0));
    // A stream has to be running here, otherwise the later check that Terminate stops it would
    // pass without proving anything.
    ASSERT_TRUE(pFirst->IsStreaming());
    device->Terminate();
    EXPECT_TRUE(pFirst->IsTerminated());
    EXPECT_FALSE(pFirst->IsStreaming());
    // The second receiver never streamed and is terminated all the same.
    EXPECT_TRUE(pSecond->IsTerminated());
}

}  // namespace
