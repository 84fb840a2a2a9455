/*
 * Provides a device without hardware and a factory of camera engines without cameras. Calls of
 * interest are appended to public vectors or counted, and several answers come from result fields
 * that the test sets before it drives the device. What is not overridden here runs the base
 * class's own code, working on the protected records that the accessors expose. The factory
 * follows the lifetime of its engines through a shared counter.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/CaptureDeviceBehaviorBase.h"

// A concrete device for tests: every hardware slot answers false or does nothing, and records the
// calls a test looks at. Created with MakeSticky<CTestCaptureDevice>().
class CTestCaptureDevice : public CCaptureDeviceBehaviorBase {
  public:
    // The id is 4242 only once this has run; it overwrites an id set earlier through
    // Configuration().
    void InitIdentity() override { m_configuration.DeviceID = 4242; }
    void Init() override {}
    bool StartVideoChannel(int32_t) override { return false; }
    void StopVideoChannel(int32_t) override {}
    void RestartVideoChannel(int32_t) override {}
    bool StartAudioChannel(int32_t) override { return false; }
    void StopAudioChannel(int32_t) override {}
    void RestartAudioChannel(int32_t) override {}
    void StartAudioOutChannel(int32_t) override {}
    void StopAudioOutChannel(int32_t) override {}
    void RestartAudioOutChannel(int32_t) override {}
    void OpenSerialPort(int32_t) override {}
    void CloseSerialPort(int32_t) override {}
    int32_t StartVideoChannels(const std::vector<int32_t>&) override { return 0; }
    int32_t StartAudioChannels(const std::vector<int32_t>&) override { return 0; }
    void HandleVideoChannelEvent(int32_t channel, int32_t, int32_t) override {
        // Keeps the channel alone; the other two arguments of the event are dropped.
        videoEvents.push_back(channel);
    }
    void RefreshVideoEncoder(int32_t, int32_t) override {}
    int64_t GetRateValue0() override { return 0; }
    int64_t GetRateValue1() override { return 0; }
    int32_t GetRateValue2() override { return 0; }
    int32_t GetRateValue3() override { return 0; }
    bool StartECGChannel(int32_t channel) override {
        // Unlike the video and audio starts above, this one succeeds, so callers follow their
        // success path.
        ecgStarts.push_back(channel);
        return true;
    }
    bool SetOutputPortValue(int32_t port, int32_t value) override {
        // The call is recorded whatever the answer, so a test can check the port and value of a
        // refused call too. outputPortResult is false until the test changes it.
        outputPortCalls.emplace_back(port, value);
        return outputPortResult;
    }
    bool ApplyVideoChannelParameters(int32_t channel, int32_t, int32_t) override {
        videoParameterCalls.push_back(channel);
        return applyVideoResult;
    }
    bool ApplyAudioChannelSettings(int32_t, uint32_t) override { return false; }
    bool ApplyAudioOutChannelSettings(int32_t, uint32_t) override { return false; }
    void ApplyVMDSettings(int32_t channel) override { vmdApplied.push_back(channel); }
    bool ApplySerialPortSettings(int32_t, uint32_t) override { return false; }
    bool SetAudioChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetAudioOutChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetVideoChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetGeneralChannelControlValue(int32_t channel, const std::u16string& value) override {
        generalControlCalls.emplace_back(channel, value);
        return generalControlResult;
    }
    bool SetEncoderControlValue(int32_t, int32_t, int32_t, const std::u16string&) override { return false; }
    int32_t GetRateValue4() override { return 0; }
    // The text is copied into a string, so reason must point to a terminated string and not be
    // null.
    void RestartMachine(const char16_t* reason) override { restarts.emplace_back(reason); }
    void RestartController() override { ++controllerRestarts; }
    int32_t GetDiagnosticInformation(int32_t, CMemBlockPtr& block, int32_t limit) override {
        // Never copies more than the caller's limit: with 10 bytes in diagnostic and a limit of 4,
        // n is 4 and the first 4 bytes go into the block.
        const int32_t n = std::min<int32_t>(limit, static_cast<int32_t>(diagnostic.size()));
        if (n > 0 && block.EnsureSize(static_cast<uint32_t>(n)) != nullptr)
            std::copy(diagnostic.begin(), diagnostic.begin() + n, block.GetData());
        // A diagnosticLength of 0 or more replaces the answer without changing what was copied. In
        // the example above, setting it to 500 reports 500 with 4 bytes written; left at -1, the
        // answer is 4.
        return diagnosticLength >= 0 ? diagnosticLength : n;
    }
    void HandleTextMessage(const SCaptureDeviceCommand& command) override {
        textMessages.push_back(command.Text);
    }
    bool ScheduleWakeUp(const std::u16string& time) override {
        // Stores the time as given, without parsing it, and accepts it, so malformed text is
        // recorded as well.
        wakeUps.push_back(time);
        return true;
    }
    void ShutDownCompletely() override { ++shutdowns; }
    void SendImageSMS(int32_t) override {}
    bool SendCameraEngineBuffer(const uint8_t*, uint32_t) override { return false; }

    // The device's clock: `now` when set (valid or not), else the real local time.
    void GetCurrentLocalTime(SDateTime* pNow) const override {
        // The test clock stands still: repeated calls give the same time until the test assigns
        // now again. Setting now alone has no effect while useTestClock is false.
        if (useTestClock)
            *pNow = now;
        else
            CCaptureDeviceBehaviorBase::GetCurrentLocalTime(pNow);
    }

    // Lets a test reach the protected records.
    CCaptureDeviceConfiguration& Configuration() { return m_configuration; }
    // These accessors return references to the live members, not copies, so a test's change is
    // seen by the device at once.
    CCaptureDeviceStatus& Status() { return m_status; }
    CCaptureDeviceRules& Rules() { return m_rules; }
    CCaptureDeviceStatusExtension& StatusExtension() { return m_statusExtension; }
    // Gives the same record as StatusExtension(), so a change made through either name shows
    // through both.
    CCaptureDeviceStatusExtension& Extension() { return m_statusExtension; }

    std::vector<std::u16string> restarts;
    std::vector<std::u16string> textMessages;
    std::vector<int32_t> videoEvents;
    std::vector<int32_t> ecgStarts;
    std::vector<int32_t> vmdApplied;
    std::vector<uint8_t> diagnostic;
    int32_t diagnosticLength = -1;  // -1: report what was written
    int32_t controllerRestarts = 0;
    int32_t shutdowns = 0;
    std::vector<std::pair<int32_t, int32_t>> outputPortCalls;
    bool outputPortResult = false;
    std::vector<int32_t> videoParameterCalls;
    bool applyVideoResult = false;
    std::vector<std::pair<int32_t, std::u16string>> generalControlCalls;
    bool generalControlResult = false;
    std::vector<std::u16string> wakeUps;
    bool useTestClock = false;
    SDateTime now;
};

// Makes engines that count how many of them are alive.
class CCountingCameraEngineFactory : public ICameraEngineFactory {
  public:
    // Counts itself in on construction and out on destruction through a reference to the factory's
    // live field. The factory must therefore outlive its engines, or the destructor would write to
    // a dead object.
    class CEngine : public ICameraEngineProtocol {
      public:
        explicit CEngine(int32_t& live) : m_live(live) { ++m_live; }
        ~CEngine() override { --m_live; }

        // Commands report completion at once and ignore their arguments, so a caller never sees a
        // camera failure from this engine.
        uint32_t Move(const SCameraMoveParameters&) override { return kCameraResultDone; }
        uint32_t Zoom(const SCameraLensParameters&) override { return kCameraResultDone; }
        uint32_t Focus(const SCameraLensParameters&) override { return kCameraResultDone; }
        uint32_t SetIris(const SCameraLensParameters&) override { return kCameraResultDone; }
        uint32_t SavePreset(uint8_t, uint8_t) override { return kCameraResultDone; }
        uint32_t RecallPreset(uint8_t, uint8_t) override { return kCameraResultDone; }
        uint32_t OpenMenu(uint8_t) override { return kCameraResultDone; }
        uint32_t GoToPreset(uint8_t, uint8_t) override { return kCameraResultDone; }

      private:
        int32_t& m_live;
    };

    std::unique_ptr<ICameraEngineProtocol> CreateEngine(int32_t kind, ICameraEngineBufferSender*,
                                                        IScheduler*) override {
        // Any kind yields an engine, never null, and kinds lists the requests in order. The sender
        // and scheduler are ignored.
        kinds.push_back(kind);
        return std::make_unique<CEngine>(live);
    }

    // Engines alive now, not engines made: after two creations and one destruction live is 1 while
    // kinds holds 2 entries. A replaced engine that is never freed shows up as a count that stays
    // too high.
    int32_t live = 0;
    std::vector<int32_t> kinds;
};
