/*
 * Sizes and fills the device's state from m_configuration, then restarts its tasks. PrepareDevice
 * is the entry point and can run repeatedly: a full run resets live values, while a refresh keeps
 * most of what existing records hold. It calls PrepareAudioChannels for both audio directions,
 * then PreparePtzProtocols and PrepareRules. The order matters, because the media stream mode is
 * chosen from rules that PrepareRules has just brought up to date, and tasks are scheduled only
 * after the lists have their new sizes.
 */
#include <algorithm>
#include <string>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

// Preparation: brings the status, rules and extension in line with the configuration and puts the
// device tasks on the schedulers.

namespace {

constexpr char16_t kSoftwareVersion[] = u"6.6.0.0";
constexpr int32_t kDeviceEventInputPortWakeup = 37;
constexpr int32_t kVideoRotationNo = 0;
// Preset counts of the protocol engines.
constexpr int32_t kPelcoPresetCount = 20;
constexpr int32_t kViscaPresetCount = 6;

bool Contains(const std::vector<int32_t>& list, int32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::u16string Decimal(int32_t value) {
    return UTF8ToWide(std::to_string(value));
}

}  // namespace

// With full false, registered web services, existing port values and streaming flags survive,
// except that the power and reset ports return to their defaults. Identity, list sizes, PTZ
// engines and tasks are redone in both cases.
void CCaptureDeviceBehaviorBase::PrepareDevice(bool full) {
    // 1. The identity.
    m_iDeviceId = m_configuration.DeviceID;
    m_status.DeviceID = m_iDeviceId;
    m_rules.DeviceID = m_iDeviceId;
    m_statusExtension.DeviceID = m_iDeviceId;
    // 2. The concrete device registers its web services again after a full preparation.
    if (full) {
        // Both lists are emptied under one lock, so other code holding m_lock can't see one
        // cleared and the other still filled.
        CMutualExclusionLock lock(m_lock);
        m_configuration.WebInterfaces.clear();
        m_webServices.clear();
    }
    // 3.
    m_configuration.SoftwareVersion = kSoftwareVersion;
    // 4. What the manager keeps for the device.
    if (m_pManager) {
        m_pManager->SetMaxPlaybackDataSize(m_status.MaxPacketSize);
        // The flag keeps repeated preparations from inserting the same probe twice.
        if (!m_bProbeRegistered) {
            m_pManager->InsertActiveConnectionsProbe(this);
            m_bProbeRegistered = true;
        }
        const STimeRules& time = m_rules.TimeRules;
        m_pManager->SetTimeServer(time.NTPEnable,
                                  time.NTPEnable ? WideToUTF8(time.ServerAddress) : std::string());
    }
    // 5. The SMS file publisher, once; the UDP agents got the logger with SetLogger.
    if (!m_pSMSFilePublisher) {
        m_pSMSFilePublisher = std::make_unique<CSMSFilePublisher>();
        m_pSMSFilePublisher->SetOwner(this);
        m_pSMSFilePublisher->SetLogger(m_pLogger.Get());
    }
    // 6. Live values.
    if (full) {
        // Emptying the list makes the resize in step 9 build every channel record anew. A refresh
        // skips this and keeps the records it has.
        m_status.VideoChannels.clear();
        m_status.GPSActive = false;
        m_status.PhoneTextActive = false;
        m_status.CanSleep = false;
        m_status.ConnectionTechnology.clear();
        m_status.ProviderName.clear();
        m_statusExtension.SetBatteryPartialPower(-1.0);
        m_statusExtension.SetBatteryChargingState(0);
        m_rules.DistanceTriggerActive = false;
    }
    // 7, 8.
    if (m_pManager) {
        m_statusExtension.StorageFunctionalState = m_pManager->GetStorageFunctionalState();
        m_statusExtension.StorageSize = m_pManager->GetStorageSize();
    }
    m_status.CanSleep = true;

    // 9. The status lists follow the configuration.
    const size_t inputCount = m_configuration.InputPorts.size();
    const size_t oldInputs = m_status.InputPorts.size();
    // The input list only grows here, whereas the output list below is set to the exact configured
    // size.
    if (oldInputs < inputCount) m_status.InputPorts.resize(inputCount);
    for (size_t i = 0; i < inputCount; ++i) {
        // A refresh gives defaults only to added ports. With 2 existing and 4 configured, ports 0
        // and 1 keep their values and ports 2 and 3 take the default; a full run resets all four.
        if (full || i >= oldInputs) m_status.InputPorts[i].Value = m_configuration.InputPorts[i].DefaultValue;
    }
    const size_t outputCount = m_configuration.OutputPorts.size();
    const size_t oldOutputs = m_status.OutputPorts.size();
    m_status.OutputPorts.resize(outputCount);
    for (size_t i = 0; i < outputCount; ++i) {
        const int32_t index = static_cast<int32_t>(i);
        const bool special = index == m_configuration.PowerIndex || index == m_configuration.ResetIndex;
        // This changes the recorded value only; no device call is made and no event is posted.
        if (full || i >= oldOutputs || special)
            m_status.OutputPorts[i].Value = m_configuration.OutputPorts[i].DefaultValue;
    }

    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage(u"Prepare video channels. #channels=" + Decimal(m_configuration.VideoChannelsQuantity))
            .Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // A negative quantity counts as zero; cast directly to size_t it would become a huge size.
    const int32_t videoCount = std::max<int32_t>(0, m_configuration.VideoChannelsQuantity);
    for (SVideoChannelStatus& channel : m_status.VideoChannels) {
        if (full) {
            channel.Streaming = false;
            channel.MotionDetected = false;
        }
        if (m_configuration.NumEncodersPerChannel < 2) channel.UseSingleEncoder = true;
    }
    m_status.VideoChannels.resize(static_cast<size_t>(videoCount));
    // The resize may have appended records that the loop above never saw, so the single-encoder
    // flag is applied again.
    for (SVideoChannelStatus& channel : m_status.VideoChannels) {
        if (m_configuration.NumEncodersPerChannel < 2) channel.UseSingleEncoder = true;
    }
    for (int32_t channel = 0; channel < videoCount; ++channel) {
        // At most two encoders per channel are handled, matching the pair kept per channel in
        // m_encoderUpdatePending. A configured 3 still visits only encoders 0 and 1.
        for (int32_t encoder = 0; encoder < m_configuration.NumEncodersPerChannel && encoder < 2; ++encoder)
            FixVideoEncoderParameters(channel, encoder);
    }
    // Unlike resize, assign also overwrites existing entries, so no mark from an earlier run
    // survives.
    m_encoderUpdatePending.assign(static_cast<size_t>(videoCount), {0, 0});
    PrepareAudioChannels(m_status.AudioChannels, m_configuration.AudioChannelsQuantity,
                         m_configuration.AudioSubChannels, full);
    PrepareAudioChannels(m_status.AudioOutChannels, m_configuration.AudioOutChannelsQuantity,
                         m_configuration.AudioOutSubChannels, full);
    PreparePtzProtocols();
    PrepareRules();
    const size_t serialCount = static_cast<size_t>(std::max<int32_t>(0, m_configuration.SerialPortsQuantity));
    m_status.SerialPorts.resize(serialCount);

    // 10. Media-input-stream mode; how channels take their media is the concrete device's.
    m_bMediaInputStreamMode = m_bMediaInputStreamOption && m_rules.CountEnabledInputStreams() != 0;
    // The mode needs both the option and at least one enabled input stream, counted after
    // PrepareRules. One of the two branches runs on every preparation, so a refresh can switch the
    // mode.
    if (m_bMediaInputStreamMode) {
        EnableMediaInputStreamChannels();
    } else {
        EnableNativeMediaStreamChannels();
    }

    // 11. The task set never doubles: all of it goes, then comes back.
    const int32_t removed = UnscheduleTasks();
    const int32_t scheduled = ScheduleTasks();
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Device Prepare Task Scheduler");
        message.AddParameter(u"Tasks-Removed", removed);
        message.AddParameter(u"Tasks-Scheduled", scheduled);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }

