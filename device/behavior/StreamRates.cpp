// Stream-rate adaptation: once a second the device weighs how well its media gets out and lowers (by
// a quarter) or raises (by a fifth, up to the user's values) the bitrate and frame rate of the encoders
// that have viewers; the encoder-parameter operations shared with preparation and channel commands;
// the media-input-stream preparation steps.
#include <algorithm>
#include <cmath>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "records/BinaryPacketTypes.h"

namespace {

constexpr int32_t kChannelTypeVideo = 1;
// Floors for the automatic reduction: a step that would go below one of them leaves that value as
// it is.
constexpr int32_t kMinimalReducedBitrate = 2000;
constexpr int32_t kMinimalFrameRate = 2;
// The limits and the calm values further down leave a gap. A recording duration of 2 seconds is
// neither over the 4-second limit nor under the 1-second calm value, so on its own it causes
// neither a cut nor a raise.
constexpr int64_t kRecordingDurationLimitUs = 4'000'000;
constexpr int64_t kLiveDurationLimitUs = 1'200'000;
constexpr int64_t kRecordingCalmUs = 1'000'000;
constexpr int64_t kLiveCalmUs = 500'000;
constexpr int32_t kReadingBothPaths = 3;  // GetRateValue4: reduce both paths
constexpr int32_t kReadingRestore = 1;    // GetRateValue4: restore wanted

// Change bits of the encoder parameters.
constexpr int32_t kChangeBitrate = 0x1;
constexpr int32_t kChangeFrameRate = 0x2;
constexpr int32_t kChangeEnable = 0x400;
constexpr int32_t kChangeAutomatic = 0x4000;
constexpr int32_t kChangeRateOrFormat = 0x8007;  // bitrate, frame rate, image size, codec

constexpr int32_t kActionFromReceiver = 1;  // the channel's media comes from its receiver
constexpr int32_t kActionVariableA = 2;
constexpr int32_t kActionVariableB = 3;

// Scheduler tasks carry the device as an integer context; this turns it back into the pointer that
// was passed to Schedule.
CCaptureDeviceBehaviorBase* DeviceOf(uintptr_t context) {
    return reinterpret_cast<CCaptureDeviceBehaviorBase*>(context);
}

}  // namespace

