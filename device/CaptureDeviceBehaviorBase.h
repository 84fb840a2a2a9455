#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/CameraEngine.h"
#include "device/CaptureDeviceHandler.h"
#include "device/DeviceMessagingManager.h"
#include "device/DeviceModem.h"
#include "device/SMSFilePublisher.h"
#include "device/MediaStreamReceiver.h"
#include "device/WebClientUploadAgents.h"
#include "device/forwarding/TCPAgentsCollection.h"
#include "device/forwarding/UDPAgentsCollection.h"
#include "device/NamedPortSetter.h"
#include "foundation/IScheduler.h"
#include "foundation/DateTime.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"

class INetworkConnectionsProvider;
class IScheduler;
class IWebServerExtension;

// Status-change mask bits: which records go up with the next status update.
constexpr uint32_t kStatusChangeStatus = 0x01;
constexpr uint32_t kStatusChangeConfiguration = 0x02;
constexpr uint32_t kStatusChangeRules = 0x04;
constexpr uint32_t kStatusChangeRecorders = 0x08;
constexpr uint32_t kStatusChangeGeofences = 0x10;
constexpr uint32_t kStatusChangeGeofencesToo = 0x20;

// Device task periods.
constexpr int64_t kSendTimeAlivePeriodUs = 60'000'000;   // "send time alive"
constexpr int64_t kModifyRatesPeriodUs = 1'000'000;      // "modify rates"
constexpr int64_t kReturnPtzCameraPeriodUs = 1'000'000;  // "return ptz camera"
constexpr int64_t kMicrosecondsPerHour = 3'600'000'000;  // "restart device": restart period unit
constexpr int64_t kMicrosecondsPerMinute = 60'000'000;   // "reset connectionless device" unit
constexpr int64_t kStorageCheckPeriodUs = 300'000'000;   // "check storage functional state"
constexpr int32_t kDiagnosticInformationLimit = 8192;    // bytes asked of GetDiagnosticInformation
constexpr int64_t kMinimalSleepAheadSeconds = 120;       // "Sleep Until" wakes no sooner than this

// The connection-less reset settings a concrete device may give (not owned by the device).
struct SConnectionlessResetSettings {
    bool Valid = false;
    bool Enabled = false;
    int32_t PeriodMinutes = 0;
};

// One registered web service of the device: the extension (not owned), its name and its access level.
struct SDeviceWebService {
    IWebServerExtension* Extension = nullptr;
    std::u16string Name;
    int32_t DeviceAccessLevel = 0;
};

// One queued outgoing text message (SMS), read by the device's modem side.
struct SQueuedSMS {
    std::u16string PhoneNumber;
    std::u16string Text;
    int32_t Kind = 0;
};

