/*
 * Pending device commands sit in a FIFO here, and a rule table decides which waiting command a new
 * one displaces. A new command is first turned into a self-contained entry, then, under the lock,
 * optionally checked against the pending ones and appended at the back; Dequeue takes from the
 * front. m_attachmentBytes equals the summed attachment sizes of the queued entries whenever the
 * lock is free, so code that adds or takes out an entry must adjust it within the same lock hold.
 * Methods ending in Locked rely on their caller holding the lock and pass displaced entries out,
 * so that these die after it is released.
 */
#include "device/CaptureDeviceCommandQueue.h"

#include <iterator>
#include <utility>

#include "foundation/TraceFrame.h"

namespace {

// Which fields a pending command must share with a new one to be replaced by it.
enum class EReplaceRule {
    // Nothing is replaced: repeated commands of such a type all stay queued, in order.
    None,
    StartStop,            // same callback, pending Start, same DeviceID, MediaType, Index
    ChannelSetting,       // Type, DeviceID, MediaType, Index, MediaStreamDestination
    DeviceSetting,        // Type, DeviceID
    IndexedSetting,       // Type, DeviceID, Index
    MediaTypeSetting,     // Type, DeviceID, MediaType
    ControlSetting,       // Type, DeviceID, MediaType, Index, MediaStreamDestination, Control
    NamedIndexedSetting,  // Type, DeviceID, Index, Name
    VideoChannelSetting,  // Type, DeviceID, VideoChannel
    NamedDeviceSetting,   // Type, DeviceID, Name
    CallRequest,          // first pending Type and DeviceID decides, by MonitorsChain
};

// Start and stop share one rule because a new command of either type looks for a pending start. A
// type without a case, such as kCommandTextMessage, falls to None, so a new command type
// accumulates in the queue until it is listed here.
EReplaceRule RuleForType(int32_t type) {
    switch (type) {
        case kCommandStartStreaming:
        case kCommandStopStreaming:
            return EReplaceRule::StartStop;
        case kCommandSetBitRate:
        case kCommandSetFrameRate:
        case kCommandSetImageSize:
        case kCommandSetChannelName:
        case kCommandSetInterlace:
        case kCommandSetSampleRate:
        case kCommandSetNumberOfChannels:
        case kCommandSetChannelAttributes:
        case kCommandEnableChannel:
        case kCommandRestartChannel:
        case kCommandRefreshEncoder:
        case kCommandSendMediaHeaders:
        case kCommandSetBaudRate:
            return EReplaceRule::ChannelSetting;
        case kCommandSetDeviceName:
        case kCommandRestartMachine:
        case kCommandSetMaximalPacketDataSize:
        case kCommandRestartController:
        case kCommandSetPhoneTextMessage:
        case kCommandEnableSendingPhoneTextMessages:
        case kCommandSetTime:
        case kCommandSendSMSOnContactAlarm:
        case kCommandSendSMSOnMotionDetection:
        case kCommandSendSMSOnLocationEvent:
        case kCommandSendSMSOnLowBatteryEvent:
        case kCommandSendSMSOnTemperatureEvent:
        case kCommandSendSMSOnStorageEvent:
        case kCommandSetDistanceTrigger:
        case kCommandSetMinimalTimeBetweenMessages:
        case kCommandSetRestartPeriod:
        case kCommandDeleteAllMediaOutputStreams:
        case kCommandSetMinimalPartialBatteryPower:
        case kCommandSetTimezone:
        case kCommandSetGeoFences:
            return EReplaceRule::DeviceSetting;
        case kCommandSetPortValue:
        case kCommandSetOutputPortName:
        case kCommandSetInputPortName:
        case kCommandSetTargetPhoneEntry:
        case kCommandAttachAudioChannelToVideo:
        case kCommandSetVMDRectangle:
        case kCommandSendImageSMS:
        case kCommandSetMediaOutputStream:
        case kCommandDeleteMediaOutputStream:
        case kCommandSetVMDSpacialThreshold:
        case kCommandSetVMDLightThreshold:
        case kCommandEnableVMD:
        case kCommandSetVideoFrameRotation:
            return EReplaceRule::IndexedSetting;
        case kCommandSetDefaultChannelIndex:
            return EReplaceRule::MediaTypeSetting;
        case kCommandSetChannelControlValue:
        case kCommandSetEncoderControlValue:
            return EReplaceRule::ControlSetting;
        case kCommandSetDynamicPortValue:
            return EReplaceRule::NamedIndexedSetting;
        case kCommandSetVMDOutputPort:
        case kCommandSetCameraPowerOutputPort:
            return EReplaceRule::VideoChannelSetting;
        case kCommandSetMinimumTemperature:
        case kCommandSetMaximumTemperature:
            return EReplaceRule::NamedDeviceSetting;
        case kCommandCallRequest:
            return EReplaceRule::CallRequest;
        default:
            return EReplaceRule::None;
    }
}

// Whether `pending` is replaced by `next` under `rule` (every rule but StartStop and CallRequest).
bool SettingMatches(EReplaceRule rule, const SCaptureDeviceCommand& pending,
                    const SCaptureDeviceCommand& next) {
    // Shared by all the rules below, so a case compares only the further fields that tell two
    // settings apart. A bit rate pending for Index 0 therefore survives a new bit rate for Index
    // 1, but not another one for Index 0 with the same media type and destination.
    if (pending.Type != next.Type || pending.DeviceID != next.DeviceID) return false;
    switch (rule) {
        case EReplaceRule::ChannelSetting:
            return pending.MediaType == next.MediaType && pending.Index == next.Index &&
                   pending.MediaStreamDestination == next.MediaStreamDestination;
        case EReplaceRule::DeviceSetting:
            return true;
        case EReplaceRule::IndexedSetting:
            return pending.Index == next.Index;
        case EReplaceRule::MediaTypeSetting:
            return pending.MediaType == next.MediaType;
        case EReplaceRule::ControlSetting:
            return pending.MediaType == next.MediaType && pending.Index == next.Index &&
                   pending.MediaStreamDestination == next.MediaStreamDestination &&
                   pending.Control == next.Control;
        case EReplaceRule::NamedIndexedSetting:
            return pending.Index == next.Index && pending.Name == next.Name;
        case EReplaceRule::VideoChannelSetting:
            return pending.VideoChannel == next.VideoChannel;
        case EReplaceRule::NamedDeviceSetting:
            return pending.Name == next.Name;
        default:
            return false;
    }
}

}  // namespace