// Runs one pass: gather the readings, turn them into overload and calm flags for recording and
// live media, reduce, restore, then store the readings for the next pass. Several overload tests
// compare with the previous pass, so a high value that is already falling does not count as
// overload by itself.
bool CCaptureDeviceBehaviorBase::ModifyRates() {
    IDeviceMessagingManager* manager = m_pManager.Get();
    if (manager == nullptr) return false;
    int32_t recordingTargets = 0;
    int32_t liveTargets = 0;
    manager->GetNumberOfDeviceAudioVideoChannels(m_status, &recordingTargets, &liveTargets);
    uint32_t kept = 0;
    uint32_t resent = 0;
    uint32_t lost = 0;
    manager->GetDeviceStreamsRateStatistics(m_status, &kept, &resent, &lost, true);
    const double q = manager->GetDeviceWorstReceiverQueueFraction(m_iDeviceId);

    // Level 3 needs a queue at least 60 percent full that has not shrunk since the last pass.
    // After 0.70, a reading of 0.70 gives 3 but 0.65 gives 2. A negative fraction leaves level 0,
    // which counts as calm just like level 1.
    int32_t level = 0;
    if (q >= 0.6) {
        level = q >= m_dPreviousQueueFraction ? 3 : 2;
    } else if (q >= 0.3) {
        level = 2;
    } else if (q >= 0.0) {
        level = 1;
    }
    if (recordingTargets <= 0 && liveTargets <= 0) {
        // Nobody watches: only the upload windows are cut when the link is choked; the carried values stay.
        if (level == 3) manager->ReduceSendLimit(false, true, false);
        return false;
    }

    const int32_t g2 = GetRateValue2();
    const int32_t g3 = GetRateValue3();
    const int64_t g0 = GetRateValue0();
    const int64_t g1 = GetRateValue1();
    const int32_t temperature = GetTemperatureState();
    const int32_t g4 = GetRateValue4();
    const int32_t failures = m_iIncomingPackets.load();

    // A nonzero g2 is overload at once, while the duration g0 must be over the limit and not
    // falling.
    const bool recordingOverload = g2 != 0 || (g0 > kRecordingDurationLimitUs && g0 >= m_llPreviousRateValue0);
    const bool liveOverload = g3 != 0 || failures > m_iPreviousSendFailures || level == 3 ||
                              (g1 > kLiveDurationLimitUs && g1 >= m_llPreviousRateValue1);
    // With 800 packets kept, more than 100 lost is many and up to 50 is few; between these neither
    // flag is set, so loss alone neither reduces nor restores. With nothing kept and nothing lost,
    // the loss counts as few.
    const bool manyLost = lost > kept / 8;
    const bool fewLost = lost <= kept / 16;
    const bool recordingCalm = g0 < kRecordingCalmUs && g2 == 0;
    const bool liveCalm = g1 < kLiveCalmUs && g3 == 0 && failures == 0 && (level == 0 || level == 1);
    const bool reduceRecording = recordingOverload || g4 == kReadingBothPaths;
    const bool reduceLive = liveOverload || g4 == kReadingBothPaths || manyLost || temperature == 2;

    bool result = false;
    if (reduceRecording || reduceLive) {
        // The send limit is the first means. The encoders are lowered only when ReduceSendLimit
        // returns false, so a pass in which it returns true leaves the picture quality alone.
        if (!manager->ReduceSendLimit(reduceRecording, reduceLive, g4 == kReadingBothPaths))
            result = ReduceStreamParameters(reduceRecording, reduceLive) || result;
    }
    if (recordingCalm || liveCalm || g4 == kReadingRestore || fewLost) {
        // The call stands to the left of || so that it runs even when the reduction has already
        // set result. Both can happen in one pass, for example when recording is overloaded while
        // live media is calm.
        result = RestoreStreamParameters(recordingCalm, liveCalm && fewLost && temperature == 0, g4) || result;
    }
    if (result) RestartStopwatch();

    m_dPreviousQueueFraction = q;
    m_llPreviousRateValue0 = g0;
    m_llPreviousRateValue1 = g1;
    m_iPreviousSendFailures = failures;
    m_iIncomingPackets.fetch_sub(failures);  // failures counted during the pass stay for the next one
    return result;
}

// Encoder 0 serves live viewers, and recording too when the channel uses a single encoder;
// otherwise encoder 1 serves recording. An encoder is lowered only if a target it serves exists
// and that path is to be reduced. Without a manager both target counts stay 0 and nothing is
// changed.
bool CCaptureDeviceBehaviorBase::ReduceStreamParameters(bool reduceRecording, bool reduceLive) {
    bool result = false;
    const int32_t count = static_cast<int32_t>(m_status.VideoChannels.size());
    for (int32_t i = 0; i < count; ++i) {
        SVideoChannelStatus& channel = m_status.VideoChannels[i];
        if (!channel.Enable || !channel.Streaming || !channel.Variable) continue;
        int32_t recordingTargets = 0;
        int32_t liveTargets = 0;
        if (m_pManager)
            m_pManager->CollectMediaStreamCounters(m_iDeviceId, kChannelTypeVideo, i, &recordingTargets, &liveTargets);
        // One value above its floor is enough, because the bitrate and the frame rate can still be
        // lowered independently of each other.
        auto above = [](const SEncoderParameters& e) {
            return e.Bitrate > kMinimalReducedBitrate || e.FrameRate > kMinimalFrameRate;
        };
        const bool reduce[2] = {
            above(channel.Encoders[0]) && ((liveTargets > 0 && reduceLive) ||
                                           (channel.UseSingleEncoder && recordingTargets > 0 && reduceRecording)),
            recordingTargets > 0 && reduceRecording && !channel.UseSingleEncoder && above(channel.Encoders[1]),
        };
        for (int32_t encoder = 0; encoder < 2; ++encoder) {
            if (!reduce[encoder]) continue;
            // The new values go into m_status first, because ChangeVideoChannelParameters gets
            // only the channel, the encoder and the change bits and reads the values from there.
            result = ReduceVideoEncoderParameters(m_status.VideoChannels[i].Encoders[encoder]);
            if (result && ChangeVideoChannelParameters(i, encoder, kChangeAutomatic | kChangeBitrate | kChangeFrameRate))
                ScheduleSendVideoEncoderParamsUpdate(i, encoder);
        }
    }
    return result;
}

