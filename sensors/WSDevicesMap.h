#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/NetworkConnectionsProvider.h"
#include "sensors/CaptureDeviceDynamicPorts.h"
#include "sensors/WSDevice.h"
#include "sensors/WireFrame.h"
#include "sensors/WiredSender.h"

// The sensors heard on the wire, one CWSDevice per 16-bit address (ascending order). Every good frame
// of the wire thread passes through ProcessWireMessage: the sensor is found or created, applies the
// frame to its parameter table, and the changed parameters become dynamic ports of the port owner
// (outputs, inputs, accelerometer alarm, low-signal alarm). The map also keeps each sensor's presence
// timeout, pings the device on the USB link and queries the signal strength, all as tasks on the
// scheduler.
//
// Created with MakeSticky. Every queued timer task holds a reference to the map, so a task that runs
// while the owner lets the map go still finds it alive. The map's mutex guards the map, the USB address
// and the ping period; it is never held while calling the port owner, the sender, a sensor or the
// scheduler. Lookups return counted references. Any thread.
class CWSDevicesMap : public virtual ISticky {
  public:
    // Default timeouts, seconds.
    static constexpr int32_t kDefaultDeviceTimeoutSeconds = 300;  // parameter 5 absent or 0
    static constexpr int32_t kDefaultPingPeriodSeconds = 30;      // parameter 33 absent or below 2

    // `pSender` (counted until Shutdown; may be null and set later) carries every frame the map sends.
    explicit CWSDevicesMap(IWiredSender* pSender = nullptr);
    ~CWSDevicesMap() override;
    CWSDevicesMap(const CWSDevicesMap&) = delete;
    CWSDevicesMap& operator=(const CWSDevicesMap&) = delete;

    // Set-up, before frames arrive. Each takes a counted reference; null clears. Without a scheduler no
    // timer runs; without a port owner no port is published.
    void SetSender(IWiredSender* pSender);
    void SetScheduler(IScheduler* pScheduler);
    void SetLogger(IXMLLogger* pLogger);
    void SetPortOwner(ICaptureDeviceDynamicPorts* pOwner);
    // The connections provider handed to every new sensor for its UART bridge (process-wide, not
    // counted). Sensors created before it was set have no bridge listener.
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);

    // One good frame from the wire (`data`: `header.Size` bytes). Wire thread.
    void ProcessWireMessage(const SWireFrameHeader& header, const uint8_t* data);

    // The sensor at `address`, created (and logged "New wireless sensor device") when there is none.
    // Null only after Shutdown.
    CStickyPtr<CWSDevice> AddDevice(uint16_t address);
    // The sensor at `address`, or null.
    CStickyPtr<CWSDevice> FindDevice(uint16_t address);
    // Copies at most `capacity` addresses in ascending order into `buffer`; returns how many.
    int32_t ListDevices(uint16_t* buffer, int32_t capacity);
    int32_t GetNumberOfDevices();
    // The first sensor in address order, other than the one at `excludedAddress` (-1: none excluded),
    // whose parameter `id` holds exactly `length` bytes equal to `value`; null when none. The sensor's
    // key is written to `*pAddress` when given.
    CStickyPtr<CWSDevice> FindDeviceByParameter(uint32_t id, size_t length, const uint8_t* value,
                                                int32_t excludedAddress, uint16_t* pAddress = nullptr);
    // The same for parameter 14, the hardware identifier.
    CStickyPtr<CWSDevice> FindDeviceByIdentifier(size_t length, const uint8_t* value, int32_t excludedAddress,
                                                 uint16_t* pAddress = nullptr);
    // Moves the sensor at `oldAddress` to `newAddress` (the USB address follows it). False when
    // `oldAddress` is unknown or `newAddress` is taken.
    bool ChangeDeviceAddress(uint16_t oldAddress, uint16_t newAddress);
    // Removes the sensor at `address`: cancels its timers, stops its UART bridge (the paced send task,
    // the listener and its connections), withdraws its ports, logs "Removed Wireless Sensor Device".
    // False when no sensor has the address.
    bool RemoveDevice(uint16_t address);
    // Removes every sensor as RemoveDevice does (without its log record); the USB address becomes 0.
    void Clear();
    // Sets output 1 or 2 of the sensor whose output port is named `name` (value 0 clears, any other
    // value sets) by sending its new flags (command 2, index 16). False when no sensor's output has
    // that name.
    bool SetPortValueByName(const std::u16string& name, int32_t value);
    // Clears the map, cancels every timer and lets go of the sender, logger, port owner and scheduler;
    // the map accepts no frames afterwards. Called by the owner before it drops its reference.
    void Shutdown();

    // The device on the USB link (0 at start and after Clear) and the current ping period in seconds.
    uint16_t GetUsbAddress();
    int32_t GetPingPeriod();

    // Timer actions, run by the scheduler's tasks (public for the owner's diagnostics and tests).
    void OnDeviceTimeout(uint16_t address);
    void OnUsbPingTime();
    void OnSignalQueryTime(uint16_t address);

  private:
    // Scheduler plumbing: every queued run holds one reference to the map.
    void ExecuteDeviceTimeout(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                              bool* pbReschedule);
    void ExecuteUsbPing(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void ExecuteSignalQuery(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                            bool* pbReschedule);
    void AbortTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    bool ScheduleTask(IScheduledTask* pTask, const char* szName, int64_t delayUs, uint16_t address);
    bool CancelTask(IScheduledTask* pTask, uint16_t address);
    void CancelDeviceTimers(uint16_t address, bool bUsbDevice);

    void RearmTimers(CWSDevice& device, uint16_t address);
    void CheckIdentifier(CWSDevice& device, uint16_t address);
    void QueryMissingParameters(CWSDevice& device);
    bool Send(uint8_t command, uint8_t index, uint16_t address, uint16_t length, const uint8_t* data);
    void LogAddress(int32_t level, const char16_t* text, uint16_t address, int32_t timeoutSeconds = -1);

    // Change records to dynamic ports (WSDevicesMapPorts.cpp).
    void DispatchChanges(CWSDevice& device, const CWSParameterChanges& changes);
    void OnNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device, const SWSParameterChange& change,
                      const CWSParameterChanges& changes);
    void OnFlagsChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                       const SWSParameterChange& change);
    void OnOutputNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                            const SWSParameterChange& change);
    void OnInputNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                           const SWSParameterChange& change);
    void OnInputValuesChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                             const SWSParameterChange& change);
    void OnFlags2Change(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                        const SWSParameterChange& change);
    void OnSignalChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                        const SWSParameterChange& change);
    void ScheduleSignalQuery(CWSDevice& device);

    CScheduledTaskMethod<CWSDevicesMap> m_timeoutTask;
    CScheduledTaskMethod<CWSDevicesMap> m_pingTask;
    CScheduledTaskMethod<CWSDevicesMap> m_signalTask;

    CMutualExclusion m_mutex;
    std::map<uint16_t, CStickyPtr<CWSDevice>> m_devices;
    uint16_t m_wUsbAddress = 0;
    int32_t m_iPingPeriod = 0;
    bool m_bShutdown = false;
    CStickyPtr<IWiredSender> m_pSender;
    CStickyPtr<IScheduler> m_pScheduler;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<ICaptureDeviceDynamicPorts> m_pPortOwner;
    INetworkConnectionsProvider* m_pProvider = nullptr;
};
