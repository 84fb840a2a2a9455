// Device reports that change the server's view of the device (see PacketRelayReports.h).
#include "server/packets/PacketRelayReports.h"

#include "connection/MessagingConnectionContext.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "server/channels/CaptureDeviceChannel.h"

namespace {

// Battery flags: 0x4 the partial power is valid, 0x8 charging, 0x10 fully charged.
constexpr uint32_t kBatteryPartialPowerValid = 0x4;
constexpr uint32_t kBatteryCharging = 0x8;
constexpr uint32_t kBatteryCharged = 0x10;
// Charging states of the status extension.
constexpr int32_t kChargingStateDischarging = 1;
constexpr int32_t kChargingStateCharging = 2;
constexpr int32_t kChargingStateCharged = 3;

}  // namespace

// Charged is tested before charging, so flags 0x18 give state 3; with neither bit set the state is
// 1. The state is returned even without a channel to store it in.
int32_t ApplyBatteryToDeviceChannel(CCaptureDeviceChannel* pChannel, const SBatteryInfo& battery) {
    int32_t iState = kChargingStateDischarging;
    if ((battery.m_dwFlags & kBatteryCharged) != 0)
        iState = kChargingStateCharged;
    else if ((battery.m_dwFlags & kBatteryCharging) != 0)
        iState = kChargingStateCharging;
    if (pChannel == nullptr) return iState;
    // A copy is changed and then stored whole, so fields not set here keep their values.
    CCaptureDeviceStatusExtension extension = pChannel->GetStatusExtension();
    // Without the flag m_dValueA has no meaning, and the power stored earlier stays.
    if ((battery.m_dwFlags & kBatteryPartialPowerValid) != 0)
        extension.SetBatteryPartialPower(battery.m_dValueA);
    extension.SetBatteryChargingState(iState);
    pChannel->SetStatusExtensionRecord(extension);
    return iState;
}

// The packet is applied to a copy of the status, and the copy is stored only if that succeeds. A
// refused packet therefore leaves the channel's status as it was, even if some fields of the copy
// had already changed.
bool ApplyChannelParametersToDeviceChannel(CCaptureDeviceChannel* pChannel,
                                           const SBinaryPacketFields& packet) {
    if (pChannel == nullptr) return false;
    CCaptureDeviceStatus status = pChannel->GetStatus();
    if (!status.ApplyChannelRatesPacket(packet)) return false;
    pChannel->SetStatusRecord(status);
    return true;
}