CCaptureDeviceCommandQueue::~CCaptureDeviceCommandQueue() {
    // The entries' destructors release their callbacks; no other thread may use the queue now.
    m_entries.clear();
}

CCaptureDeviceCommandQueue::SEntry CCaptureDeviceCommandQueue::MakeEntry(const SCaptureDeviceCommand& command,
                                                                      ISticky* callback) {
    // Both conditions are needed: a null pointer with a positive size has nothing to copy, and a
    // negative size cast to size_t would become a huge length. Either case ends up as a command
    // with a null pointer and size 0.
    const bool hasAttachment = command.BinaryData != nullptr && command.BinaryDataSize > 0;
    const size_t attachmentSize = hasAttachment ? static_cast<size_t>(command.BinaryDataSize) : 0;
    SEntry entry{command, CStickyPtr<ISticky>(callback), {}};
    if (hasAttachment) entry.Attachment.assign(command.BinaryData, command.BinaryData + attachmentSize);
    // Until here the copied command still points at the sender's bytes. The new pointer stays good
    // when the entry is moved later, because moving a vector hands over its buffer instead of
    // copying it.
    entry.Command.BinaryData = hasAttachment ? entry.Attachment.data() : nullptr;
    entry.Command.BinaryDataSize = static_cast<int32_t>(attachmentSize);
    return entry;
}

size_t CCaptureDeviceCommandQueue::AppendLocked(SEntry& entry) {
    // Read before the move below, which leaves the entry's attachment empty.
    const size_t attachmentSize = entry.Attachment.size();
    // Subtracting from the bound avoids an overflowing sum, and cannot wrap because
    // m_attachmentBytes never exceeds the bound. With 60 MiB queued, an attachment of exactly 4
    // MiB still fits and one byte more is refused.
    if (m_entries.size() >= kMaxQueuedDeviceCommands ||
        attachmentSize > kMaxQueuedAttachmentBytes - m_attachmentBytes)
        return 0;
    m_attachmentBytes += attachmentSize;
    m_entries.push_back(std::move(entry));  // the attachment's buffer moves with it
    return m_entries.size();
}

// Does no replacement check of its own: a command queued this way joins any identical one already
// pending.
size_t CCaptureDeviceCommandQueue::Enqueue(const SCaptureDeviceCommand& command, ISticky* callback) {
    TRACE_FRAME("CDCQ::Enq");
    SEntry entry = MakeEntry(command, callback);
    CMutualExclusionLock lock(m_lock);
    const size_t count = AppendLocked(entry);
    lock.Unlock();
    return count;  // a refused `entry` releases its callback reference here, outside the lock
}

size_t CCaptureDeviceCommandQueue::CheckAndEnqueue(const SCaptureDeviceCommand& command, ISticky* callback,
                                                   bool& enqueue) {
    TRACE_FRAME("CDCQ::CAE");
    SEntry entry = MakeEntry(command, callback);  // copied before the lock: the hold stays short
    SEntry removed;                               // released after the lock is let go
    CMutualExclusionLock lock(m_lock);
    // The check runs first, so a replaced entry has already given back its slot and bytes when the
    // bounds are tested: with 4096 entries queued, a command that replaces one still fits. The new
    // command goes to the back and does not inherit the old position. A result of 0 with `enqueue`
    // true means a bound refused it.
    CheckIdenticalLocked(command, callback, enqueue, removed);
    const size_t count = enqueue ? AppendLocked(entry) : 0;
    lock.Unlock();
    return count;
}