bool CCaptureDeviceBehaviorBase::RestoreStreamParameters(bool restoreRecording, bool restoreLive, int32_t reading4) {
    // Restoring is allowed only when the reading is 0 or kReadingRestore; any other value,
    // kReadingBothPaths among them, stops it for the whole device.
    if (reading4 != 0 && reading4 != kReadingRestore) return false;
    bool result = false;
    const int32_t count = static_cast<int32_t>(m_status.VideoChannels.size());
    for (int32_t i = 0; i < count; ++i) {
        SVideoChannelStatus& channel = m_status.VideoChannels[i];
        if (!channel.Enable || !channel.Streaming || !channel.Variable) continue;
        int32_t recordingTargets = 0;
        int32_t liveTargets = 0;
        if (m_pManager)
            m_pManager->CollectMediaStreamCounters(m_iDeviceId, kChannelTypeVideo, i, &recordingTargets, &liveTargets);
        for (int32_t encoder = 0; encoder < 2; ++encoder) {
            const SEncoderParameters& e = channel.Encoders[encoder];
            bool restoreBitrate = false;
            if (encoder == 0) {
                if (!(liveTargets > 0 || (channel.UseSingleEncoder && recordingTargets > 0))) continue;
                // A single encoder that also feeds a recording must satisfy both paths: its
                // bitrate rises only when live media and recording may both be restored.
                restoreBitrate = e.RequestedBitrate > e.Bitrate && restoreLive &&
                                 (!channel.UseSingleEncoder || recordingTargets == 0 || restoreRecording);
            } else {
                if (!(recordingTargets > 0 && !channel.UseSingleEncoder)) continue;
                restoreBitrate = e.RequestedBitrate > e.Bitrate && restoreRecording;
            }
            // The frame rate does not depend on the calm flags. That cannot overrun the link by
            // itself, because RestoreVideoEncoderParameters ties it to the current bitrate's share
            // whenever a requested bitrate is set.
            const bool restoreFrameRate = e.RequestedFramerate > e.FrameRate;
            if (!restoreBitrate && !restoreFrameRate) continue;
            result = RestoreVideoEncoderParameters(m_status.VideoChannels[i].Encoders[encoder], restoreBitrate,
                                                   restoreFrameRate);
            if (result && ChangeVideoChannelParameters(i, encoder, kChangeBitrate | kChangeFrameRate))
                ScheduleSendVideoEncoderParamsUpdate(i, encoder);
        }
    }
    return result;
}

