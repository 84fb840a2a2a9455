#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "records/CaptureDeviceCommand.h"

// The queue refuses commands beyond these bounds (Enqueue returns 0). Commands for a device that stays
// away pile up here, and they come from peers: the bounds keep a flood from taking unbounded memory
// while leaving far more room than any real backlog of settings needs.
constexpr size_t kMaxQueuedDeviceCommands = 4096;
constexpr size_t kMaxQueuedAttachmentBytes = 64u * 1024 * 1024;  // all queued attachments together

// Device commands that wait until their device can take them (the relay manager's commands towards
// devices; the commands a push-notification device fetches when it wakes up). Each command may carry a
// callback object that identifies who asked for it. Before a command is queued, CheckIdenticalCommand
// drops the pending command that the new one makes pointless (a newer value of the same setting, a
// stop that cancels a pending start), so a device coming back after a long absence does not replay a
// stale series of settings.
//
// The queue keeps its own copy of each command's attachment: the record only borrows its attachment,
// and the sender's bytes are long gone when the command leaves the queue.
//
// Thread-safe: every operation holds the queue's lock for its whole length. Callbacks are released
// after the lock is let go. CheckIdenticalCommand and Enqueue are two lock holds: another thread's
// command may be queued between them; CheckAndEnqueue does both under one hold.
class CCaptureDeviceCommandQueue {
  public:
    CCaptureDeviceCommandQueue() = default;
    // Releases the callback of every entry.
    ~CCaptureDeviceCommandQueue();
    CCaptureDeviceCommandQueue(const CCaptureDeviceCommandQueue&) = delete;
    CCaptureDeviceCommandQueue& operator=(const CCaptureDeviceCommandQueue&) = delete;

    // Appends a copy of `command` (with a copy of its attachment) and a counted reference on
    // `callback` (may be null). Returns the number of entries after the append; 0 when the queue is
    // full (kMaxQueuedDeviceCommands entries, or the attachment would pass kMaxQueuedAttachmentBytes),
    // and then nothing was queued.
    size_t Enqueue(const SCaptureDeviceCommand& command, ISticky* callback);

    // Takes the oldest entry: copies its command to `command`, hands its callback reference to
    // `callback` and its attachment bytes to `attachment`, to which the command's BinaryData then
    // points (null and size 0 without an attachment); the caller keeps `attachment` alive while it uses
    // the command. False when the queue is empty, and then the outputs are left unchanged.
    bool Dequeue(SCaptureDeviceCommand& command, CStickyPtr<ISticky>& callback,
                 std::vector<uint8_t>& attachment);

    // Detaches `callback` from every entry that carries it: a "Text Message" (type 79) stays queued
    // without a callback, every other such entry is removed. Nothing happens for null.
    void RemoveCommandsWithCallback(ISticky* callback);

    // Sets `enqueue` to true, then removes at most one pending entry that `command` replaces (the oldest
    // that matches the rule of the command's type) and may clear `enqueue`: a "Stop Streaming" that
    // cancels a pending "Start Streaming" of the same requester, a "Call Request" while another
    // caller's request is pending, or a "Call Request" withdrawn (Enable false). The caller queues the
    // command with Enqueue only when `enqueue` is true.
    void CheckIdenticalCommand(const SCaptureDeviceCommand& command, ISticky* callback, bool& enqueue);

    // CheckIdenticalCommand, then Enqueue when `enqueue` came out true, all under one hold of the lock,
    // so no other thread's command can slip in between the check and the append. Returns the number of
    // entries after the append; 0 when nothing was appended (`enqueue` false, or the queue is full).
    size_t CheckAndEnqueue(const SCaptureDeviceCommand& command, ISticky* callback, bool& enqueue);

    // The number of entries.
    size_t GetCount() const;

  private:
    struct SEntry {
        SCaptureDeviceCommand Command;
        CStickyPtr<ISticky> Callback;
        std::vector<uint8_t> Attachment;  // the command's BinaryData points here while queued
    };

    // A queued copy of `command` with its own attachment and a reference on `callback`.
    static SEntry MakeEntry(const SCaptureDeviceCommand& command, ISticky* callback);
    // With the lock held: appends `entry` (moved from) unless the queue is full; the count after the
    // append, or 0 and `entry` untouched.
    size_t AppendLocked(SEntry& entry);
    // With the lock held: the check of CheckIdenticalCommand; the replaced entry is moved to `removed`
    // so the caller releases it after the lock.
    void CheckIdenticalLocked(const SCaptureDeviceCommand& command, ISticky* callback, bool& enqueue,
                              SEntry& removed);

    std::deque<SEntry> m_entries;
    size_t m_attachmentBytes = 0;
    mutable CMutualExclusion m_lock;
};