    // 12.
    if (m_status.PortWakeup) {
        // Posted last, when channels, rules and tasks are in place. The phone text also needs the
        // SendOnContactAlarm rule.
        PostDeviceEvent(kDeviceEventInputPortWakeup, -1, 0);
        if (m_rules.SendOnContactAlarm) SendPhoneTextWarning(u"Device Wakeup Alarm!");
    }
}

// Works in two passes: existing records are repaired first, then the list is resized and added
// records are filled from the defaults. Audio lists are not emptied on a full run, so requested
// settings that are still valid survive it.
void CCaptureDeviceBehaviorBase::PrepareAudioChannels(std::vector<SAudioChannelStatus>& channels,
                                                      int32_t quantity, int32_t subChannels, bool full) {
    const CCaptureDeviceConfiguration& c = m_configuration;
    for (SAudioChannelStatus& record : channels) {
        // A default replaces a missing value only if it is itself at least 1. A requested bitrate
        // of 0 with a default of 64000 becomes 64000; with a default of 0 it stays 0.
        if (c.DefaultAudioBitrate >= 1 && record.RequestedBitrate <= 0)
            record.RequestedBitrate = c.DefaultAudioBitrate;
        record.Bitrate = record.RequestedBitrate;
        // A rate outside the configured list falls back to the default. With rates 8000 and 16000
        // and a default of 8000, a requested 44100 becomes 8000. The actual and encoded rates then
        // follow the requested one.
        if (!Contains(c.AudioSampleRates, record.RequestedSampleRate) && c.DefaultAudioSampleRate >= 1)
            record.RequestedSampleRate = c.DefaultAudioSampleRate;
        record.SampleRate = record.RequestedSampleRate;
        record.EncodedSampleRate = record.RequestedSampleRate;
        if (record.NumberOfChannels <= 0 && c.DefaultNumberOfAudioChannels >= 1)
            record.NumberOfChannels = c.DefaultNumberOfAudioChannels;
        if (!c.HasAudioCompressionAlgorithm(record.CompressionAlgorithm))
            record.CompressionAlgorithm = c.DefaultAudioCompressionAlgorithm;
        if (record.ChannelSampleSize <= 0 && c.DefaultAudioChannelSampleSize >= 1)
            record.ChannelSampleSize = c.DefaultAudioChannelSampleSize;
        if (full) record.Streaming = false;
    }
    const size_t count = static_cast<size_t>(std::max<int32_t>(0, quantity));
    if (channels.size() == count) return;
    const size_t old = channels.size();
    channels.resize(count);
    // Only added records are filled. Going from 2 to 4 channels fills 2 and 3; going from 4 to 2
    // leaves the loop with nothing to do.
    for (size_t i = old; i < count; ++i) {
        SAudioChannelStatus& record = channels[i];
        record.Enable = true;
        record.Streaming = false;
        record.SampleRate = record.RequestedSampleRate = record.EncodedSampleRate = c.DefaultAudioSampleRate;
        // The default is capped by the sub-channels available: a default of 2 with 1 sub-channel
        // gives 1.
        record.NumberOfChannels = std::min(c.DefaultNumberOfAudioChannels, subChannels);
        record.Bitrate = record.RequestedBitrate = c.DefaultAudioBitrate;
        record.ChannelSampleSize = c.DefaultAudioChannelSampleSize;
        record.FilterNoise = false;
        record.EnableParallelInOut = true;
        record.CompressionAlgorithm = c.DefaultAudioCompressionAlgorithm;
    }
}

