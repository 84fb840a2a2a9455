// Stream-rate adaptation: the encoder formulas with their worked examples, the link-quality levels, the
// reduce and restore paths with their blocks, the coalesced update packets, the temperature state, the
// fitting of sizes and rates, and the media stream receiver switch.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/MediaStreamReceiver.h"
#include "records/BinaryPacketTypes.h"
#include "tests/device/doubles/DeviceFixture.h"

namespace {

// A device whose readings and apply results the test sets.
class CRateDevice : public CTestCaptureDevice {
  public:
    // The readings are plain members that a test writes between passes. With all of them at zero a
    // calm pass can still restore; a test raises one of them to force or block a change.
    int64_t GetRateValue0() override { return g0; }
    int64_t GetRateValue1() override { return g1; }
    int32_t GetRateValue2() override { return g2; }
    int32_t GetRateValue3() override { return g3; }
    int32_t GetRateValue4() override { return g4; }
    // Accepts each change and records it, so a test can tell a change that reached the concrete
    // device from one that was diverted to a stream receiver.
    bool ApplyVideoChannelParameters(int32_t channel, int32_t encoder, int32_t bits) override {
        applied.push_back({channel, encoder, bits});
        return true;
    }
    struct SApply {
        int32_t channel, encoder, bits;
    };
    int64_t g0 = 0, g1 = 0;
    int32_t g2 = 0, g3 = 0, g4 = 0;
    std::vector<SApply> applied;
};

// A manager with viewers, statistics and a packet source the test sets.
class CRateManager : public CRecordingDeviceManager {
  public:
    // A pass reads two separate pairs of counts: the channels here and the targets in
    // CollectMediaStreamCounters. A test that adds a recording viewer therefore sets both
    // recordingChannels and recordingTargets.
    bool GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus&, int32_t* piRecorded, int32_t* piLive) override {
        *piRecorded = recordingChannels;
        *piLive = liveChannels;
        return true;
    }
    // The resent count is fixed at 0, so tests steer the packet statistics through kept and lost
    // alone.
    bool GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus&, uint32_t* pdwKept, uint32_t* pdwResent,
                                        uint32_t* pdwLost, bool) override {
        *pdwKept = kept;
        *pdwResent = 0;
        *pdwLost = lost;
        return true;
    }
    double GetDeviceWorstReceiverQueueFraction(int32_t) override { return queue; }
    bool CollectMediaStreamCounters(int32_t, int32_t, int32_t, int32_t* piRecorded, int32_t* piLive) override {
        *piRecorded = recordingTargets;
        *piLive = liveTargets;
        return true;
    }
    // The result steers the rest of the pass: true says that the upload windows were cut, and the
    // encoders are then left as they are; false lets the reduction go on to the encoders.
    bool ReduceSendLimit(bool recording, bool live, bool both) override {
        limitCalls.push_back({recording, live, both});
        return cutsWindows;
    }
    // The manager owns each packet and keeps it until the test ends. Because the vector holds
    // pointers, its growth does not move a packet that the device is still filling.
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t) override {
        packets.push_back(std::make_unique<SBinaryPacketFields>());
        packets.back()->ResetFields();
        return packets.back().get();
    }
    // Copies the fields at the moment of sending, so a later change to the same packet cannot
    // alter what the test compares.
    bool DistributeLocalDevicePacket(SBinaryPacketFields* packet) override {
        sent.push_back({packet->m_bptPacketType, packet->DeviceID, packet->Channel, packet->ValueA, packet->ValueB,
                        packet->ValueC, packet->m_bValid != 0});
        return true;
    }
    struct SLimit {
        bool recording, live, both;
    };
    struct SSent {
        uint32_t type, device, channel, encoder, bitrate, frameRate;
        bool valid;
    };
    // The defaults describe one live viewer and no recording viewer, so unless a test says
    // otherwise only encoder 0, the live one, may change.
    int32_t recordingChannels = 0, liveChannels = 1, recordingTargets = 0, liveTargets = 1;
    uint32_t kept = 1600, lost = 0;
    double queue = -1.0;
    bool cutsWindows = false;
    std::vector<SLimit> limitCalls;
    std::vector<std::unique_ptr<SBinaryPacketFields>> packets;
    std::vector<SSent> sent;
};