// Lowers the bitrate to three quarters and lets the frame rate follow in proportion. With
// 1,000,000 bit/s at 25 frames requested and in use, the bitrate becomes 750,000 and the frame
// rate 25 * 0.75 = 18.75, rounded to 19. Returns whether either value really changed, so an
// encoder at its floors causes no update.
bool CCaptureDeviceBehaviorBase::ReduceVideoEncoderParameters(SEncoderParameters& e) {
    const int32_t oldBitrate = e.Bitrate;
    const int32_t oldFrameRate = e.FrameRate;
    const int64_t cut = static_cast<int64_t>(e.Bitrate) * 3 / 4;
    // The product is formed in 64 bits, since three times a large bitrate would overflow 32 bits.
    // A bitrate of 2,600 stays as it is, because three quarters of it are 1,950 and below the
    // floor.
    if (cut >= kMinimalReducedBitrate) e.Bitrate = static_cast<int32_t>(cut - oldBitrate % 16);
    int64_t frameRate = 0;
    if (e.RequestedBitrate > 0) {
        // Adding half the divisor rounds to the nearest whole frame rate instead of cutting off.
        frameRate = (static_cast<int64_t>(e.RequestedFramerate) * e.Bitrate + e.RequestedBitrate / 2) / e.RequestedBitrate;
    }
    // Without a requested bitrate the frame rate cannot follow the bitrate's share: a plain quarter.
    if (e.RequestedBitrate <= 0 || frameRate >= e.FrameRate) frameRate = static_cast<int64_t>(e.FrameRate) * 3 / 4;
    if (frameRate >= kMinimalFrameRate) e.FrameRate = static_cast<int32_t>(frameRate);
    return e.Bitrate != oldBitrate || e.FrameRate != oldFrameRate;
}

// Raises the bitrate by about a fifth, down to a multiple of 16 and never past the requested
// value. From 750,000 with 1,000,000 requested the first step gives 900,000; the second would give
// 1,080,000 and ends at 1,000,000. The frame rate follows the share: with 25 requested it becomes
// 23 and then 25.
bool CCaptureDeviceBehaviorBase::RestoreVideoEncoderParameters(SEncoderParameters& e, bool restoreBitrate,
                                                               bool restoreFrameRate) {
    const int32_t oldBitrate = e.Bitrate;
    const int32_t oldFrameRate = e.FrameRate;
    // Without a requested bitrate there is no ceiling to restore towards: the bitrate stays and the
    // frame rate goes back to its requested value.
    if (restoreBitrate && e.RequestedBitrate > 0) {
        int64_t raised = (static_cast<int64_t>(e.Bitrate) + 1) * 6 / 5;
        raised -= raised % 16;
        if (raised >= e.RequestedBitrate) raised = e.RequestedBitrate;
        e.Bitrate = static_cast<int32_t>(raised);
    }
    // This runs after the bitrate step on purpose, so that the share is worked out from the raised
    // bitrate.
    if (restoreFrameRate) {
        int64_t frameRate = e.RequestedFramerate;
        if (e.RequestedBitrate > 0) {
            frameRate = (static_cast<int64_t>(e.Bitrate) * e.RequestedFramerate + e.RequestedBitrate / 2) /
                        e.RequestedBitrate;
        }
        // A bitrate above the requested one would give a share above 1, so the frame rate is held
        // at the requested value.
        if (frameRate > e.RequestedFramerate && e.RequestedFramerate >= 1) frameRate = e.RequestedFramerate;
        if (frameRate >= kMinimalFrameRate) e.FrameRate = static_cast<int32_t>(frameRate);
    }
    return e.Bitrate != oldBitrate || e.FrameRate != oldFrameRate;
}

