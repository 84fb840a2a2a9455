// The channel commands of video, audio, audio-out and serial-port channels: each checks the index
// against the status, changes the channel's record, asks the concrete device (or, for channels fed by a
// media input stream, the channel's receiver) to act, and reports the change as an event and a status
// update. Runs on the thread of HandleCommand.
#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceCommand.h"

namespace {

// Device events of the channels.
constexpr int32_t kEventAudioBitrateChange = 2;
constexpr int32_t kEventAudioChannelEnabled = 3;
constexpr int32_t kEventAudioChannelNameChange = 4;
constexpr int32_t kEventAudioChannelOpen = 5;
constexpr int32_t kEventAudioChannelRestart = 6;
constexpr int32_t kEventAudioSampleRateChange = 7;
constexpr int32_t kEventAudioNumberOfChannelsChange = 9;
constexpr int32_t kEventAudioDefaultChannelChange = 11;
constexpr int32_t kEventAudioOutBitrateChange = 12;
constexpr int32_t kEventAudioOutChannelEnabled = 13;
constexpr int32_t kEventAudioOutChannelNameChange = 14;
constexpr int32_t kEventAudioOutChannelOpen = 15;
constexpr int32_t kEventAudioOutChannelRestart = 16;
constexpr int32_t kEventAudioOutSampleRateChange = 17;
constexpr int32_t kEventAudioOutNumberOfChannelsChange = 18;
constexpr int32_t kEventAudioOutDefaultChannelChange = 19;
constexpr int32_t kEventSerialPortEnable = 52;
constexpr int32_t kEventSerialPortOpen = 53;
constexpr int32_t kEventSerialPortNameChange = 54;
constexpr int32_t kEventSerialPortBaudRateChange = 55;
constexpr int32_t kEventVideoChannelEnabled = 66;
constexpr int32_t kEventVideoChannelNameChange = 67;
constexpr int32_t kEventVideoChannelOpen = 68;
constexpr int32_t kEventVideoChannelRestart = 69;
constexpr int32_t kEventVideoBitrateChange = 70;
constexpr int32_t kEventVideoFramerateChange = 71;
constexpr int32_t kEventVisualMotionDetectionEnabled = 76;
constexpr int32_t kEventVideoDefaultChannelChange = 77;
constexpr int32_t kEventVMDSpacialThresholdChange = 78;
constexpr int32_t kEventVMDLightThresholdChange = 79;

// Change bits.
constexpr int32_t kBitBitrate = 0x1;
// Each constant is a separate bit, so one command can report several changes in a single mask: a
// new bitrate (0x1) and a new frame rate (0x2) give 0x3.
constexpr int32_t kBitFrameRate = 0x2;
constexpr int32_t kBitImageSize = 0x4;
constexpr int32_t kBitSampleRate = 0x8;
constexpr int32_t kBitText = 0x10;
constexpr int32_t kBitInterlace = 0x20;
constexpr int32_t kBitDetectMotion = 0x40;
constexpr int32_t kBitChannels = 0x200;
constexpr int32_t kBitEnable = 0x400;
constexpr int32_t kBitSyncFrames = 0x800;
constexpr int32_t kBitSingleEncoder = 0x1000;
constexpr int32_t kBitCodec = 0x8000;

constexpr int32_t kNotFromReceiver = 3;          // input-stream action that keeps the receiver out
// The lowest video bitrate that Set Channel Attributes takes over; the separate bitrate command
// accepts values from 1 up.
constexpr int32_t kMinimalAttributeBitrate = 1000;

// Callers test this before they index Encoders with the number from the command, which keeps the
// index to the first two entries.
bool ValidEncoder(int32_t encoder) {
    return encoder == 0 || encoder == 1;
}

// Set Bit Rate, Set Sample Rate and Set Number of Channels of an audio or audio-out channel: checks the
// value (a variable channel; a bitrate within the configuration's audio bounds, a positive rate or count),
// stores it in the record and gives its change bit and value. False (record untouched) when refused.
bool TakeAudioSetting(SAudioChannelStatus& channel, const SCaptureDeviceCommand& command,
                      const CCaptureDeviceConfiguration& configuration, uint32_t* pBit, int32_t* pValue) {
    if (!channel.Variable) return false;
    switch (command.Type) {
        case kCommandSetBitRate:
            if (command.Bitrate < configuration.MinAudioBitrate || command.Bitrate > configuration.MaxAudioBitrate)
                return false;
            // The chained assignment sets the current value, the requested value and the output in
            // one go, so the caller can post the value without knowing which field was written.
            channel.Bitrate = channel.RequestedBitrate = *pValue = command.Bitrate;
            *pBit = kBitBitrate;
            return true;
        case kCommandSetSampleRate:
            if (command.SampleRate <= 0) return false;
            channel.SampleRate = channel.RequestedSampleRate = *pValue = command.SampleRate;
            *pBit = kBitSampleRate;
            return true;
        case kCommandSetNumberOfChannels:
            if (command.NumberOfChannels <= 0) return false;
            channel.NumberOfChannels = *pValue = command.NumberOfChannels;
            *pBit = kBitChannels;
            return true;
        default:
            return false;
    }
}

// Copies the attributes of an audio "Set Channel Attributes" command into the channel record and
// returns the change bits of the values that differ (bitrate, sample rate, number of channels).
uint32_t TakeAudioAttributes(SAudioChannelStatus& channel, const SCaptureDeviceCommand& command) {
    // Zero or a negative number leaves an attribute as it is, and an equal value sets no bit. For
    // a channel at 64000 bits and 44100 samples, a command with bitrate 32000, sample rate 44100
    // and 0 channels changes the bitrate only and gives 0x1.
    uint32_t bits = 0;
    if (command.Bitrate > 0 && command.Bitrate != channel.Bitrate) {
        channel.Bitrate = channel.RequestedBitrate = command.Bitrate;
        bits |= kBitBitrate;
    }
    if (command.SampleRate > 0 && command.SampleRate != channel.SampleRate) {
        channel.SampleRate = channel.RequestedSampleRate = command.SampleRate;
        bits |= kBitSampleRate;
    }
    if (command.NumberOfChannels > 0 && command.NumberOfChannels != channel.NumberOfChannels) {
        channel.NumberOfChannels = command.NumberOfChannels;
        bits |= kBitChannels;
    }
    // The two switches and the codec have no bit here, so a change in them alone returns 0. The
    // callers pass that 0 on to the concrete device as well, which can then read the record.
    channel.FilterNoise = command.FilterNoise;
    channel.EnableParallelInOut = command.EnableParallelInOut;
    if (command.Codec != 0) channel.CompressionAlgorithm = command.Codec;
    return bits;
}

}  // namespace

