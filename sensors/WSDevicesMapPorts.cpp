// The change records of a sensor's parameter table turned into dynamic ports of the port owner.
#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "sensors/WSDevicesMap.h"
#include "sensors/WSParameterCatalog.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

// A port name: UTF-8 cut at its first NUL, as wide text; empty when absent.
std::u16string NameOf(const CWSParameterBlock& block) {
    if (!block) return {};
    // The size is checked before each byte, so a block without a NUL is used whole and never read
    // past its end. The bytes of "Door" followed by two zeros give n = 4.
    size_t n = 0;
    while (n < block->size() && (*block)[n] != 0) ++n;
    return UTF8ToWide(reinterpret_cast<const char*>(block->data()), n);
}

// A 16-bit value counts only with exactly 2 bytes; anything else (absent included) is 0.
uint16_t UInt16Of(const CWSParameterBlock& block) {
    // The bytes 34 12 read as 0x1234. Treating an absent value as 0 lets the handlers compare old
    // and new flags with a plain XOR, whether a parameter appears, changes or disappears.
    return block && block->size() == 2 ? ReadUInt16LE(block->data()) : 0;
}

// Reduces a masked bit to 0 or 1, the form in which port values are published: Bit(0x0006, 0x0004)
// is 1, not 4.
int32_t Bit(uint32_t value, uint32_t bit) {
    return (value & bit) != 0 ? 1 : 0;
}

// The value a removal record of `id` in `changes` took away, 0 when there is none.
uint16_t RemovedValue(const CWSParameterChanges& changes, uint32_t id) {
    for (const SWSParameterChange& change : changes) {
        // A record without a new value is a removal; the first one for the id decides.
        if (change.Id == id && !change.New) return UInt16Of(change.Old);
    }
    return 0;
}

// Ties an output's name parameter to its two bits in the flags parameter, so both outputs go
// through the same code.
struct SOutputPort {
    uint32_t NameId;
    uint16_t ConnectedBit;
    uint16_t StateBit;
};
// The first two bits belong to the flags parameter, while the value bit belongs to the input
// states; testing one against the other word would read an unrelated bit.
struct SInputPort {
    uint32_t NameId;
    uint16_t ConnectedBit;
    uint16_t NormallyClosedBit;
    uint16_t ValueBit;  // in parameter 26
};
// The order matters here and in kInputs: the name handlers take entry 0 for the first port and
// entry 1 for the second.
constexpr SOutputPort kOutputs[2] = {{wspOutput1Name, wsfOutput1Connected, wsfOutput1Set},
                                     {wspOutput2Name, wsfOutput2Connected, wsfOutput2Set}};
constexpr SInputPort kInputs[2] = {{wspInput1Name, wsfInput1Connected, wsfInput1NormallyClosed, wsiInput1},
                                   {wspInput2Name, wsfInput2Connected, wsfInput2NormallyClosed, wsiInput2}};

}  // namespace

void CWSDevicesMap::DispatchChanges(CWSDevice& device, const CWSParameterChanges& changes) {
    TRACE_FRAME("WSDM::DC");
    CStickyPtr<ICaptureDeviceDynamicPorts> owner;
    {
        CMutualExclusionLock lock(m_mutex);
        owner = m_pPortOwner;
    }
    // Without a port owner the records are dropped, and with them the starting and stopping of
    // signal queries in OnFlags2Change.
    if (!owner) return;
    // Handlers take the old and new value of their own parameter from the record and everything
    // else from the sensor's table. A port needs both a name and an enabling flag, which may
    // arrive in either order, so both kinds of change can publish it.
    for (const SWSParameterChange& change : changes) {
        switch (change.Id) {
            case wspDeviceName:
                OnNameChange(*owner, device, change, changes);
                break;
            case wspFlags:
                OnFlagsChange(*owner, device, change);
                break;
            case wspOutput1Name:
            case wspOutput2Name:
                OnOutputNameChange(*owner, device, change);
                break;
            case wspInput1Name:
            case wspInput2Name:
                OnInputNameChange(*owner, device, change);
                break;
            case wspInputStates:
                OnInputValuesChange(*owner, device, change);
                break;
            case wspFlags2:
                OnFlags2Change(*owner, device, change);
                break;
            case wspSignalStrength:
            case wspMinimalSignal:
                OnSignalChange(*owner, device, change);
                break;
            default:
                break;
        }
    }
}