// Holds one device with one video channel and two encoders: encoder 0 answers the live path and
// encoder 1 the recording path. Tests set readings on the device or the manager, call ModifyRates
// for one pass, and then look at the encoder values, the applied changes and the sent packets.
class StreamRatesTest : public ::testing::Test {
  protected:
    // The collaborators are connected before InitIdentity and PrepareDevice run. The channel state
    // is written after PrepareDevice, so the values the tests start from are the last ones stored.
    // One test also calls this again to get a fresh device for each case.
    void SetUp() override {
        device = MakeSticky<CRateDevice>();
        device->SetCameraEngineFactory(&engines);
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        CCaptureDeviceConfiguration& configuration = device->Configuration();
        configuration.VideoChannelsQuantity = 1;
        configuration.NumEncodersPerChannel = 2;
        configuration.MaxVideoBitrate = 8000;
        configuration.MaxVideoFrameRate = 30;
        configuration.DefaultVideoBitrate = 4000;
        configuration.DefaultVideoFrameRate = 25;
        device->PrepareDevice(true);
        SVideoChannelStatus& channel = Channel();
        channel.Enable = channel.Streaming = channel.Variable = true;
        channel.UseSingleEncoder = false;
        // Both encoders start exactly at their requested values, 4000 and 25. A restore has
        // nothing to raise from there, so a lower value after a pass proves a reduction.
        for (SEncoderParameters& e : channel.Encoders) e = Encoder(4000, 25, 4000, 25);
    }
    // Returns a reference into the device's own status, so writing through it changes what the
    // next pass sees. It needs the first channel to exist, and SetUp therefore uses it only after
    // PrepareDevice.
    SVideoChannelStatus& Channel() { return device->Status().VideoChannels[0]; }
    static SEncoderParameters Encoder(int32_t bitrate, int32_t frameRate, int32_t requestedBitrate,
                                      int32_t requestedFrameRate) {
        SEncoderParameters e;
        e.Bitrate = bitrate;
        e.FrameRate = frameRate;
        e.RequestedBitrate = requestedBitrate;
        e.RequestedFramerate = requestedFrameRate;
        return e;
    }
    // Runs the queued task by its name. Until a test calls this, encoder changes are applied to
    // the device but no packet has been sent.
    void RunUpdateTask() { manager.taskScheduler.RunNamed("update video encoder params"); }

    CCountingCameraEngineFactory engines;
    CRateManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    // Declared last so that this pointer is released before the engines, manager and logger whose
    // addresses the device was given.
    CStickyPtr<CRateDevice> device;
};

// Both formulas change the structure in place and return whether anything changed. A reduction
// takes about a quarter: 4000 becomes 3000, and 25 frames become 19 (18.75 rounded up). A bitrate
// that would fall below 2000 is kept: three quarters of 2400 is 1800, so 2400 stays and only the
// frame rate drops, here to 18. A restore adds about a fifth and stops at the requested values.
TEST(EncoderFormulaTest, ReductionsAndRestoresFollowTheWorkedExamples) {
    struct Case {
        const char* name;
        int32_t beforeFrameRate, requestedFrameRate, beforeBitrate, requestedBitrate;
        bool reduce;
        int32_t bitrate, frameRate;
        bool changed;
    } cases[] = {
        {"first quarter", 25, 25, 4000, 4000, true, 3000, 19, true},
        {"second quarter keeps the old remainder", 19, 25, 3000, 4000, true, 2242, 14, true},
        {"bitrate at its floor, frame rate cut", 25, 25, 2400, 2400, true, 2400, 18, true},
        {"frame rate at its floor", 2, 25, 1000, 4000, true, 1000, 2, false},
        {"a fifth up", 14, 25, 2242, 4000, false, 2688, 17, true},
        {"up to the requested values", 24, 25, 3900, 4000, false, 4000, 25, true},
        // No requested bitrate: no division by it; the frame rate takes its plain quarter.
        {"zero requested bitrate, reduce", 20, 25, 4000, 0, true, 3000, 15, true},
        {"zero requested bitrate, restore", 10, 25, 3000, 0, false, 3000, 25, true},
    };
    for (const Case& c : cases) {
        SEncoderParameters e;
        e.FrameRate = c.beforeFrameRate;
        e.RequestedFramerate = c.requestedFrameRate;
        e.Bitrate = c.beforeBitrate;
        e.RequestedBitrate = c.requestedBitrate;
        const bool changed = c.reduce ? CCaptureDeviceBehaviorBase::ReduceVideoEncoderParameters(e)
                                      : CCaptureDeviceBehaviorBase::RestoreVideoEncoderParameters(e, true, true);
        EXPECT_EQ(c.bitrate, e.Bitrate) << c.name;
        EXPECT_EQ(c.frameRate, e.FrameRate) << c.name;
        // The return value matters as much as the numbers: with the frame rate at 2 and the
        // bitrate at its floor, a reduction must report that nothing changed.
        EXPECT_EQ(c.changed, changed) << c.name;
    }
}