// Passes already stored encoder values on to whatever produces the channel's media. A channel
// whose input stream is set to kActionFromReceiver is handled by its media stream receiver; the
// others go to ApplyVideoChannelParameters. The bits say which values changed, and the values
// themselves are read from m_status, so callers must update it beforehand.
bool CCaptureDeviceBehaviorBase::ChangeVideoChannelParameters(int32_t channel, int32_t encoder, int32_t bits) {
    if (channel < 0 || channel >= static_cast<int32_t>(m_status.VideoChannels.size()) || encoder < 0 || encoder > 1)
        return false;
    int32_t action = 0;
    if (m_bMediaInputStreamMode && InputStreamAction(channel, true, action) && action == kActionFromReceiver) {
        SVideoChannelStatus& status = m_status.VideoChannels[channel];
        CMediaStreamReceiver* receiver = GetMediaStreamReceiver(channel);
        bool result = false;
        // The caller has already cleared Enable at this point; here only the consequences follow,
        // with streaming and motion detection off and the receiver stopped for video.
        if ((bits & kChangeEnable) != 0 && !status.Enable) {
            status.Streaming = false;
            status.DetectMotion = false;
            if (receiver != nullptr) receiver->Stop(kReceiverReasonVideo);
            result = true;
        }
        if ((bits & kChangeRateOrFormat) != 0 && receiver != nullptr) {
            const SEncoderParameters& e = status.Encoders[encoder];
            // The size is fitted in local copies, so the receiver may get a smaller image while
            // the channel status keeps its configured size.
            int32_t width = e.Width;
            int32_t height = e.Height;
            FitImageSizeToRate(width, height, e.Bitrate, e.FrameRate);
            result = receiver->SetRestartParameters(e.CompressionAlgorithm, width, height, e.Bitrate, e.FrameRate);
        }
        return result;
    }
    return ApplyVideoChannelParameters(channel, encoder, bits);
}

// Limits the image area to the square of the bits per frame divided by 2000. At 1,000,000 bit/s
// and 25 frames there are 40,000 bits per frame, hence at most 800,000 pixels: 1280x720 with
// 921,600 is too large, 1024x768 with 786,432 would fit. The largest configured size within the
// limit is taken; if none fits, width and height stay unchanged.
void CCaptureDeviceBehaviorBase::FitImageSizeToRate(int32_t& width, int32_t& height, int32_t bitrate,
                                                    int32_t frameRate) const {
    // Guards the division below; without a frame rate the size is left alone.
    if (frameRate < 1) return;
    const int64_t bitsPerFrame = bitrate / frameRate;
    const int64_t limit = bitsPerFrame * bitsPerFrame / 2000;
    if (static_cast<int64_t>(width) * height <= limit) return;
    int64_t bestArea = 0;
    for (const SImageSizeInfo& size : m_configuration.ImageSizes) {
        const int64_t area = static_cast<int64_t>(size.Width) * size.Height;
        if (area > 0 && area <= limit && area > bestArea) {
            bestArea = area;
            width = size.Width;
            height = size.Height;
        }
    }
}

// The inverse of FitImageSizeToRate: it keeps the size and raises the bitrate. For 1280x720 at 25
// frames and 1,000,000 bit/s, the square root of 921,600 * 2000 gives about 42,930 bits per frame,
// and times 25 and 1.3 about 1.4 million bit/s. True means the input was usable, not that the
// bitrate changed.
bool CCaptureDeviceBehaviorBase::FitRateToImageSize(int32_t width, int32_t height, int32_t& bitrate,
                                                    int32_t frameRate) const {
    if (bitrate <= 0 || frameRate <= 0 || width <= 0 || height <= 0) return false;
    const int64_t bitsPerFrame = bitrate / frameRate;
    const int64_t limit = bitsPerFrame * bitsPerFrame / 2000;
    const int64_t area = static_cast<int64_t>(width) * height;
    if (area > limit && bitrate < m_configuration.MaxVideoBitrate) {
        const double fitted = std::sqrt(static_cast<double>(area) * 2000.0) * frameRate * 1.3;
        // The comparison is made in floating point before the cast, so a result too large for 32
        // bits ends at the maximum instead of overflowing.
        bitrate = fitted >= m_configuration.MaxVideoBitrate ? m_configuration.MaxVideoBitrate
                                                            : static_cast<int32_t>(fitted);
    }
    return true;
}