// Two ports borrow the sensor's name with a suffix and must follow it. Renaming "Hall" to "Gate"
// while the accelerometer runs withdraws "Hall-Accelerometer" and publishes "Gate-Accelerometer".
void CWSDevicesMap::OnNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                 const SWSParameterChange& change, const CWSParameterChanges& changes) {
    const CWSDeviceParameters& parameters = device.GetParameters();
    uint16_t flags = parameters.GetUInt16(wspFlags, 0);
    uint16_t flags2 = parameters.GetUInt16(wspFlags2, 0);
    const uint16_t inputs = parameters.GetUInt16(wspInputStates, 0);
    if (!change.New) {
        // A name removed with the whole table (a new hardware identifier) finds the flags already
        // gone from it: the flags it was published under are those the same list removed.
        if (!parameters.Get(wspFlags)) flags = RemovedValue(changes, wspFlags);
        if (!parameters.Get(wspFlags2)) flags2 = RemovedValue(changes, wspFlags2);
    }
    const std::u16string oldName = NameOf(change.Old);
    const std::u16string newName = NameOf(change.New);
    // The port exists only while this flag is set, so without it there is nothing to rename. An
    // empty old or new name skips its half, which covers a first name and a removed one.
    if ((flags & wsfAccelerometerRuns) != 0) {
        if (!oldName.empty()) owner.RemoveDynamicInputPort(oldName + u"-Accelerometer");
        if (!newName.empty()) {
            owner.SetDynamicInputPort(newName + u"-Accelerometer", Bit(inputs, wsiAccelerometerAlarm), 0);
        }
    }
    if ((flags2 & wsf2LowSignalAlarm) != 0) {
        if (!oldName.empty()) owner.RemoveDynamicInputPort(oldName + u"-Low-Signal");
        if (!newName.empty()) {
            // The alarm state is taken from the table again, so the renamed port starts with the
            // current value instead of waiting for the next signal report.
            owner.SetDynamicInputPort(newName + u"-Low-Signal", parameters.IsLowSignal() ? 1 : 0, 0);
        }
    }
}

void CWSDevicesMap::OnFlagsChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                  const SWSParameterChange& change) {
    const CWSDeviceParameters& parameters = device.GetParameters();
    const uint16_t flags = UInt16Of(change.New);
    // Marks the bits that differ: old 0x0003 and new 0x0006 give 0x0005. An absent old value
    // counts as 0, so a first report treats each set bit as changed; a removed value clears them
    // all, which withdraws the ports.
    const uint16_t changed = static_cast<uint16_t>(UInt16Of(change.Old) ^ flags);
    const uint16_t inputs = parameters.GetUInt16(wspInputStates, 0);
    for (const SOutputPort& output : kOutputs) {
        if ((changed & (output.ConnectedBit | output.StateBit)) == 0) continue;
        std::u16string name;
        // An output without a name has no port yet. OnOutputNameChange publishes it when the name
        // arrives and the connected bit is set.
        if (!parameters.GetWideString(output.NameId, name)) continue;
        // A change of state alone also comes through here and publishes the new value under the
        // same name.
        if ((flags & output.ConnectedBit) != 0) {
            owner.SetDynamicOutputPort(name, Bit(flags, output.StateBit));
        } else {
            owner.RemoveDynamicOutputPort(name);
        }
    }
    for (const SInputPort& input : kInputs) {
        if ((changed & (input.ConnectedBit | input.NormallyClosedBit)) == 0) continue;
        std::u16string name;
        if (!parameters.GetWideString(input.NameId, name)) continue;
        if ((flags & input.ConnectedBit) != 0) {
            // The last argument is 1 for a normally open input and 0 for a normally closed one. A
            // change of that bit alone is therefore enough to publish the port again.
            owner.SetDynamicInputPort(name, Bit(inputs, input.ValueBit),
                                      1 - Bit(flags, input.NormallyClosedBit));
        } else {
            owner.RemoveDynamicInputPort(name);
        }
    }
    std::u16string accelerometer;
    // Only starting or stopping matters here. Changes of the alarm value itself arrive with the
    // input states and are published by OnInputValuesChange.
    if ((changed & wsfAccelerometerRuns) != 0 && parameters.GetAccelerometerPortName(accelerometer)) {
        if ((flags & wsfAccelerometerRuns) != 0) {
            owner.SetDynamicInputPort(accelerometer, Bit(inputs, wsiAccelerometerAlarm), 0);
        } else {
            owner.RemoveDynamicInputPort(accelerometer);
        }
    }
}