TEST_F(StreamRatesTest, WithoutViewersOnlyAChokedLinkCutsTheUploadWindows) {
    manager.liveChannels = manager.recordingChannels = 0;
    struct Case {
        double queue;
        size_t cuts;
    } cases[] = {{0.7, 1}, {0.5, 0}, {0.0, 0}, {-1.0, 0}};
    // The cases are successive passes of one device, so the queue fraction of one pass is the
    // previous fraction of the next. Only 0.7, seen first, leads to a cut; 0.5 does not.
    for (const Case& c : cases) {
        manager.limitCalls.clear();
        manager.queue = c.queue;
        EXPECT_FALSE(device->ModifyRates());
        ASSERT_EQ(c.cuts, manager.limitCalls.size()) << c.queue;
        if (c.cuts == 1) {
            // The cut is asked for the live windows and not for the recording ones.
            EXPECT_FALSE(manager.limitCalls[0].recording);
            EXPECT_TRUE(manager.limitCalls[0].live);
        }
    }
    EXPECT_EQ(4000, Channel().Encoders[0].Bitrate);
}

TEST_F(StreamRatesTest, QueueLevelsDecideTheLiveReduction) {
    // 0.7 on the first pass is level 3 (the previous fraction starts at -1); 0.7 after 0.8 is level 2.
    struct Case {
        double previous, queue;
        bool reduced;
    } cases[] = {{-1.0, 0.7, true}, {0.8, 0.7, false}, {-1.0, 0.6, true}, {0.6, 0.6, true}, {0.1, 0.3, false}};
    for (const Case& c : cases) {
        // A new device for each case forgets the last queue fraction. Without this the previous
        // case would decide the level of the next one.
        SetUp();
        manager.kept = 1600;
        // A negative previous value means that the case has no earlier pass, so the device judges
        // its first reading against the initial -1.
        if (c.previous >= 0.0) {
            manager.queue = c.previous;
            manager.cutsWindows = true;  // the first pass only records the fraction
            device->ModifyRates();
            manager.cutsWindows = false;
        }
        manager.queue = c.queue;
        device->ModifyRates();
        EXPECT_EQ(c.reduced, Channel().Encoders[0].Bitrate < 4000) << c.previous << " then " << c.queue;
        EXPECT_EQ(4000, Channel().Encoders[1].Bitrate) << "no recording viewer";
    }
}

// With a queue at 0.9 the link is bad enough for a reduction, but the windows give way first. The
// encoders keep their 4000 and the device is not asked to apply anything.
TEST_F(StreamRatesTest, CutUploadWindowsSpareTheEncoders) {
    manager.queue = 0.9;
    manager.cutsWindows = true;
    device->ModifyRates();
    ASSERT_EQ(1u, manager.limitCalls.size());
    EXPECT_EQ(4000, Channel().Encoders[0].Bitrate);
    EXPECT_TRUE(device->applied.empty());
}