// Does nothing unless the device is in media input mode. InputStreamAction can keep the receiver
// out, but its action counts only when the call returned true; a false result lets the start go
// ahead. The initial 0 differs from kNotFromReceiver, so it blocks nothing by itself.
void CCaptureDeviceBehaviorBase::StartReceiver(int32_t channel, uint32_t reason) {
    int32_t action = 0;
    if (!m_bMediaInputStreamMode || (InputStreamAction(channel, reason == kReceiverReasonVideo, action) &&
                                     action == kNotFromReceiver))
        return;
    // The receiver is looked up by channel number alone, for video and audio alike, so the reason
    // has to tell it which of the two wants it. A channel without a receiver is passed over here,
    // while StopReceiver logs it.
    if (CMediaStreamReceiver* receiver = GetMediaStreamReceiver(channel)) receiver->Start(reason);
}

// The conditions have to stay the same as in StartReceiver; if they drifted apart, a receiver
// could be started for a reason that is then not stopped.
void CCaptureDeviceBehaviorBase::StopReceiver(int32_t channel, uint32_t reason) {
    int32_t action = 0;
    if (!m_bMediaInputStreamMode || (InputStreamAction(channel, reason == kReceiverReasonVideo, action) &&
                                     action == kNotFromReceiver))
        return;
    if (CMediaStreamReceiver* receiver = GetMediaStreamReceiver(channel)) {
        receiver->Stop(reason);
    } else {
        LogText(kLogLevelNormal, (u"No media stream receiver listed for channel " + IntToWString(channel)).c_str());
    }
}