// Fills gaps in the requested values and then makes them the current ones, which discards earlier
// automatic reductions. The order matters: the size decides the frame rate limit, and the fitted
// bitrate depends on both the size and the frame rate.
void CCaptureDeviceBehaviorBase::FixVideoEncoderParameters(int32_t channel, int32_t encoder) {
    if (channel < 0 || channel >= static_cast<int32_t>(m_status.VideoChannels.size()) || encoder < 0 || encoder > 1)
        return;
    SEncoderParameters& e = m_status.VideoChannels[channel].Encoders[encoder];
    const SImageSizeInfo& defaults = m_configuration.DefaultImageSize;
    if (e.RequestedBitrate < 1) e.RequestedBitrate = m_configuration.DefaultVideoBitrate;
    if (e.Height < 1 || e.Width < 1) {
        e.Width = defaults.Width;
        e.Height = defaults.Height;
    }
    const auto listed = std::find_if(m_configuration.ImageSizes.begin(), m_configuration.ImageSizes.end(),
                                     [&e](const SImageSizeInfo& size) { return size.Width == e.Width && size.Height == e.Height; });
    // A size that is not in the configured list is replaced by the default size, but only if that
    // has usable dimensions and a frame rate limit; otherwise the encoder keeps its own size and
    // limit.
    if (listed != m_configuration.ImageSizes.end()) {
        e.MaxVideoFrameRate = listed->MaxVideoFrameRate;
    } else if (defaults.Width >= 1 && defaults.Height >= 1 && defaults.MaxVideoFrameRate >= 1) {
        e.Width = defaults.Width;
        e.Height = defaults.Height;
        e.MaxVideoFrameRate = defaults.MaxVideoFrameRate;
    }
    if (e.RequestedFramerate < 1) e.RequestedFramerate = m_configuration.DefaultVideoFrameRate;
    if (e.MaxVideoFrameRate >= 1 && e.RequestedFramerate > e.MaxVideoFrameRate) e.RequestedFramerate = e.MaxVideoFrameRate;
    // Passes RequestedBitrate by reference, so a request too low for the image is itself raised,
    // and later restoring aims at the raised value.
    FitRateToImageSize(e.Width, e.Height, e.RequestedBitrate, e.RequestedFramerate);
    e.FrameRate = e.RequestedFramerate;
    e.Bitrate = e.RequestedBitrate;
    // An algorithm that is not configured is kept when no default is set either.
    if (!m_configuration.HasVideoCompressionAlgorithm(e.CompressionAlgorithm) &&
        m_configuration.DefaultVideoCompressionAlgorithm != 0) {
        e.CompressionAlgorithm = m_configuration.DefaultVideoCompressionAlgorithm;
    }
}

// Marks the encoder and makes sure one task is pending. Further changes before the task runs only
// add marks, so many quick changes need a single task.
void CCaptureDeviceBehaviorBase::ScheduleSendVideoEncoderParamsUpdate(int32_t channel, int32_t encoder) {
    if (channel < 0 || channel >= static_cast<int32_t>(m_encoderUpdatePending.size()) || encoder < 0 || encoder > 1)
        return;
    m_encoderUpdatePending[channel][encoder] = 1;
    // The mark is set before this exchange. If the flag was already set, the pending task has not
    // begun its scan yet and will find the mark.
    if (m_bEncoderUpdateScheduled.exchange(true)) return;
    IScheduler* scheduler = m_pManager ? m_pManager->GetTaskScheduler() : nullptr;
    // Without a task scheduler the marks wait; the flag goes back so that a later change tries again.
    if (scheduler == nullptr || !scheduler->Schedule(0, "update video encoder params", nullptr, &UpdateEncoderParamsTask,
                                                     nullptr, reinterpret_cast<uintptr_t>(this), 0)) {
        m_bEncoderUpdateScheduled.store(false);
    }
}

void CCaptureDeviceBehaviorBase::UpdateEncoderParamsTask(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    DeviceOf(context1)->SendEncoderParamsUpdates();
}