TEST_F(StreamRatesTest, ReductionsApplyAutomaticallyAndOneTaskSendsTheLastValues) {
    // The queue keeps its default of -1 here, so the reduction comes from this reading and not
    // from the link.
    device->g3 = 1;  // the live path is overloaded
    device->ModifyRates();
    device->ModifyRates();
    // Two passes add up: 4000 and 25 become 3000 and 19, then 2242 and 14, as in the formula
    // table.
    EXPECT_EQ(2242, Channel().Encoders[0].Bitrate);
    EXPECT_EQ(14, Channel().Encoders[0].FrameRate);
    ASSERT_EQ(2u, device->applied.size());
    // A reduction passes 0x4000 on top of the 3 that a restore passes in the calm test.
    EXPECT_EQ(0x4003, device->applied[0].bits);
    // Both changes wait for one task, which sends one packet with the last values.
    EXPECT_EQ(1, manager.taskScheduler.Count("update video encoder params"));
    RunUpdateTask();
    ASSERT_EQ(1u, manager.sent.size());
    EXPECT_EQ(static_cast<uint32_t>(bptDeviceChannelValues), manager.sent[0].type);
    EXPECT_EQ(4242u, manager.sent[0].device);
    EXPECT_EQ(0u, manager.sent[0].channel);
    EXPECT_EQ(0u, manager.sent[0].encoder);
    EXPECT_EQ(2242u, manager.sent[0].bitrate);
    EXPECT_EQ(14u, manager.sent[0].frameRate);
    EXPECT_TRUE(manager.sent[0].valid);
}

TEST_F(StreamRatesTest, CalmPassesRestoreTowardsTheRequestedValues) {
    // Starts where two reductions end. One calm pass climbs only about a fifth, to 2688 and 17, so
    // getting back to 4000 and 25 takes several passes.
    Channel().Encoders[0] = Encoder(2242, 14, 4000, 25);
    manager.queue = 0.1;
    EXPECT_TRUE(device->ModifyRates());
    EXPECT_EQ(2688, Channel().Encoders[0].Bitrate);
    EXPECT_EQ(17, Channel().Encoders[0].FrameRate);
    EXPECT_EQ(3, device->applied.back().bits);
}

TEST_F(StreamRatesTest, ReadingFourBlocksOrForcesTheChanges) {
    Channel().Encoders[0] = Encoder(2242, 14, 4000, 25);
    manager.recordingTargets = 1;
    manager.recordingChannels = 1;
    // Encoder 0 is below its request and could be raised, and encoder 1 is at its request and
    // could be cut. That neither moves shows both halves of this reading.
    device->g4 = 2;  // restore blocked, nothing reduced
    device->ModifyRates();
    EXPECT_EQ(2242, Channel().Encoders[0].Bitrate);
    EXPECT_EQ(4000, Channel().Encoders[1].Bitrate);
    device->g4 = 3;  // both paths reduced, restore blocked
    device->ModifyRates();
    EXPECT_EQ(2242, Channel().Encoders[0].Bitrate) << "a quarter less would be below 2000";
    // The frame rate still takes its quarter although the bitrate is held: 14 becomes 10.5, cut to
    // 10.
    EXPECT_EQ(10, Channel().Encoders[0].FrameRate);
    EXPECT_EQ(3000, Channel().Encoders[1].Bitrate);
}

TEST_F(StreamRatesTest, AtTheBitrateFloorOnePassCutsAndRestoresTheFrameRate) {
    // Three quarters of 2400 lies below the floor of 2000, so a reduction can only touch the frame
    // rate, and the bitrate already equals its request.
    Channel().Encoders[0] = Encoder(2400, 25, 2400, 25);
    manager.queue = 0.1;
    manager.lost = 1000;  // many lost: reduce the live path; the restore runs too (g4 = 0)
    manager.kept = 1600;
    device->ModifyRates();
    EXPECT_EQ(2400, Channel().Encoders[0].Bitrate);
    // Many lost is not few lost, so the live restore is off, but a frame rate below the request is raised.
    EXPECT_EQ(25, Channel().Encoders[0].FrameRate);
}