// The device side of the messaging protocol: keeps the device's four records, executes the device
// commands the relay manager hands it, runs its timed tasks and reports upward through the manager
// (IDeviceMessagingManager). Abstract: what touches hardware is a pure virtual operation of the
// concrete device.
//
// Always created as AutoDeleteThreadObjectImpl of the concrete device (one count for all interfaces).
// Commands, binary packets and storage states arrive on the manager's threads, one call at a time;
// tasks run on the manager's scheduler threads. The object's mutex guards the lists read from other
// threads (web services, SMS queue); the records are changed by the command thread and read by the
// manager through the getters, as the manager's own design requires.
class CCaptureDeviceBehaviorBase : public ICaptureDeviceHandler,
                                   public ICameraEngineBufferSender,
                                   public IActiveConnectionsCountProbe {
  public:
    CCaptureDeviceBehaviorBase();
    ~CCaptureDeviceBehaviorBase() override;
    CCaptureDeviceBehaviorBase(const CCaptureDeviceBehaviorBase&) = delete;
    CCaptureDeviceBehaviorBase& operator=(const CCaptureDeviceBehaviorBase&) = delete;

    // --- IHasCaptureDeviceInformation: the device's own members, no copies.
    const CCaptureDeviceConfiguration* GetConfiguration() override { return &m_configuration; }
    const CCaptureDeviceStatus* GetStatus() override { return &m_status; }
    const CCaptureDeviceRules* GetRules() override { return &m_rules; }
    const CCaptureDeviceStatusExtension* GetStatusExtension() override { return &m_statusExtension; }
    const std::vector<SFence>* GetInformationList() override { return &m_fences; }

    // --- ICaptureDeviceHandler
    // Executes one command (read, never changed); answers go upward as events, status updates or
    // monitor messages. Unknown and not implemented types are logged "Unimplemented device command".
    void HandleCommand(INetworkCommandContext* pCommandContext,
                       const SCaptureDeviceCommand* pCommand) override;
    // ORs 11 (true) or 9 (false) into the status-change mask; sends at once while running.
    void NotifyStatusChange(bool bState) override;
    // Media addressed to the device: the base does nothing with it.
    void HandleOutgoingMedia(const SMediaPacketInfo* pInfo) override;
    // A video stream gained or lost a target: for a valid, not single-encoder channel calls
    // HandleVideoChannelEvent.
    void OnChannelEvent(int32_t iMediaType, int32_t iChannelIndex, int32_t iTargetKind, bool bOn) override;
    // Counts a device packet that a monitor's connection did not take.
    void CountIncomingPacket() override;
    // Stores the storage state, reports it upward (monitor message 31) and announces problems.
    void HandleStorageFunctionalState(int32_t iState) override;
    // Type 65 goes to datagram forwarding; other types are ignored. The caller keeps the packet.
    void HandleBinaryPacket(SBinaryPacketFields* pPacket) override;
    // Stops the device: tasks removed, probe withdrawn, and the relay manager link dropped (so the
    // manager and the device no longer hold each other; later events and updates go nowhere). Safe
    // without a relay manager and twice.
    void Terminate() override;

    // --- IActiveConnectionsCountProbe
    void HandleActiveConnectionsCount(int32_t iCount) override;

    // --- Operations the concrete device supplies (pure) or may replace.
    virtual void InitIdentity() = 0;
    virtual void Init() = 0;
    virtual bool StartVideoChannel(int32_t channel) = 0;
    virtual void StopVideoChannel(int32_t channel) = 0;
    virtual void RestartVideoChannel(int32_t channel) = 0;
    virtual bool StartAudioChannel(int32_t channel) = 0;
    virtual void StopAudioChannel(int32_t channel) = 0;
    virtual void RestartAudioChannel(int32_t channel) = 0;
    virtual void StartAudioOutChannel(int32_t channel) = 0;
    virtual void StopAudioOutChannel(int32_t channel) = 0;
    virtual void RestartAudioOutChannel(int32_t channel) = 0;
    virtual void OpenSerialPort(int32_t port) = 0;
    virtual void CloseSerialPort(int32_t port) = 0;
    virtual int32_t StartVideoChannels(const std::vector<int32_t>& indices) = 0;
    virtual int32_t StartAudioChannels(const std::vector<int32_t>& indices) = 0;
    virtual void HandleVideoChannelEvent(int32_t channel, int32_t a, int32_t b) = 0;
    virtual void RefreshVideoEncoder(int32_t channel, int32_t encoder) = 0;
    virtual int64_t GetRateValue0() = 0;
    virtual int64_t GetRateValue1() = 0;
    virtual int32_t GetRateValue2() = 0;
    virtual int32_t GetRateValue3() = 0;
    virtual bool StartECGChannel(int32_t) { return false; }
    virtual bool StopECGChannel(int32_t) { return false; }
    virtual bool RestartECGChannel(int32_t) { return false; }
    virtual bool StartTemperatureChannel(int32_t) { return false; }
    virtual bool StopTemperatureChannel(int32_t) { return false; }
    virtual bool RestartTemperatureChannel(int32_t) { return false; }
    // False = the port was not set; the caller then restores its cached value.
    virtual bool SetOutputPortValue(int32_t port, int32_t value) = 0;
    virtual bool ApplyVideoChannelParameters(int32_t channel, int32_t a, int32_t b) = 0;
    virtual bool ApplyAudioChannelSettings(int32_t channel, uint32_t changeBits) = 0;
    virtual bool ApplyAudioOutChannelSettings(int32_t channel, uint32_t changeBits) = 0;
    virtual void ApplyVMDSettings(int32_t channel) = 0;
    virtual bool ApplySerialPortSettings(int32_t port, uint32_t changeBits) = 0;
    virtual bool SetAudioChannelControlValue(int32_t channel, int32_t control,
                                             const std::u16string& value) = 0;
    virtual bool SetAudioOutChannelControlValue(int32_t channel, int32_t control,
                                                const std::u16string& value) = 0;
    virtual bool SetVideoChannelControlValue(int32_t channel, int32_t control,
                                             const std::u16string& value) = 0;
    virtual bool SetGeneralChannelControlValue(int32_t channel, const std::u16string& value) = 0;
    virtual bool SetEncoderControlValue(int32_t channel, int32_t encoder, int32_t control,
                                        const std::u16string& value) = 0;
    // Accepts 200..1000 when different from the current value: stores it, marks 0x03; else false.
    virtual bool SetMaximalPacketDataSize(int32_t size);
    virtual int32_t GetRateValue4() = 0;
    // Restarts the machine; `reason` names why.
    virtual void RestartMachine(const char16_t* reason) = 0;
    virtual void RestartController() = 0;
    // Writes at most `limit` bytes into `block`; returns the length (0 or less: nothing).
    virtual int32_t GetDiagnosticInformation(int32_t index, CMemBlockPtr& block, int32_t limit) = 0;
    // Delivers a Text Message command to the device's user.
    virtual void HandleTextMessage(const SCaptureDeviceCommand& command) = 0;
    virtual bool ScheduleWakeUp(const std::u16string& wakeUpTime) = 0;
    virtual void ShutDownCompletely() = 0;
    virtual void AllowUserDeviceAccess(int32_t, const std::u16string&) {}
    // Sends monitor message 23 "Call Response" when `enable` is set.
    virtual void SendCallResponse(const std::u16string& name, bool enable,
                                  const std::u16string& monitorsChain, int32_t sourceDeviceId);
    virtual void SendImageSMS(int32_t index) = 0;
    // Restarts the second stopwatch.
    virtual void RestartStopwatch();

    // --- Links and set-up (the application's start-up thread).
    // Replace the counted links (reference on the new one, the old one released).
    void SetMessagingManagement(IDeviceMessagingManager* pManager);
    void SetLogger(IXMLLogger* pLogger);
    // The maker of the PTZ protocol engines (not owned; the built-in Pelco-D/VISCA factory until set;
    // null: no engines are made).
    void SetCameraEngineFactory(ICameraEngineFactory* pFactory) { m_pCameraEngineFactory = pFactory; }
    // The setter of command 83's named ports (not owned; null: command 83 does nothing).
    void SetNamedPortSetter(ISetPortValueByName* pSetter) { m_pNamedPortSetter = pSetter; }
    // Whether the device takes media from its input streams when the rules enable one.
    void SetMediaInputStreamOption(bool option) { m_bMediaInputStreamOption = option; }
    // The device's current location, which command 69 takes as the distance trigger's origin.
    void SetCurrentLocation(double latitude, double longitude);
    // The connection-less reset settings (not owned; null: the reset task is never scheduled).
    void SetConnectionlessResetSettings(const SConnectionlessResetSettings* pSettings) {
        m_pConnectionlessReset = pSettings;
    }
    // Appends a web service: `deviceAccessLevel` is the level its configuration entry needs, and the
    // service's index is its registration position. The extension is not owned.
    void RegisterWebExtension(const std::u16string& name, int32_t deviceAccessLevel,
                              IWebServerExtension* pExtension);
    // Brings the records in line with the configuration and (re)schedules the device tasks; `full`
    // resets the live values too. Called after the identity and links are set, and on change.
    void PrepareDevice(bool full);
    // Puts the device tasks on the manager's schedulers; returns how many were accepted (0 without a
    // manager or scheduler).
    int32_t ScheduleTasks();
    // Removes the device tasks; returns how many queued runs were removed.
    int32_t UnscheduleTasks();

    // --- Reports upward (any thread that runs a command or a task).
    void PostDeviceEvent(int32_t type, int32_t index, int32_t value);
    void PostDeviceEventWithFlag(int32_t type, int32_t index, bool flag);
    void PostDeviceEventWithDouble(int32_t type, int32_t index, double value);
    void PostDeviceTextEvent(int32_t type, int32_t index, const std::u16string& text);
    void PostDeviceNamedValueEvent(int32_t type, const std::u16string& name, int32_t value);
    // ORs `bits` into the status-change mask and, while running, sends the update at once.
    void RequestStatusUpdate(uint32_t bits);
    // Takes the mask and sends what it names (recorders, status, rules, geo-fences, in that order).
    void UpdateDeviceStatus();
    // Queues `text` as an SMS to every target phone, unless sending is disabled or the minimal time
    // between messages has not passed since the last warning. The first warning is never held back.
    void SendPhoneTextWarning(const std::u16string& text);
    // Appends an outgoing SMS record to the queue.
    void QueueSMSMessage(const std::u16string& phoneNumber, int32_t kind, const std::u16string& text);
    // Queues `text` (kind 0) to every phone entry of the status that takes images. The count queued
    // (0 with no such entry); -1, nothing queued, when such entries exist but the device has no modem.
    int32_t QueueSMSToImagePhones(const std::u16string& text);
    // Publishes a file through the server this device's relay manager is connected to; the file's
    // address then goes by SMS to the phone entries that take images (the SMS file publisher, made by
    // the first preparation). The request's token; 0 when it could not be sent (no publisher yet, no
    // manager or no server conversation).
    int32_t PublishFileBySMS(const std::u16string& name, const uint8_t* pData, int32_t length);
    CSMSFilePublisher* GetSMSFilePublisher() const { return m_pSMSFilePublisher.get(); }
    // Sends the time-alive packet; false when it could not be built or nobody took it.
    bool SendTimeAlive();

    // --- Dynamic ports (the sensor side of the program, any one thread at a time).
    // Defines or updates input port `name`; sends "Dynamic Input Port Definition" (17) and, when the value
    // is not the default and SMS on contact alarm is on, the warning "Alarm from: <name>". False (nothing
    // sent) when the extension refuses the port or nothing changed.
    bool SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t defaultValue);
    // Defines or updates output port `name`; sends "Dynamic Output Port Definition" (18). False when refused.
    bool SetDynamicOutputPort(const std::u16string& name, int32_t value);
    // Remove the port `name`; send "Dynamic Input/Output Port Removed" (19/20). False when there was none.
    bool RemoveDynamicInputPort(const std::u16string& name);
    bool RemoveDynamicOutputPort(const std::u16string& name);
    // Report a control value a channel command changed: messages 14 and 25, fields from the command.
    void SendChannelControlValueChange(const SCaptureDeviceCommand& command);
    void SendEncoderControlValueChange(const SCaptureDeviceCommand& command);
    // Sends "Self Image Update" (39) with the device image file's extension and, when the file and the
    // image hash are both set and the file can be read, its content. True when a receiver took it.
    bool SetSelfImageUpdate();
    // The device's image file and its hash (compared with the hash of "Get Self Image Update").
    void SetSelfImage(const std::u16string& path, const std::string& hash);

    // --- Pan/tilt/zoom (command thread). Each returns true when the camera protocol did it; false for a
    // PTZ channel index out of range, a channel without a protocol, a bad mode or a protocol failure.
    bool MoveCamera(int32_t index, int32_t angle, int32_t speed, int32_t timeMs);
    bool ZoomCamera(int32_t index, int32_t direction, int32_t timeMs);
    bool FocusCamera(int32_t index, int32_t mode, int32_t timeMs);
    bool SetCameraIris(int32_t index, int32_t mode, int32_t timeMs);
    bool SaveCameraLocation(int32_t index, int32_t location);
    bool MoveCameraToLocation(int32_t index, int32_t location);
    bool DisplayPTZCameraMenu(int32_t index);
    bool GoToPreset(int32_t index, int32_t number);
    // Body of "return ptz camera": brings each moved camera back to its default location once its
    // return time has passed since the last movement.
    void ReturnPTZCamera();

    // --- Ports, sleeping and modems (command thread and scheduler thread).
    // Command 12: sets output port `Index` to `Value` (not the reset or power port).
    void SetOutputPort(const SCaptureDeviceCommand& command);
    // Puts output port `index` back to its default value (the "restore output port value" task).
    void RestoreOutputPortValue(int32_t index);
    // Command 84: makes output port `portIndex` follow motion detection of `videoChannel`.
    void SetVMDOutputPort(int32_t videoChannel, int32_t portIndex, int32_t polarity);
    // Command 102: stores and applies the rotation of video channel `index`.
    void SetVideoFrameRotation(int32_t index, int32_t rotation);
    // Commands 85 and 86.
    void SleepMinutes(int32_t minutes, int32_t operationLimit);
    void SleepUntil(const std::u16string& wakeUpTime, int32_t operationLimit);
    // Switches the modem set on or off and keeps the connection-less reset task in step.
    void EnableModems(bool enable);
    // The modem set, ordered by key; the device keeps a reference on each modem.
    void AddModem(int32_t key, IDeviceModem* pModem);
    bool AreModemsEnabled() const { return m_bConnectionlessResetAllowed; }
    // The diagnostic stream channels, by index; the device keeps a reference on each.
    void AddDiagnosticChannel(IDiagnosticChannel* pChannel);
    // The connection factory of the port-forwarding agents (not owned; null: no tunnel can open).
    void SetForwardingConnectionsProvider(INetworkConnectionsProvider* pProvider) {
        m_pForwardingProvider.store(pProvider, std::memory_order_release);
    }
    // Replaces the forwarding rules (the ports the device forwards; the rule number is the position).
    // Start-up thread, before commands arrive.
    void SetForwardingRules(std::vector<SForwardingRule> rules) { m_rules.ForwardingRules = std::move(rules); }
    // The device's TCP and UDP forwarding tunnels.
    CTCPAgentsCollection& GetTCPAgents() { return *m_pTcpAgents; }
    CUDPAgentsCollection& GetUDPAgents() { return *m_pUdpAgents; }
    // The table of agents streaming relayed web replies.
    CWebClientUploadAgents& GetWebClientAgents() { return *m_pWebClientAgents; }

    // --- Channel stream commands (behavior/ChannelStreams.cpp; the command thread).
    void HandleVideoChannelCommand(const SCaptureDeviceCommand& command);
    void HandleAudioChannelCommand(const SCaptureDeviceCommand& command);
    void HandleAudioOutputChannelCommand(const SCaptureDeviceCommand& command);
    void HandleSerialPortChannelCommand(const SCaptureDeviceCommand& command);

    // --- Stream-rate adaptation (behavior/StreamRates.cpp). The rate pass runs on the manager's
    // scheduler thread, the encoder update task on its task scheduler; both touch the status record in
    // place, as the device commands do on the manager's threads.
    // One pass: reads the link quality and the device's readings, then lowers or raises the encoders
    // that have viewers. True when an encoder changed.
    bool ModifyRates();
    bool ReduceStreamParameters(bool reduceRecording, bool reduceLive);
    bool RestoreStreamParameters(bool restoreRecording, bool restoreLive, int32_t reading4);
    // A quarter down (bitrate not below 2000, frame rate not below 2); true when a value changed. A
    // record without a requested bitrate keeps its frame rate (the formula needs it).
    static bool ReduceVideoEncoderParameters(SEncoderParameters& encoder);
    // A fifth up, at most to the requested values; true when a value changed.
    static bool RestoreVideoEncoderParameters(SEncoderParameters& encoder, bool restoreBitrate,
                                              bool restoreFrameRate);
    // Applies the changed fields of encoder `encoder` of video channel `channel` (bits: 1 bitrate, 2 frame
    // rate, 4 image size, 0x400 enable, 0x4000 automatic, 0x8000 codec...); through the channel's
    // receiver when its media comes from an input stream, else through the concrete device.
    bool ChangeVideoChannelParameters(int32_t channel, int32_t encoder, int32_t bits);
    void FitImageSizeToRate(int32_t& width, int32_t& height, int32_t bitrate, int32_t frameRate) const;
    bool FitRateToImageSize(int32_t width, int32_t height, int32_t& bitrate, int32_t frameRate) const;
    void FixVideoEncoderParameters(int32_t channel, int32_t encoder);
    // Marks the encoder for an update packet; one task sends every marked encoder.
    void ScheduleSendVideoEncoderParamsUpdate(int32_t channel, int32_t encoder);
    void SendEncoderParamsUpdates();
    bool SendVideoEncoderParamsUpdate(int32_t channel, int32_t encoder);
    // 0 normal, 1 near a temperature limit, 2 over it (two readings in a row).
    int32_t GetTemperatureState() const;
    // Preparation steps of the media input streams.
    void PrepareMediaInputStreams();
    void EnableMediaInputStreamChannels();
    void EnableNativeMediaStreamChannels();
    int32_t GetMaxNumberOfPtzPresets() const;
    // The receiver of video channel `channel` (null when it has none). The concrete device creates them.
    CMediaStreamReceiver* GetMediaStreamReceiver(int32_t channel) const;
    void SetMediaStreamReceiver(int32_t channel, std::unique_ptr<CMediaStreamReceiver> receiver);

    // --- Camera location and preset lists (false for a camera index outside the status' list).
    bool SetCameraLocationName(int32_t camera, int32_t locationIndex, const std::u16string& name);
    bool EmptyCameraLocationsList(int32_t camera);
    bool SetSpecialPresetName(int32_t camera, int32_t number, const std::u16string& name);
    bool RemoveSpecialPreset(int32_t camera, int32_t number);
    bool EmptySpecialPresetsList(int32_t camera);
    bool SetDefaultCameraLocation(int32_t camera, int32_t locationIndex, int32_t timeSeconds);

    // --- State for the concrete device and tests.
    int32_t GetDeviceId() const { return m_iDeviceId; }
    bool IsRunning() const { return m_bRunning; }
    void SetRunning(bool running) { m_bRunning = running; }
    bool IsTerminating() const { return m_bTerminating; }
    uint32_t GetStatusChangeMask() const { return m_uStatusChangeMask.load(); }
    bool IsMediaInputStreamModeActive() const { return m_bMediaInputStreamMode; }
    bool IsConnectionlessResetAllowed() const { return m_bConnectionlessResetAllowed; }
    int32_t GetRunningMediaOutputStreamCount() const;
    bool HasCameraEngines() const { return m_pPelco != nullptr || m_pVisca != nullptr; }
    int32_t GetIncomingPacketCount() const { return m_iIncomingPackets; }
    // A copy of the outgoing SMS queue, oldest first.
    std::vector<SQueuedSMS> GetQueuedSMS() const;
    const std::vector<SDeviceWebService>& GetWebServices() const { return m_webServices; }

  protected:
    // Logs `text` at `level` when the logger's level allows it.
    void LogText(int32_t level, const char16_t* text) const;
    void LogUnimplemented(int32_t type) const;
    IDeviceMessagingManager* Manager() const { return m_pManager.Get(); }
    IXMLLogger* Logger() const { return m_pLogger.Get(); }
    // The current local time; a seam for tests of the sleep commands.
    virtual void GetCurrentLocalTime(SDateTime* pNow) const;

    CCaptureDeviceConfiguration m_configuration;
    CCaptureDeviceStatus m_status;
    CCaptureDeviceRules m_rules;
    CCaptureDeviceStatusExtension m_statusExtension;
    std::vector<SFence> m_fences;

  private:
    // Dispatch helpers (Dispatch.cpp).
    bool DispatchChannelCommand(const SCaptureDeviceCommand& command);
    void HandleRestartPeriod(const SCaptureDeviceCommand& command);
    void HandleSleepIndefinitely(const SCaptureDeviceCommand& command);
    void HandleSetTargetPhoneEntry(const SCaptureDeviceCommand& command);
    void HandleDiagnosticRequest(const SCaptureDeviceCommand& command);
    void HandleSmsOnEvent(const SCaptureDeviceCommand& command);
    void HandleMediaOutputStreamCommand(INetworkCommandContext* pContext,
                                        const SCaptureDeviceCommand& command);
    void StartMediaOutputStream(int32_t index, uintptr_t contextId);
    void StopMediaOutputStream(int32_t index, bool erase);
    void HandleSetGeofences(const uint8_t* pData, int32_t length);
    void HandleClientConnection(const SCaptureDeviceCommand& command);
    void HandleUDPDatagramPacket(SBinaryPacketFields* pPacket);
    void HandleClientSend(const SCaptureDeviceCommand& command);
    void HandleClientDisconnect(const SCaptureDeviceCommand& command);
    void SetInputPortName(const SCaptureDeviceCommand& command);
    void SetOutputPortName(const SCaptureDeviceCommand& command);
    void HandleGeneralChannelCommand(const SCaptureDeviceCommand& command);
    void HandleDiagnosticChannelCommand(const SCaptureDeviceCommand& command);

    // Relayed web requests (WebServices.cpp).
    void HandleWebServiceCommand(const SCaptureDeviceCommand& command);
    IWebServerExtension* FindWebExtension(int32_t index) const;

    // PTZ and sleeping helpers (Ptz.cpp, Sleep.cpp).
    ICameraEngineProtocol* FindPtzProtocol(int32_t index);
    void HandleCameraPTZLocationChange(int32_t index);
    bool LogPtzCommand(int32_t index, const char16_t* name);
    void DisableModemsFor(int64_t delayUs);
    int32_t SwitchModems(bool enable);
    void LogInvalidSleepLimit(int32_t limit) const;
    static void EnableModemsTask(IScheduler*, uintptr_t context1, uintptr_t, bool*);
    static void RestoreOutputPortTask(IScheduler*, uintptr_t context1, uintptr_t context2, bool*);
    bool ScheduleConnectionlessReset();

    // Preparation steps (Preparation.cpp).
    void PrepareAudioChannels(std::vector<SAudioChannelStatus>& channels, int32_t quantity,
                              int32_t subChannels, bool full);
    void PrepareRules();
    void PreparePtzProtocols();

    // Tasks (Tasks.cpp).
    static void SendTimeAliveTask(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule);
    static void ModifyRatesTask(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule);
    static void ReturnPtzCameraTask(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule);
    static void RestartDeviceTask(IScheduler*, uintptr_t context1, uintptr_t, bool*);
    static void ResetConnectionlessTask(IScheduler*, uintptr_t context1, uintptr_t, bool*);
    static void CheckStorageTask(IScheduler*, uintptr_t context1, uintptr_t, bool*);
    static void UpdateEncoderParamsTask(IScheduler*, uintptr_t context1, uintptr_t, bool*);
    // Channel-stream helpers (ChannelStreams.cpp).
    bool InputStreamAction(int32_t channel, bool video, int32_t& action) const;
    void StartReceiver(int32_t channel, uint32_t reason);
    void StopReceiver(int32_t channel, uint32_t reason);
    bool ScheduleRestartTask();
    int32_t RemoveTask(IScheduler* scheduler, ScheduledExecuteFunction function);
    void NotifyStorageFunctionalStateChange(int32_t state);
    void SendStorageWarning(int32_t state);
    void DistributeEvent(SCaptureDeviceEvent& event);

    mutable CMutualExclusion m_lock;  // guards m_webServices, m_smsQueue and m_ptzMoved
    std::vector<SDeviceWebService> m_webServices;
    std::vector<CStickyPtr<IMediaOutputStream>> m_mediaOutputStreams;  // by the rules' index; may hold null
    std::deque<SQueuedSMS> m_smsQueue;
    std::string m_imageHash;  // compared with command 113's hash
    std::u16string m_imageFilePath;
    const CStickyPtr<CWebClientUploadAgents> m_pWebClientAgents;  // created with the device
    const CStickyPtr<CTCPAgentsCollection> m_pTcpAgents;          // created with the device
    const CStickyPtr<CUDPAgentsCollection> m_pUdpAgents;          // created with the device
    std::atomic<INetworkConnectionsProvider*> m_pForwardingProvider{nullptr};
    std::map<int32_t, CStickyPtr<IDeviceModem>> m_modems;
    std::atomic<int32_t> m_iModemCount{0};  // m_modems.size(), for the threads that may not touch the map
    std::unique_ptr<CSMSFilePublisher> m_pSMSFilePublisher;  // made by the first preparation
    std::vector<CStickyPtr<IDiagnosticChannel>> m_diagnosticChannels;
    std::vector<int32_t> m_ptzMoved;  // per PTZ channel: seconds counted since its last movement, 0 = still

    CStickyPtr<IDeviceMessagingManager> m_pManager;
    CStickyPtr<IXMLLogger> m_pLogger;
    ICameraEngineFactory* m_pCameraEngineFactory = CCameraEngineFactory::Instance();
    ISetPortValueByName* m_pNamedPortSetter = nullptr;
    std::unique_ptr<ICameraEngineProtocol> m_pPelco;
    std::unique_ptr<ICameraEngineProtocol> m_pVisca;
    const SConnectionlessResetSettings* m_pConnectionlessReset = nullptr;
    bool m_bProbeRegistered = false;

    // Changed by the command thread and the scheduler's tasks: atomic, so no bit is lost between them.
    std::atomic<uint32_t> m_uStatusChangeMask{0};
    bool m_bRunning = true;
    bool m_bLocationKnown = false;
    bool m_bSendTimeAlive = true;
    bool m_bStorageStateReported = false;
    std::atomic<bool> m_bTerminating{false};  // read by the scheduler threads
    bool m_bConnectionlessResetAllowed = true;  // the modems-enabled flag
    bool m_bMediaInputStreamOption = false;
    bool m_bMediaInputStreamMode = false;
    int32_t m_iDeviceId = 0;
    int32_t m_iKeepResetUnscheduled = 0;  // non-zero keeps "reset connectionless device" off
    std::atomic<int32_t> m_iActiveConnections{0};  // set on a polling thread, read by the reset task
    std::atomic<int32_t> m_iIncomingPackets{0};  // counted on the manager's threads
    // Stream-rate adaptation state (scheduler thread; the failure count also on sending threads).
    std::vector<std::unique_ptr<CMediaStreamReceiver>> m_mediaStreamReceivers;  // by video channel; may hold null
    std::vector<std::array<uint8_t, 2>> m_encoderUpdatePending;  // per video channel: encoder 0, encoder 1
    std::atomic<bool> m_bEncoderUpdateScheduled{false};
    double m_dPreviousQueueFraction = -1.0;
    int64_t m_llPreviousRateValue0 = 0;
    int64_t m_llPreviousRateValue1 = 0;
    int32_t m_iPreviousSendFailures = 0;
    double m_dCurrentLatitude = 0.0;
    double m_dCurrentLongitude = 0.0;

    SBinaryPacketFields m_timeAlivePacket;
    CStopwatch m_uptime;
    CStopwatch m_restartStopwatch;
    CStopwatch m_smsStopwatch;  // minimal time between warnings; runs from the first warning on
    CManualResetEvent m_terminateEvent;
};