void CWSDevicesMap::OnOutputNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                       const SWSParameterChange& change) {
    // DispatchChanges calls this for the two output names only, so an id other than the first is
    // the second.
    const SOutputPort& output = kOutputs[change.Id == wspOutput1Name ? 0 : 1];
    const uint16_t flags = device.GetParameters().GetUInt16(wspFlags, 0);
    const std::u16string oldName = NameOf(change.Old);
    const std::u16string newName = NameOf(change.New);
    // Withdrawn without looking at the connected bit, because the flags may have left the table
    // together with the name.
    if (!oldName.empty()) owner.RemoveDynamicOutputPort(oldName);
    // A name alone publishes nothing. If the output is not connected yet, OnFlagsChange publishes
    // it once the bit is set.
    if (!newName.empty() && (flags & output.ConnectedBit) != 0) {
        owner.SetDynamicOutputPort(newName, Bit(flags, output.StateBit));
    }
}

void CWSDevicesMap::OnInputNameChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                      const SWSParameterChange& change) {
    const SInputPort& input = kInputs[change.Id == wspInput1Name ? 0 : 1];
    const CWSDeviceParameters& parameters = device.GetParameters();
    const uint16_t flags = parameters.GetUInt16(wspFlags, 0);
    const uint16_t inputs = parameters.GetUInt16(wspInputStates, 0);
    const std::u16string oldName = NameOf(change.Old);
    const std::u16string newName = NameOf(change.New);
    // The old port goes first, so a rename does not leave the input published under two names. A
    // removed name ends here, as the new one is empty.
    if (!oldName.empty()) owner.RemoveDynamicInputPort(oldName);
    if (!newName.empty() && (flags & input.ConnectedBit) != 0) {
        // The value and the normally closed bit come from the table, so a newly named input shows
        // the state last reported.
        owner.SetDynamicInputPort(newName, Bit(inputs, input.ValueBit),
                                  1 - Bit(flags, input.NormallyClosedBit));
    }
}

void CWSDevicesMap::OnInputValuesChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                        const SWSParameterChange& change) {
    // A removed value publishes nothing. A first value counts as a change from 0, so ports published
    // before it arrived take its bits.
    if (!change.New || change.New->size() != 2) return;
    const CWSDeviceParameters& parameters = device.GetParameters();
    const uint16_t inputs = UInt16Of(change.New);
    // Old 0x0001 and new 0x0003 give 0x0002, so only the input behind that bit is published again.
    const uint16_t changed = static_cast<uint16_t>(UInt16Of(change.Old) ^ inputs);
    const uint16_t flags = parameters.GetUInt16(wspFlags, 0);
    for (const SInputPort& input : kInputs) {
        // An input that is not connected has no port; its value is read from the table when
        // OnFlagsChange publishes it.
        if ((changed & input.ValueBit) == 0 || (flags & input.ConnectedBit) == 0) continue;
        std::u16string name;
        if (!parameters.GetWideString(input.NameId, name)) continue;
        owner.SetDynamicInputPort(name, Bit(inputs, input.ValueBit), 1 - Bit(flags, input.NormallyClosedBit));
    }
    std::u16string accelerometer;
    // The alarm bit is passed on only while the accelerometer runs, since OnFlagsChange keeps its
    // port only for that time.
    if ((changed & wsiAccelerometerAlarm) != 0 && (flags & wsfAccelerometerRuns) != 0 &&
        parameters.GetAccelerometerPortName(accelerometer)) {
        owner.SetDynamicInputPort(accelerometer, Bit(inputs, wsiAccelerometerAlarm), 0);
    }
}