TEST_F(StreamRatesTest, HotSensorsReduceAndHoldTheLiveBitrate) {
    // The limit is 70. Readings of 75 and 76 give state 2; 65, below the limit but close to it,
    // still gives state 1.
    device->Rules().SetMaximumTemperature(u"CPU", 70, true);
    bool changed = false;
    int32_t previous = 0;
    device->StatusExtension().SetTemperatureReading(-1, u"CPU", 75, changed, previous);
    device->StatusExtension().SetTemperatureReading(-1, u"CPU", 76, changed, previous);
    EXPECT_EQ(2, device->GetTemperatureState());
    // The queue is calm and no packets are lost, so the cut from 4000 to 3000 can only come from
    // the temperature.
    manager.queue = 0.1;
    device->ModifyRates();
    EXPECT_EQ(3000, Channel().Encoders[0].Bitrate);

    device->StatusExtension().SetTemperatureReading(-1, u"CPU", 65, changed, previous);
    EXPECT_EQ(1, device->GetTemperatureState());
    // Sets values below the request, so an unblocked restore would show. State 1 neither lowers
    // nor raises them.
    Channel().Encoders[0] = Encoder(3000, 19, 4000, 25);
    device->ModifyRates();
    EXPECT_EQ(3000, Channel().Encoders[0].Bitrate) << "near the limit the live bitrate is not restored";
    EXPECT_EQ(19, Channel().Encoders[0].FrameRate);
}

TEST_F(StreamRatesTest, SingleEncoderChannelsAnswerBothPathsWithEncoderZero) {
    // The recording path normally works on encoder 1. With a single encoder its overload must
    // lower encoder 0 instead and leave encoder 1 at 4000.
    Channel().UseSingleEncoder = true;
    manager.liveTargets = 0;
    manager.recordingTargets = 1;
    manager.recordingChannels = 1;
    device->g2 = 1;  // the recording path is overloaded
    device->ModifyRates();
    EXPECT_EQ(3000, Channel().Encoders[0].Bitrate);
    EXPECT_EQ(4000, Channel().Encoders[1].Bitrate);
}

