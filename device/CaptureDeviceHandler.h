#pragma once
#include <cstdint>
#include <vector>

#include "foundation/Sticky.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class INetworkCommandContext;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;
struct SFence;
struct SMediaPacketInfo;

// What the relay server core needs of a capture device that lives inside the process (the
// configuration device of the sensor configurator, and any other local device). The capture-device
// behaviour base implements these; the relay core holds local devices through them.

// A device's last records. Each getter returns the device's own record, owned by the device and valid
// as long as the caller holds a reference to it; the configuration's and the status's device id
// fields identify the device. Any thread; the device guards its own records.
class IHasCaptureDeviceInformation : public virtual ISticky {
  public:
    virtual const CCaptureDeviceConfiguration* GetConfiguration() = 0;
    virtual const CCaptureDeviceStatus* GetStatus() = 0;
    virtual const CCaptureDeviceRules* GetRules() = 0;
    virtual const CCaptureDeviceStatusExtension* GetStatusExtension() = 0;
    // The device's geo-fences.
    virtual const std::vector<SFence>* GetInformationList() = 0;
};

// The device side of a local capture device, as the relay server core drives it. Counted. Every
// operation may be called from the core's polling threads and from its start-up thread.
class ICaptureDeviceHandler : public IHasCaptureDeviceInformation {
  public:
    // Runs `pCommand` (read, never changed) and answers through `pCommandContext` (the conversation
    // the command came through, or null for a command of the core itself).
    virtual void HandleCommand(INetworkCommandContext* pCommandContext,
                               const SCaptureDeviceCommand* pCommand) = 0;
    // The local recording state changed (true: recording).
    virtual void NotifyStatusChange(bool bState) = 0;
    // Media addressed to the device; kept for the interface's order, the behaviour base ignores it.
    virtual void HandleOutgoingMedia(const SMediaPacketInfo* pInfo) = 0;
    // A stream of the device gained its first (`bOn`) or lost its last target of `iTargetKind`.
    virtual void OnChannelEvent(int32_t iMediaType, int32_t iChannelIndex, int32_t iTargetKind, bool bOn) = 0;
    // A monitor's connection did not take a device packet the core sent to it.
    virtual void CountIncomingPacket() = 0;
    // The storage's free-space state changed.
    virtual void HandleStorageFunctionalState(int32_t iState) = 0;
    // A binary packet addressed to the device (the caller keeps the packet).
    virtual void HandleBinaryPacket(SBinaryPacketFields* pPacket) = 0;
    // The device ends: it stops its tasks and releases what it holds of the core.
    virtual void Terminate() = 0;
};

// Told the number of active conversations of the relay server whenever it changes (local devices log
// it). Not counted: the registrant removes the probe before it goes away.
class IActiveConnectionsCountProbe {
  public:
    // Called on a polling thread, with no lock of the relay core held.
    virtual void HandleActiveConnectionsCount(int32_t iCount) = 0;

  protected:
    virtual ~IActiveConnectionsCountProbe() = default;
};