bool CCaptureDeviceCommandQueue::Dequeue(SCaptureDeviceCommand& command, CStickyPtr<ISticky>& callback,
                                         std::vector<uint8_t>& attachment) {
    TRACE_FRAME("CDCQ::Deq");
    // Lives outside the locked block so that the outputs are filled in after the lock is released;
    // whatever the caller's `callback` held before is then let go without the lock.
    SEntry front;
    {
        CMutualExclusionLock lock(m_lock);
        if (m_entries.empty()) return false;
        front = std::move(m_entries.front());
        m_entries.pop_front();
        m_attachmentBytes -= front.Attachment.size();
    }
    attachment = std::move(front.Attachment);
    command = front.Command;
    // Taken from the caller's vector, since that now owns the bytes and `front` is about to be
    // destroyed.
    command.BinaryData = attachment.empty() ? nullptr : attachment.data();
    command.BinaryDataSize = static_cast<int32_t>(attachment.size());
    callback = std::move(front.Callback);  // the holder's reference replaces the entry's
    return true;
}

void CCaptureDeviceCommandQueue::RemoveCommandsWithCallback(ISticky* callback) {
    TRACE_FRAME("CDCQ::RCWC");
    // Without this return, null would match the entries queued without a callback and remove
    // commands that belong to nobody in particular.
    if (callback == nullptr) return;
    std::vector<SEntry> removed;  // released after the lock is let go
    // Like `removed`, declared before the locked block, so the references collected here are
    // dropped only once that block has ended.
    std::vector<CStickyPtr<ISticky>> detached;
    {
        CMutualExclusionLock lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->Callback.Get() != callback) {
                ++it;
            } else if (it->Command.Type == kCommandTextMessage) {
                detached.push_back(std::move(it->Callback));
                ++it;
            } else {
                // Must precede the move, after which the attachment's size reads 0 and the total
                // would stay too high.
                m_attachmentBytes -= it->Attachment.size();
                removed.push_back(std::move(*it));
                // Erasing from a deque invalidates iterators, so the loop goes on from the one
                // erase returns, the entry after the removed one.
                it = m_entries.erase(it);
            }
        }
    }
}

void CCaptureDeviceCommandQueue::CheckIdenticalCommand(const SCaptureDeviceCommand& command,
                                                       ISticky* callback, bool& enqueue) {
    TRACE_FRAME("CDCQ::CIC");
    SEntry removed;  // released after the lock is let go
    CMutualExclusionLock lock(m_lock);
    CheckIdenticalLocked(command, callback, enqueue, removed);
    lock.Unlock();
}

void CCaptureDeviceCommandQueue::CheckIdenticalLocked(const SCaptureDeviceCommand& command, ISticky* callback,
                                                      bool& enqueue, SEntry& removed) {
    // Holds for commands without a rule or without a match: they are simply queued.
    enqueue = true;
    const EReplaceRule rule = RuleForType(command.Type);
    if (rule == EReplaceRule::None) return;

    auto match = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        const SCaptureDeviceCommand& pending = it->Command;
        // Only a pending start can match, never a pending stop. Start then Stop from one callback
        // leaves neither queued; Start then Start keeps the newer; Stop then Start keeps both in
        // order. Two requests with a null callback count as coming from the same requester.
        if (rule == EReplaceRule::StartStop) {
            if (it->Callback.Get() == callback && pending.Type == kCommandStartStreaming &&
                pending.DeviceID == command.DeviceID && pending.MediaType == command.MediaType &&
                pending.Index == command.Index) {
                match = it;
                break;
            }
        } else if (rule == EReplaceRule::CallRequest) {
            // MonitorsChain is left out of the match on purpose: a request that differs in it must
            // still be found, because it makes the new one be refused.
            if (pending.Type == command.Type && pending.DeviceID == command.DeviceID) {
                match = it;
                break;
            }
        } else if (SettingMatches(rule, pending, command)) {
            match = it;
            break;
        }
    }
    // A stop with no pending start, or a withdrawal with no pending call request, is still queued,
    // so the device receives it.
    if (match == m_entries.end()) return;

    if (rule == EReplaceRule::CallRequest) {
        // Leaves before the removal below, so the pending request keeps its place.
        if (match->Command.MonitorsChain != command.MonitorsChain) {
            enqueue = false;  // another caller's request is pending: this one is refused
            return;
        }
        // From here on the pending request is removed in either case: Enable true queues the new
        // one instead, Enable false leaves nothing behind.
        enqueue = command.Enable;  // Enable false withdraws the pending request
    } else if (rule == EReplaceRule::StartStop) {
        // The setting rules have no branch here, so `enqueue` stays true and the newer value takes
        // over.
        enqueue = command.Type == kCommandStartStreaming;  // a stop cancels a pending start
    }
    m_attachmentBytes -= match->Attachment.size();
    // Handed out instead of destroyed here, because the lock is still held and dropping the last
    // callback reference would run the callback's destructor under it.
    removed = std::move(*match);
    m_entries.erase(match);
}

// A snapshot: other threads may change the count as soon as the lock is released, so it cannot
// promise that a later Dequeue finds an entry.
size_t CCaptureDeviceCommandQueue::GetCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_entries.size();
}