TEST_F(StreamRatesTest, SizesAndRatesAreFittedToEachOther) {
    CCaptureDeviceConfiguration& configuration = device->Configuration();
    // CIF and Same both have 101,376 pixels and QCIF has 25,344. The starting size of 704 by 576
    // has 405,504, which fits under 800,000 but not under 50,000.
    configuration.ImageSizes = {{u"QCIF", 176, 144, 30}, {u"CIF", 352, 288, 30}, {u"Same", 396, 256, 30}};
    int32_t width = 704, height = 576;
    // 1,000,000 / 25 = 40,000 bits a frame: a limit of 800,000 pixels keeps the size.
    device->FitImageSizeToRate(width, height, 1'000'000, 25);
    EXPECT_EQ(704, width);
    // 250,000 / 25 = 10,000 bits a frame: 50,000 pixels at most, the largest listed size below is QCIF.
    device->FitImageSizeToRate(width, height, 250'000, 25);
    EXPECT_EQ(176, width);
    EXPECT_EQ(144, height);
    // Only the width is put back; the height is still 144. That is 101,376 pixels, above the
    // 50,000 that 250,000 at 25 frames would allow, so the size survives only because the frame
    // rate is zero.
    width = 704;
    device->FitImageSizeToRate(width, height, 250'000, 0);  // no frame rate: unchanged
    EXPECT_EQ(704, width);

    int32_t bitrate = 1000;
    // Lowers the maximum from the 8000 of SetUp. The fitted bitrate ends exactly at this limit,
    // and the true result tells that it was changed.
    configuration.MaxVideoBitrate = 5000;
    EXPECT_TRUE(device->FitRateToImageSize(352, 288, bitrate, 25));
    EXPECT_EQ(5000, bitrate);
    // A zero bitrate is not fitted: the call returns false and leaves it at zero.
    bitrate = 0;
    EXPECT_FALSE(device->FitRateToImageSize(352, 288, bitrate, 25));
    EXPECT_EQ(0, bitrate);
}

TEST_F(StreamRatesTest, InputStreamChannelsChangeThroughTheirReceiver) {
    CCaptureDeviceRules& rules = device->Rules();
    rules.MediaInputStreams.resize(1);
    rules.MediaInputStreams[0].Enable = true;
    rules.MediaInputStreams[0].VideoProcessingAction = 1;
    device->SetMediaInputStreamOption(true);
    // Prepares the device a second time, now that the input stream is enabled in the rules and the
    // option is on.
    device->PrepareDevice(false);
    auto receiver = std::make_unique<CMediaStreamReceiver>(0, nullptr);
    receiver->SetParametersMayVary(true);
    // The device takes ownership in the next call and empties the unique_ptr, so the raw pointer
    // must be taken first. It stays usable while the device keeps the receiver.
    CMediaStreamReceiver* pReceiver = receiver.get();
    device->SetMediaStreamReceiver(0, std::move(receiver));
    // A receiver that is not streaming ignores a restart, so it needs a reason to run before the
    // channel change.
    pReceiver->Start(kReceiverReasonVideo);
    SVideoChannelStatus& channel = Channel();
    channel.Encoders[0] = Encoder(3000, 19, 4000, 25);
    channel.Encoders[0].Width = 640;
    channel.Encoders[0].Height = 480;
    // The change becomes a restart request that carries the encoder's current values, which is why
    // 3000 appears in the restart parameters.
    EXPECT_TRUE(device->ChangeVideoChannelParameters(0, 0, 0x4003));
    EXPECT_TRUE(device->applied.empty()) << "the concrete device is not asked";
    EXPECT_TRUE(pReceiver->HasRestartParameters());
    EXPECT_TRUE(pReceiver->IsRestartRequested());
    EXPECT_EQ(3000, pReceiver->GetRestartParameters().Bitrate);
    // Disabling the channel stops its receiver.
    channel.Enable = false;
    // Gives the receiver its video reason again, so that the stop below cannot be mistaken for a
    // receiver that was already idle.
    pReceiver->Start(kReceiverReasonVideo);
    EXPECT_TRUE(device->ChangeVideoChannelParameters(0, 0, 0x400));
    EXPECT_FALSE(pReceiver->IsStreaming());
    EXPECT_FALSE(channel.Streaming);
}

// Reasons are bits in a mask. The receiver streams while at least one is set, and its start and
// stop events follow that state except during a restart and after termination.
TEST(MediaStreamReceiverTest, ReasonsStartStopRestartAndTerminate) {
    CMemoryLogger logger{kLogLevelChatter};
    CMediaStreamReceiver receiver(3, &logger);
    receiver.Start(0);
    EXPECT_FALSE(receiver.IsStreaming()) << "no reason: nothing happens";
    receiver.Restart();
    EXPECT_TRUE(logger.Contains(u"No need to restart non-streaming media input stream index=3"));
    // Two reasons are now held. Removing 4 changes nothing, removing 1 leaves 2, and only removing
    // 2 empties the mask and stops the stream.
    receiver.Start(1);
    receiver.Start(2);
    EXPECT_TRUE(receiver.IsStreaming());
    EXPECT_TRUE(receiver.StartEvent().IsSignalled());
    EXPECT_FALSE(receiver.StopEvent().IsSignalled());
    receiver.Stop(4);  // never set: the others stay
    receiver.Stop(1);
    EXPECT_TRUE(receiver.IsStreaming());
    receiver.Stop(2);
    EXPECT_FALSE(receiver.IsStreaming());
    EXPECT_FALSE(receiver.StartEvent().IsSignalled());
    EXPECT_TRUE(receiver.StopEvent().IsSignalled());

    receiver.Start(1);
    // On a streaming receiver, new parameters also request the restart. The stop event is set to
    // end the current run, while the reason and the start event remain for the next one.
    EXPECT_TRUE(receiver.SetRestartParameters(7, 320, 240, 500, 10));
    EXPECT_TRUE(logger.Contains(u"Restarting media input stream index=3"));
    EXPECT_TRUE(receiver.IsRestartRequested());
    EXPECT_TRUE(receiver.StartEvent().IsSignalled()) << "the start event stays set over a restart";
    EXPECT_TRUE(receiver.StopEvent().IsSignalled());
    // Termination leaves both events set, so a wait on either of them ends.
    receiver.Terminate();
    EXPECT_TRUE(receiver.IsTerminated());
    EXPECT_TRUE(receiver.StartEvent().IsSignalled());
    EXPECT_TRUE(receiver.StopEvent().IsSignalled());
}

}  // namespace
