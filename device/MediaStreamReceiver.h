#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ManualResetEvent.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"

// Reasons a channel streams (bits of Start and Stop).
constexpr uint32_t kReceiverReasonVideo = 1;  // a video channel command
constexpr uint32_t kReceiverReasonAudio = 2;  // an audio channel command

// The switch of one media input channel: the channel's input thread runs while at least one reason is
// set, restarts when its input parameters change and ends when the receiver is terminated. The input
// thread waits on the start and stop events and reads the flags; the device's command handling calls
// the operations. No lock: the events carry the hand-over, the flags are atomic.
//
// After Start and Stop, IsStreaming() is true exactly when the start event is set and the stop event
// is reset.
class CMediaStreamReceiver {
  public:
    struct SRestartParameters {
        int32_t CompressionAlgorithm = 0;
        int32_t Width = 0;
        int32_t Height = 0;
        int32_t Bitrate = 0;
        int32_t FrameRate = 0;
    };

    // `iChannelIndex` names the channel in log texts; `pLogger` may be null.
    CMediaStreamReceiver(int32_t iChannelIndex, IXMLLogger* pLogger);

    // Adds `dwReasons`; the first reason starts the channel (stop event reset, start event set).
    void Start(uint32_t dwReasons);
    // Removes `dwReasons`; when none is left the channel stops (start event reset, stop event set).
    void Stop(uint32_t dwReasons);
    // While streaming: asks the input thread to restart its input (stop event set, start event kept);
    // otherwise only logs that there is nothing to restart.
    void Restart();
    // Stores the parameters the input should restart with, then Restart. Always true.
    bool SetRestartParameters(int32_t iCompressionAlgorithm, int32_t iWidth, int32_t iHeight, int32_t iBitrate,
                              int32_t iFrameRate);
    // Ends the receiver: streaming off, both events set so that a waiting input thread wakes and sees it.
    void Terminate();

    bool IsStreaming() const { return m_bStreaming.load(); }
    bool IsTerminated() const { return m_bTerminate.load(); }
    bool IsRestartRequested() const { return m_bRestartRequested.load(); }
    bool HasRestartParameters() const { return m_bRestartParametersSet.load(); }
    uint32_t GetReasons() const { return m_dwReasons.load(); }
    SRestartParameters GetRestartParameters() const { return m_restartParameters; }
    CManualResetEvent& StartEvent() { return m_startEvent; }
    CManualResetEvent& StopEvent() { return m_stopEvent; }

    // Whether the channel's parameters may be changed (the source decides); the device copies it into the
    // channel's Variable flag.
    bool GetParametersMayVary() const { return m_bParametersMayVary; }
    void SetParametersMayVary(bool bMayVary) { m_bParametersMayVary = bMayVary; }
    // The source camera's preset names (the preset count of the automatic camera protocol).
    const std::vector<std::u16string>& GetPresetNames() const { return m_presetNames; }
    void SetPresetNames(std::vector<std::u16string> names) { m_presetNames = std::move(names); }

  private:
    void Log(const std::u16string& text) const;

    std::atomic<bool> m_bStreaming{false};
    std::atomic<bool> m_bTerminate{false};
    std::atomic<bool> m_bRestartParametersSet{false};
    std::atomic<bool> m_bRestartRequested{false};
    const int32_t m_iChannelIndex;
    std::atomic<uint32_t> m_dwReasons{0};
    CManualResetEvent m_startEvent;
    CManualResetEvent m_stopEvent;
    CStickyPtr<IXMLLogger> m_pLogger;
    SRestartParameters m_restartParameters;
    bool m_bParametersMayVary = false;
    std::vector<std::u16string> m_presetNames;
};