void CWSDevicesMap::OnFlags2Change(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                   const SWSParameterChange& change) {
    const uint16_t flags2 = UInt16Of(change.New);
    // The other bits of this parameter have no port, so a change among them ends here.
    if (((UInt16Of(change.Old) ^ flags2) & wsf2LowSignalAlarm) == 0) return;
    const CWSDeviceParameters& parameters = device.GetParameters();
    std::u16string name;
    const bool bNamed = parameters.GetLowSignalPortName(name);
    if ((flags2 & wsf2LowSignalAlarm) != 0) {
        if (!bNamed) return;
        // Published with the current state at once; the query scheduled next keeps the signal
        // strength up to date.
        owner.SetDynamicInputPort(name, parameters.IsLowSignal() ? 1 : 0, 0);
        ScheduleSignalQuery(device);
    } else {
        // Stopped also for a sensor that lost its name with its table.
        CancelTask(&m_signalTask, device.GetAddress());
        if (bNamed) owner.RemoveDynamicInputPort(name);
    }
}

void CWSDevicesMap::OnSignalChange(ICaptureDeviceDynamicPorts& owner, CWSDevice& device,
                                   const SWSParameterChange& change) {
    const CWSDeviceParameters& parameters = device.GetParameters();
    // The port exists only while the alarm is enabled. With the bit clear, publishing would bring
    // back a port that OnFlags2Change withdrew.
    if ((parameters.GetUInt16(wspFlags2, 0) & wsf2LowSignalAlarm) == 0) return;
    std::u16string name;
    if (!parameters.GetLowSignalPortName(name)) return;
    // A removed or malformed value leaves the port as it was.
    if (!change.New || change.New->size() != 1) return;
    // The record carries one side of the comparison; the other is read from the table. While
    // either is unknown nothing is published.
    const uint32_t otherId = change.Id == wspSignalStrength ? wspMinimalSignal : wspSignalStrength;
    uint8_t other = 0;
    if (!parameters.GetByte(otherId, other)) return;
    // Both bytes are signed. 0xBA is -70 and 0xC4 is -60, so a measured -70 against a minimum of
    // -60 raises the alarm. Read as unsigned, a measured 5 would wrongly fall below 0xC4.
    const int8_t value = static_cast<int8_t>((*change.New)[0]);
    const int8_t measured = change.Id == wspSignalStrength ? value : static_cast<int8_t>(other);
    const int8_t minimal = change.Id == wspSignalStrength ? static_cast<int8_t>(other) : value;
    // Strictly less: a signal equal to the minimum gives 0.
    owner.SetDynamicInputPort(name, measured < minimal ? 1 : 0, 0);
}

void CWSDevicesMap::ScheduleSignalQuery(CWSDevice& device) {
    const uint16_t address = device.GetAddress();
    // The sensor's presence timeout is in seconds and serves as the delay before the first query;
    // 20 becomes 20,000,000 microseconds.
    const int64_t delayUs = int64_t{device.GetParameters().GetPresenceTimeout()} * kMicrosecondsPerSecond;
    // One query task per sensor: a re-enabled alarm replaces the one it may have left.
    CancelTask(&m_signalTask, address);
    // Queued once here; ExecuteSignalQuery then asks to be rescheduled after each run until the
    // task is cancelled or the map shuts down.
    ScheduleTask(&m_signalTask, "device network timeout", delayUs, address);
}