void CCaptureDeviceBehaviorBase::SendEncoderParamsUpdates() {
    // The flag is cleared before the scan: a change marked while the loop runs can then schedule a
    // new task, even if the loop has already passed its slot.
    m_bEncoderUpdateScheduled.store(false);
    for (size_t channel = 0; channel < m_encoderUpdatePending.size(); ++channel) {
        for (int32_t encoder = 0; encoder < 2; ++encoder) {
            if (m_encoderUpdatePending[channel][encoder] == 0) continue;
            // Cleared before sending, so that a change made during the send marks the encoder
            // again.
            m_encoderUpdatePending[channel][encoder] = 0;
            SendVideoEncoderParamsUpdate(static_cast<int32_t>(channel), encoder);
        }
    }
}

// Reads the encoder values at the time of sending, so a packet carries the latest state even after
// several changes.
bool CCaptureDeviceBehaviorBase::SendVideoEncoderParamsUpdate(int32_t channel, int32_t encoder) {
    if (!m_pManager || channel < 0 || channel >= static_cast<int32_t>(m_status.VideoChannels.size()) ||
        encoder < 0 || encoder > 1)
        return false;
    SBinaryPacketFields* packet = m_pManager->AllocateBinaryPacket(bptDeviceChannelValues);
    if (packet == nullptr) return false;
    const SEncoderParameters& e = m_status.VideoChannels[channel].Encoders[encoder];
    packet->m_bptPacketType = bptDeviceChannelValues;
    packet->DeviceID = static_cast<uint32_t>(m_iDeviceId);
    packet->Channel = static_cast<uint32_t>(channel);
    packet->ValueA = static_cast<uint32_t>(encoder);
    packet->ValueB = static_cast<uint32_t>(e.Bitrate);
    packet->ValueC = static_cast<uint32_t>(e.FrameRate);
    packet->Flags = 0;
    packet->m_ebpsPacketStatus.store(ebpsSendOnce, std::memory_order_release);
    // A packet that cannot be built goes back to the pool here. A built one is handed to
    // DistributeLocalDevicePacket and not used here afterwards.
    if (!packet->CreatePacketFromInfo()) {
        packet->ReturnToPool();
        return false;
    }
    return m_pManager->DistributeLocalDevicePacket(packet);
}

// Gives 2 when a sensor is above its maximum, 1 when one is within 10 below it, else 0. The
// current and the previous reading must both qualify, so a single spike does not count. With a
// maximum of 80, readings 82 and 81 give 2, while 82 after 78 gives 1. The hottest sensor decides,
// and sensors without a configured maximum are skipped.
int32_t CCaptureDeviceBehaviorBase::GetTemperatureState() const {
    int32_t state = 0;
    for (const STemperatureReading& reading : m_statusExtension.Temperatures) {
        int32_t maximum = 0;
        if (!m_rules.GetMaximumTemperature(reading.Name, maximum)) continue;
        if (reading.Value > maximum && reading.PreviousValue > maximum) {
            state = 2;
        } else if (state != 2 && reading.Value > maximum - 10 && reading.PreviousValue > maximum - 10) {
            state = 1;
        }
    }
    return state;
}

// Rebuilds the receiver list only when the number of configured streams differs; with an equal
// number the existing receivers stay. After a rebuild the slots are empty until
// SetMediaStreamReceiver fills them, so code that walks the list has to expect null entries.
void CCaptureDeviceBehaviorBase::PrepareMediaInputStreams() {
    if (m_rules.MediaInputStreams.size() == m_mediaStreamReceivers.size()) return;
    for (auto& receiver : m_mediaStreamReceivers) {
        if (receiver) receiver->Terminate();
    }
    m_mediaStreamReceivers.clear();
    m_mediaStreamReceivers.resize(m_rules.MediaInputStreams.size());
}