void CCaptureDeviceBehaviorBase::PrepareRules() {
    const size_t count = static_cast<size_t>(std::max<int32_t>(0, m_configuration.VideoChannelsQuantity));
    m_rules.VMDChannels.resize(count);
    // SetVideoFrameRotation checks its index against this list, so its size decides which channels
    // can be rotated.
    m_rules.VideoChannelRules.resize(count);
    // When the configuration has rotation off, stored rotations are reset on every run, including
    // a refresh.
    if (m_configuration.VideoRotation == kVideoRotationNo) m_rules.ResetVideoRotations();
    PrepareMediaInputStreams();
}

void CCaptureDeviceBehaviorBase::PreparePtzProtocols() {
    // A negative index becomes 0, the first entry of the list below.
    if (m_configuration.PtzProtocolIndex < 0) m_configuration.PtzProtocolIndex = 0;
    m_configuration.PtzProtocols = {u"Pelco", u"Visca", u"Automatic"};
    // The old engines go before the new ones are made, so there is never more than one pair.
    m_pPelco.reset();
    m_pVisca.reset();
    // Without a factory both engine pointers stay null, though the preset limit and the status
    // records are still set. With one, both engines are made whichever protocol is selected, and
    // the scheduler passed to them may be null.
    if (m_pCameraEngineFactory != nullptr) {
        IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr;
        m_pPelco = m_pCameraEngineFactory->CreateEngine(kPtzProtocolPelco, this, scheduler);
        m_pVisca = m_pCameraEngineFactory->CreateEngine(kPtzProtocolVisca, this, scheduler);
    }
    switch (m_configuration.PtzProtocolIndex) {
        case kPtzProtocolPelco:
            m_configuration.MaxNumberOfPtzStoredLocations = kPelcoPresetCount;
            break;
        case kPtzProtocolVisca:
            m_configuration.MaxNumberOfPtzStoredLocations = kViscaPresetCount;
            break;
        default:
            // The automatic choice takes the receivers' largest preset list.
            m_configuration.MaxNumberOfPtzStoredLocations = GetMaxNumberOfPtzPresets();
            break;
    }
    // One status engine record per configured PTZ camera.
    m_status.PtzEngines.resize(m_configuration.PtzEngines.size());
    for (size_t i = 0; i < m_configuration.PtzEngines.size(); ++i) {
        // The name uses the configured video channel, not the position in the list: a first engine
        // on channel 2 is called "PTZ for channel 2".
        m_status.PtzEngines[i].Name =
            u"PTZ for channel " + Decimal(m_configuration.PtzEngines[i].VideoChannel);
    }
}