// Commands that do not name one listed channel are handled first: a multiple start takes its
// channels from Indices, and the default channel may be -1. The index check that follows covers
// each case of the switch, so the cases use the record without testing again. Most settings also
// need a Variable channel. They are written into the record before the concrete device is called,
// because that call gets only the index, the encoder and the change bits.
void CCaptureDeviceBehaviorBase::HandleVideoChannelCommand(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("CDBB::CVSP");
    int32_t iChannelIndex = command.Index;
    TRACE_VARIABLE("iChannelIndex", &iChannelIndex, tvtInt32);
    const int32_t index = command.Index;
    if (command.Type == kCommandStartStreamingMultipleChannels) {
        // A result of 0 ends the command without a status update. Otherwise a receiver start is
        // tried for each index in the list, and StartReceiver sorts out the channels that have
        // none.
        if (StartVideoChannels(command.Indices) == 0) return;
        RequestStatusUpdate(kStatusChangeStatus);
        RestartStopwatch();
        for (int32_t channel : command.Indices) StartReceiver(channel, kReceiverReasonVideo);
        return;
    }
    const int32_t count = static_cast<int32_t>(m_status.VideoChannels.size());
    if (command.Type == kCommandSetDefaultChannelIndex) {
        // -1 is allowed besides the listed channels: with four channels the range is -1 to 3.
        // Other values are dropped without a log line.
        if (index >= -1 && index < count) {
            m_status.VideoDefaultChannel = index;
            PostDeviceEvent(kEventVideoDefaultChannelChange, index, 0);
            RequestStatusUpdate(kStatusChangeConfiguration);
        }
        return;
    }
    if (index < 0 || index >= count) {
        LogText(kLogLevelNormal, (u"Invalid channel index for video command: " + IntToWString(index)).c_str());
        return;
    }
    // A reference into the status, so the cases below change the live record. It holds only while
    // VideoChannels is not resized.
    SVideoChannelStatus& channel = m_status.VideoChannels[index];
    const int32_t encoder = command.MediaStreamDestination;
    switch (command.Type) {
        case kCommandStartStreaming:
            if (!channel.Enable) return;
            // The open event goes out before the start is tried, so a failed start has to take it
            // back with a second event of value 0. The receiver and the stopwatch come after that
            // test and are left alone on failure.
            PostDeviceEvent(kEventVideoChannelOpen, index, 1);
            if (!StartVideoChannel(index)) {
                PostDeviceEvent(kEventVideoChannelOpen, index, 0);
                return;
            }
            StartReceiver(index, kReceiverReasonVideo);
            RestartStopwatch();
            return;
        case kCommandStopStreaming:
            // Stopping does not look at Enable, so a channel that was disabled while streaming can
            // still be stopped. The steps reverse the start: the receiver goes first, then the
            // channel.
            PostDeviceEvent(kEventVideoChannelOpen, index, 0);
            StopReceiver(index, kReceiverReasonVideo);
            StopVideoChannel(index);
            RestartStopwatch();
            return;
        case kCommandRestartChannel:
            if (!channel.Enable) return;
            PostDeviceEvent(kEventVideoChannelRestart, index, 0);
            RestartVideoChannel(index);
            return;
        case kCommandRefreshEncoder:
            if (channel.Enable) RefreshVideoEncoder(index, encoder);
            return;
        case kCommandSetBitRate:
        case kCommandSetFrameRate: {
            // Bitrate and frame rate share one path; the command type picks the value, the upper
            // limit, the change bit and the event. With a frame rate limit of 30, the values 1 to
            // 30 pass, while 0 and 31 end the command before the record is touched.
            const bool bitrate = command.Type == kCommandSetBitRate;
            const int32_t value = bitrate ? command.Bitrate : command.FrameRate;
            const int32_t limit = bitrate ? m_configuration.MaxVideoBitrate : m_configuration.MaxVideoFrameRate;
            if (!channel.Variable || value < 1 || value > limit || !ValidEncoder(encoder)) return;
            SEncoderParameters& e = channel.Encoders[encoder];
            if (bitrate) {
                e.Bitrate = e.RequestedBitrate = value;
            } else {
                e.FrameRate = e.RequestedFramerate = value;
            }
            // The event and the status update depend on the device's consent, so listeners hear of
            // no rate that it refused.
            if (!ChangeVideoChannelParameters(index, encoder, bitrate ? kBitBitrate : kBitFrameRate)) return;
            // The event has room for the channel and the value but not for the encoder number. A
            // change of encoder 0 is therefore posted as an event, and one of encoder 1 is
            // reported through the full status.
            if (encoder == 0) {
                PostDeviceEvent(bitrate ? kEventVideoBitrateChange : kEventVideoFramerateChange, index, value);
                RequestStatusUpdate(kStatusChangeConfiguration);
            } else {
                RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            }
            return;
        }
        case kCommandSetImageSize:
            // The encoder is tested before it is used as an index below, and both sizes must be
            // positive, since width and height are stored as a pair.
            if (!channel.Variable || !ValidEncoder(encoder) || command.Width < 1 || command.Height < 1) return;
            channel.Encoders[encoder].Width = command.Width;
            channel.Encoders[encoder].Height = command.Height;
            if (ChangeVideoChannelParameters(index, encoder, kBitImageSize))
                RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            return;
        case kCommandSetInterlace:
            if (!channel.Variable) return;
            // Deinterlace belongs to the channel and not to one of its encoders, so the device is
            // called with encoder 0.
            channel.Deinterlace = command.Deinterlace;
            if (ChangeVideoChannelParameters(index, 0, kBitInterlace))
                RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            return;
        case kCommandSetChannelName:
            // The name lives in the status only. The concrete device is not asked, so there is no
            // refusal to handle and the event follows directly.
            channel.Name = command.Name;
            PostDeviceTextEvent(kEventVideoChannelNameChange, index, command.Name);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandEnableChannel:
            if (!channel.Variable) return;
            channel.Enable = command.Enable;
            // Here the event comes after the device's answer, unlike the open event of a start, so
            // it needs no taking back.
            if (ChangeVideoChannelParameters(index, 0, kBitEnable)) {
                PostDeviceEventWithFlag(kEventVideoChannelEnabled, index, command.Enable);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            return;
        case kCommandSetChannelAttributes: {
            if (!channel.Variable || !ValidEncoder(encoder)) return;
            // Copied before the first change. A command can alter many fields at once, and putting
            // the whole record back avoids tracking which of them were written.
            const SVideoChannelStatus before = channel;
            SEncoderParameters& e = channel.Encoders[encoder];
            int32_t bits = 0;
            // Writes a field only when it differs and notes the bit then, so the mask lists real
            // changes. Going from 640 x 480 at 25 frames to 640 x 360 at 30 leaves the width alone
            // and gives 0x4 for the height and 0x2 for the frame rate, together 0x6.
            auto take = [&bits](auto& field, const auto& value, int32_t bit) {
                if (field != value) {
                    field = value;
                    bits |= bit;
                }
            };
            // A bitrate or frame rate out of range is skipped and the rest of the command still
            // applies, whereas in the single-value commands it ends the command.
            if (command.Bitrate >= kMinimalAttributeBitrate && command.Bitrate <= m_configuration.MaxVideoBitrate) {
                take(e.Bitrate, command.Bitrate, kBitBitrate);
                // Runs even when the bitrate itself did not change, so a requested value that had
                // drifted from the current one is brought back in line.
                e.RequestedBitrate = e.Bitrate;
            }
            if (command.FrameRate >= 1 && command.FrameRate <= m_configuration.MaxVideoFrameRate) {
                take(e.FrameRate, command.FrameRate, kBitFrameRate);
                e.RequestedFramerate = e.FrameRate;
            }
            // One dimension without the other changes neither. Both use the same bit, because the
            // device is told only that the image size changed.
            if (command.Width >= 1 && command.Height >= 1) {
                take(e.Width, command.Width, kBitImageSize);
                take(e.Height, command.Height, kBitImageSize);
            }
            // These switches have no value that means "keep", so the command sets each of them. A
            // sender that wants to leave one alone has to repeat its present state.
            take(channel.Deinterlace, command.Deinterlace, kBitInterlace);
            take(channel.Enable, command.Enable, kBitEnable);
            take(channel.DisplayFrameText, command.DisplayFrameText, kBitText);
            // Shares kBitText with DisplayFrameText, so the device has to read the record to learn
            // which of the two changed.
            take(channel.WriteLocation, command.WriteLocation, kBitText);
            take(channel.DetectMotion, command.DetectMotion, kBitDetectMotion);
            take(channel.SyncFrames, command.SyncFrames, kBitSyncFrames);
            take(channel.UseSingleEncoder, command.UseSingleEncoder, kBitSingleEncoder);
            // A codec of 0 means that the command names none, and the present one stays.
            if (command.Codec != 0) take(e.CompressionAlgorithm, command.Codec, kBitCodec);
            // One call carries all the bits, so the device accepts or refuses the command as a
            // whole. It is called even when nothing differed and the mask is 0.
            if (ChangeVideoChannelParameters(index, encoder, bits)) {
                RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            } else {
                LogText(kLogLevelNormal, (u"Video channel attributes set failed for channel " + IntToWString(index) +
                                          u" enc " + IntToWString(encoder))
                                             .c_str());
                // Brings back the requested values and the switches too, so the record reads as it
                // did before the command.
                m_status.VideoChannels[index] = before;
            }
            return;
        }
        case kCommandSetChannelControlValue:
            // The control number is an index into the channel's list: with three controls, 0 to 2
            // pass and 3 is dropped. The list is not extended by a command.
            if (command.Control < 0 || command.Control >= static_cast<int32_t>(channel.Controls.size())) return;
            channel.Controls[command.Control] = command.ValueText;
            // The value change is sent on only after the device took it, and the configuration
            // update follows.
            if (SetVideoChannelControlValue(index, command.Control, command.ValueText)) {
                SendChannelControlValueChange(command);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            return;
        case kCommandSetEncoderControlValue: {
            // Each encoder has its own list of controls, so the encoder number must be checked
            // before that list can even be reached for the check of the control number.
            if (!ValidEncoder(encoder)) return;
            std::vector<std::u16string>& controls = channel.Encoders[encoder].EncoderControls;
            if (command.Control < 0 || command.Control >= static_cast<int32_t>(controls.size())) return;
            controls[command.Control] = command.ValueText;
            if (SetEncoderControlValue(index, encoder, command.Control, command.ValueText)) {
                SendEncoderControlValueChange(command);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            return;
        }
        case kCommandEnableVMD:
            // A command that repeats the present setting ends here and reaches neither the device
            // nor the listeners.
            if (!channel.Variable || command.Enable == channel.DetectMotion) return;
            channel.DetectMotion = command.Enable;
            if (ChangeVideoChannelParameters(index, 0, kBitDetectMotion)) {
                PostDeviceEventWithFlag(kEventVisualMotionDetectionEnabled, index, command.Enable);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            return;
        case kCommandSetVMDSpacialThreshold:
        case kCommandSetVMDLightThreshold: {
            // The rules hold the thresholds and decide whether a value is acceptable. They must
            // have the new one before ApplyVMDSettings runs, because that call is given only the
            // channel index.
            const bool spacial = command.Type == kCommandSetVMDSpacialThreshold;
            const bool accepted = spacial ? m_rules.SetVMDSpacialThreshold(index, command.Enable, command.Value)
                                          : m_rules.SetVMDLightThreshold(index, command.Enable, command.Value);
            if (!accepted) return;
            ApplyVMDSettings(index);
            // A threshold that is switched off is reported as -1: value 40 with Enable false goes
            // out as -1, with Enable true as 40.
            PostDeviceEvent(spacial ? kEventVMDSpacialThresholdChange : kEventVMDLightThresholdChange, index,
                            command.Enable ? command.Value : -1);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        }
        default:
            return;
    }
}

// Built like the video handler, but audio commands carry no encoder number and changes go to the
// device as the index and a mask. The settings are checked and stored by the two helpers at the
// top, which the audio-out handler uses too.
void CCaptureDeviceBehaviorBase::HandleAudioChannelCommand(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("CDBB::CASP");
    int32_t iChannelIndex = command.Index;
    TRACE_VARIABLE("iChannelIndex", &iChannelIndex, tvtInt32);
    const int32_t index = command.Index;
    if (command.Type == kCommandStartStreamingMultipleChannels) {
        if (StartAudioChannels(command.Indices) != 0) RequestStatusUpdate(kStatusChangeStatus);
        return;
    }
    const int32_t count = static_cast<int32_t>(m_status.AudioChannels.size());
    if (command.Type == kCommandSetDefaultChannelIndex) {
        if (index >= -1 && index < count) {
            m_status.AudioDefaultChannel = index;
            PostDeviceEvent(kEventAudioDefaultChannelChange, index, 0);
            RequestStatusUpdate(kStatusChangeConfiguration);
        }
        return;
    }
    if (index < 0 || index >= count) return;
    SAudioChannelStatus& channel = m_status.AudioChannels[index];
    // Taken for each command that passes the index check, though only the settings cases put it
    // back, through `failed`.
    const SAudioChannelStatus before = channel;
    // Logs and restores in one place. It returns nothing, which is what lets the cases write
    // `return failed();` in a method without a result.
    auto failed = [&] {
        LogText(kLogLevelNormal, (u"Audio channel attributes set failed for channel " + IntToWString(index)).c_str());
        m_status.AudioChannels[index] = before;
    };
    switch (command.Type) {
        case kCommandStartStreaming:
            // As for video, the event is posted ahead of the attempt, and a failed start sends a
            // second one with value 0. The receiver is started only once the channel runs.
            PostDeviceEvent(kEventAudioChannelOpen, index, 1);
            if (!StartAudioChannel(index)) {
                PostDeviceEvent(kEventAudioChannelOpen, index, 0);
                return;
            }
            StartReceiver(index, kReceiverReasonAudio);
            RestartStopwatch();
            return;
        case kCommandStopStreaming:
            PostDeviceEvent(kEventAudioChannelOpen, index, 0);
            // The channel is stopped before its receiver here, while the video case stops the
            // receiver first.
            StopAudioChannel(index);
            StopReceiver(index, kReceiverReasonAudio);
            return;
        case kCommandRestartChannel:
            PostDeviceEvent(kEventAudioChannelRestart, index, 0);
            RestartAudioChannel(index);
            return;
        case kCommandSetChannelName:
            channel.Name = command.Name;
            PostDeviceTextEvent(kEventAudioChannelNameChange, index, command.Name);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandSetBitRate:
        case kCommandSetSampleRate:
        case kCommandSetNumberOfChannels: {
            uint32_t bit = 0;
            int32_t value = 0;
            // The two refusals need different handling. TakeAudioSetting leaves the record
            // untouched when it says no, so a plain return is enough; when the device says no, the
            // new value is already stored and has to be undone.
            if (!TakeAudioSetting(channel, command, m_configuration, &bit, &value)) return;
            if (!ApplyAudioChannelSettings(index, bit)) return failed();
            // Exactly one bit is set at this point, so it is enough to pick the event: 0x1 is the
            // bitrate, 0x8 the sample rate, and only 0x200, the number of channels, remains.
            PostDeviceEvent(bit == kBitBitrate      ? kEventAudioBitrateChange
                            : bit == kBitSampleRate ? kEventAudioSampleRateChange
                                                    : kEventAudioNumberOfChannelsChange,
                            index, value);
            RequestStatusUpdate(kStatusChangeConfiguration);
            // Of the three settings, only a new bitrate restarts the stopwatch.
            if (bit == kBitBitrate) RestartStopwatch();
            return;
        }
        case kCommandSetChannelAttributes: {
            // Several values may change at once, so the command is reported through a full status
            // update instead of one event for each value.
            const uint32_t bits = TakeAudioAttributes(channel, command);
            if (!ApplyAudioChannelSettings(index, bits)) return failed();
            RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            return;
        }
        case kCommandEnableChannel:
            channel.Enable = command.Enable;
            PostDeviceEventWithFlag(kEventAudioChannelEnabled, index, command.Enable);
            return;
        case kCommandSetChannelControlValue:
            if (command.Control < 0 || command.Control >= static_cast<int32_t>(channel.Controls.size())) return;
            channel.Controls[command.Control] = command.ValueText;
            if (SetAudioChannelControlValue(index, command.Control, command.ValueText)) {
                SendChannelControlValueChange(command);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            return;
        default:
            return;
    }
}

// Handles the channels in AudioOutChannels with the same helpers and the same store, apply and
// report order as the audio handler. Media stream receivers play no part, so starting and stopping
// only post the event and call the concrete device.
void CCaptureDeviceBehaviorBase::HandleAudioOutputChannelCommand(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("CDBB::CAOSP");
    int32_t iChannelIndex = command.Index;
    TRACE_VARIABLE("iChannelIndex", &iChannelIndex, tvtInt32);
    const int32_t index = command.Index;
    const int32_t count = static_cast<int32_t>(m_status.AudioOutChannels.size());
    if (command.Type == kCommandSetDefaultChannelIndex) {
        if (index >= -1 && index < count) {
            PostDeviceEvent(kEventAudioOutDefaultChannelChange, index, 0);
            RequestStatusUpdate(kStatusChangeConfiguration);
        }
        return;
    }
    if (index < 0 || index >= count) return;
    SAudioChannelStatus& channel = m_status.AudioOutChannels[index];
    const SAudioChannelStatus before = channel;
    // Puts the old record back without a log line, and returns nothing so that it can stand in a
    // `return`.
    auto restore = [&] { m_status.AudioOutChannels[index] = before; };
    switch (command.Type) {
        case kCommandStartStreaming:
            PostDeviceEvent(kEventAudioOutChannelOpen, index, 1);
            StartAudioOutChannel(index);
            return;
        case kCommandStopStreaming:
            PostDeviceEvent(kEventAudioOutChannelOpen, index, 0);
            StopAudioOutChannel(index);
            return;
        case kCommandRestartChannel:
            PostDeviceEvent(kEventAudioOutChannelRestart, index, 0);
            RestartAudioOutChannel(index);
            return;
        case kCommandSetChannelName:
            channel.Name = command.Name;
            PostDeviceTextEvent(kEventAudioOutChannelNameChange, index, command.Name);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandEnableChannel:
            channel.Enable = command.Enable;
            PostDeviceEventWithFlag(kEventAudioOutChannelEnabled, index, command.Enable);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandSetBitRate:
        case kCommandSetSampleRate:
        case kCommandSetNumberOfChannels: {
            uint32_t bit = 0;
            int32_t value = 0;
            // The shared helper applies the configuration's audio bitrate bounds to output
            // channels as well, and a channel that is not Variable is refused before anything is
            // stored.
            if (!TakeAudioSetting(channel, command, m_configuration, &bit, &value)) return;
            // The new value is already in the record when the device is asked, so its refusal has
            // to be undone before leaving.
            if (!ApplyAudioOutChannelSettings(index, bit)) return restore();
            PostDeviceEvent(bit == kBitBitrate      ? kEventAudioOutBitrateChange
                            : bit == kBitSampleRate ? kEventAudioOutSampleRateChange
                                                    : kEventAudioOutNumberOfChannelsChange,
                            index, value);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        }
        case kCommandSetChannelAttributes: {
            // The mask may be 0 when the command repeats the present values; the device is called
            // and the status updated all the same.
            const uint32_t bits = TakeAudioAttributes(channel, command);
            if (!ApplyAudioOutChannelSettings(index, bits)) return restore();
            RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
            return;
        }
        case kCommandSetChannelControlValue:
            if (command.Control < 0 || command.Control >= static_cast<int32_t>(channel.Controls.size())) return;
            channel.Controls[command.Control] = command.ValueText;
            if (SetAudioOutChannelControlValue(index, command.Control, command.ValueText))
                RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        default:
            return;
    }
}

// Serial ports follow the pattern of the other channels with fewer settings. The baud rate and the
// enable switch need a Variable port and the device's consent, while the name is changed in the
// status alone.
void CCaptureDeviceBehaviorBase::HandleSerialPortChannelCommand(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("CDBB::CSPSP");
    int32_t iChannelIndex = command.Index;
    TRACE_VARIABLE("iChannelIndex", &iChannelIndex, tvtInt32);
    const int32_t index = command.Index;
    if (index < 0 || index >= static_cast<int32_t>(m_status.SerialPorts.size())) return;
    SSerialPortStatus& port = m_status.SerialPorts[index];
    // The copy serves the two cases that ask the device to apply a setting; both put the whole
    // record back on a refusal.
    const SSerialPortStatus before = port;
    switch (command.Type) {
        case kCommandStartStreaming:
            // Only opening requires an enabled port. Closing has no such test, so a port disabled
            // while open can still be closed.
            if (!port.Enable) return;
            PostDeviceEvent(kEventSerialPortOpen, index, 1);
            OpenSerialPort(index);
            return;
        case kCommandStopStreaming:
            PostDeviceEvent(kEventSerialPortOpen, index, 0);
            CloseSerialPort(index);
            return;
        case kCommandSetChannelName:
            port.Name = command.Name;
            PostDeviceTextEvent(kEventSerialPortNameChange, index, command.Name);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandSetBaudRate:
            // The baud rate arrives in the command's Bitrate field: 9600 there becomes a BaudRate
            // of 9600. Zero and negative rates are dropped before the record changes.
            if (!port.Variable || command.Bitrate <= 0) return;
            port.BaudRate = command.Bitrate;
            // The device is given only the index and the change bit, so the new rate must be in
            // the record before this call. The event and the update below are reached only when it
            // was accepted.
            if (!ApplySerialPortSettings(index, kBitBitrate)) {
                m_status.SerialPorts[index] = before;
                return;
            }
            PostDeviceEvent(kEventSerialPortBaudRateChange, index, command.Bitrate);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        case kCommandEnableChannel:
            if (!port.Variable) return;
            port.Enable = command.Enable;
            // Enabling goes through the same apply call with its own bit, so the device can refuse
            // it. This step does not open or close the port by itself; that is left to the start
            // and stop commands.
            if (!ApplySerialPortSettings(index, kBitEnable)) {
                m_status.SerialPorts[index] = before;
                return;
            }
            PostDeviceEventWithFlag(kEventSerialPortEnable, index, command.Enable);
            RequestStatusUpdate(kStatusChangeConfiguration);
            return;
        default:
            return;
    }
}