// Channels and input streams are matched by index. A channel without a stream, with a disabled
// stream or with action 0 is disabled. The receivers must be in place beforehand, because for
// kActionFromReceiver the receiver tells whether the rates may vary.
void CCaptureDeviceBehaviorBase::EnableMediaInputStreamChannels() {
    bool anyVariable = false;
    for (size_t i = 0; i < m_status.VideoChannels.size(); ++i) {
        SVideoChannelStatus& channel = m_status.VideoChannels[i];
        const SMediaInputStream* stream = i < m_rules.MediaInputStreams.size() ? &m_rules.MediaInputStreams[i] : nullptr;
        const int32_t action = stream != nullptr ? stream->VideoProcessingAction : 0;
        channel.Enable = stream != nullptr && stream->Enable && action != 0;
        if (action == kActionVariableA || action == kActionVariableB) {
            channel.Variable = true;
            anyVariable = true;
        } else if (action == kActionFromReceiver) {
            const CMediaStreamReceiver* receiver = GetMediaStreamReceiver(static_cast<int32_t>(i));
            channel.Variable = receiver != nullptr && receiver->GetParametersMayVary();
        } else {
            channel.Variable = false;
        }
    }
    for (size_t i = 0; i < m_status.AudioChannels.size(); ++i) {
        SAudioChannelStatus& channel = m_status.AudioChannels[i];
        const SMediaInputStream* stream = i < m_rules.MediaInputStreams.size() ? &m_rules.MediaInputStreams[i] : nullptr;
        const int32_t action = stream != nullptr ? stream->AudioProcessingAction : 0;
        channel.Enable = stream != nullptr && stream->Enable && action != 0;
        channel.Variable = action == kActionVariableA || action == kActionVariableB;
    }
    // Only video actions 2 and 3 count here; a receiver that may vary its parameters does not keep
    // a second encoder.
    if (!anyVariable) m_configuration.NumEncodersPerChannel = 1;
}

void CCaptureDeviceBehaviorBase::EnableNativeMediaStreamChannels() {
    // Variable is what the reduce and restore loops test, so this opens the channels to rate
    // adaptation; Enable is left as it is.
    for (SVideoChannelStatus& channel : m_status.VideoChannels) channel.Variable = true;
    for (SAudioChannelStatus& channel : m_status.AudioChannels) channel.Variable = true;
}

// Returns the longest preset list among the receivers, not the sum, and 0 when there are no
// receivers.
int32_t CCaptureDeviceBehaviorBase::GetMaxNumberOfPtzPresets() const {
    size_t most = 0;
    for (const auto& receiver : m_mediaStreamReceivers) {
        if (receiver) most = std::max(most, receiver->GetPresetNames().size());
    }
    return static_cast<int32_t>(most);
}

// Null means either a channel out of range or an empty slot. The pointer is borrowed: it becomes
// invalid when the slot is replaced or the list is rebuilt.
CMediaStreamReceiver* CCaptureDeviceBehaviorBase::GetMediaStreamReceiver(int32_t channel) const {
    if (channel < 0 || channel >= static_cast<int32_t>(m_mediaStreamReceivers.size())) return nullptr;
    return m_mediaStreamReceivers[channel].get();
}

// Takes ownership of the receiver and extends the list with empty slots if needed. The previous
// receiver is terminated before the assignment destroys it, and passing null just empties the
// slot.
void CCaptureDeviceBehaviorBase::SetMediaStreamReceiver(int32_t channel, std::unique_ptr<CMediaStreamReceiver> receiver) {
    if (channel < 0) return;
    if (channel >= static_cast<int32_t>(m_mediaStreamReceivers.size())) m_mediaStreamReceivers.resize(channel + 1);
    if (m_mediaStreamReceivers[channel]) m_mediaStreamReceivers[channel]->Terminate();
    m_mediaStreamReceivers[channel] = std::move(receiver);
}

// On false the action is left untouched, so callers must test the result before they use it.
bool CCaptureDeviceBehaviorBase::InputStreamAction(int32_t channel, bool video, int32_t& action) const {
    if (channel < 0 || channel >= static_cast<int32_t>(m_rules.MediaInputStreams.size())) return false;
    const SMediaInputStream& stream = m_rules.MediaInputStreams[channel];
    action = video ? stream.VideoProcessingAction : stream.AudioProcessingAction;
    return true;
}
