/*
 * Stands in for the manager a device talks to: calls leave their arguments or a count in public
 * fields, and answers come from fields the test sets beforehand. Events, messages and modes are
 * written under messagesMutex, so several threads may send them at once. The other records have no
 * lock and suit one thread at a time. Objects handed out, namely the two schedulers and the
 * stream, are members, so the manager must outlive the device that uses them.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "records/CaptureDeviceEvent.h"
#include "records/FilePublisherCB.h"
#include "records/MonitorMessage.h"
#include "tests/device/doubles/RecordingScheduler.h"

// A stream the recording manager "starts": counts its stops.
class CRecordedOutputStream : public IMediaOutputStream {
  public:
    int32_t AddRef() override { return ++refs; }
    // Reaching 0 deletes nothing, because the stream is a member of the manager. A test reads refs
    // to see whether starts and releases balance.
    int32_t Release() override { return --refs; }
    void Stop() override { ++stops; }
    std::atomic<int32_t> refs{0};
    int32_t stops = 0;
};

// The relay manager as a device sees it, recording every call. Owned by the test (the count never
// deletes). Its two schedulers are recording schedulers; either can be withdrawn by the test.
class CRecordingDeviceManager : public IDeviceMessagingManager {
  public:
    struct SMessage {
        SMonitorMessage Message;
        std::vector<uint8_t> Attachment;  // copied: the message only borrows it during the call
    };
    // What is kept of a StartStreamToServer call. The three wide strings and the number before the
    // device id are dropped.
    struct SStream {
        int32_t VideoChannel, AudioChannel;
        std::string Name;
        int32_t DeviceId;
        uintptr_t CommandContextId = 0;
    };

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    int32_t RefCount() const { return m_iRefs.load(); }

    void DistributeDeviceEvent(const SCaptureDeviceEvent& event) override {
        std::lock_guard<std::mutex> guard(messagesMutex);
        events.push_back(event);
    }
    // Events of `type` so far; safe while another thread posts.
    size_t CountEventsLocked(int32_t type) {
        // The mutex is not recursive, so a caller that already holds messagesMutex would block
        // itself here.
        std::lock_guard<std::mutex> guard(messagesMutex);
        size_t n = 0;
        for (const SCaptureDeviceEvent& e : events) n += e.Type == type ? 1 : 0;
        return n;
    }
    void DistributeDeviceStatus(const CCaptureDeviceStatus&) override { ++statusSent; }
    void DistributeDeviceRules(const CCaptureDeviceRules&) override { ++rulesSent; }
    int32_t DistributeMonitorMessage(const SMonitorMessage& message, int32_t mode) override {
        std::lock_guard<std::mutex> guard(messagesMutex);
        SMessage copy{message, {}};
        if (message.BinaryData != nullptr && message.BinaryDataSize > 0)
            copy.Attachment.assign(message.BinaryData, message.BinaryData + message.BinaryDataSize);
        // The copied pointer would dangle once the sender frees its buffer, so it is cleared and
        // the bytes are read from Attachment. BinaryDataSize keeps the sender's value.
        copy.Message.BinaryData = nullptr;
        messages.push_back(std::move(copy));
        // Pushed under the same lock as the message, so modes[i] belongs to messages[i] even when
        // threads interleave.
        modes.push_back(mode);
        return receivers;
    }
    bool GetRecordersStatus(CCaptureDeviceStatus&) override {
        // The status passed in is left as it came; the call is counted and reported as successful.
        ++recordersAsked;
        return true;
    }
    bool DistributeDevicePacketToRelevantMonitors(int32_t, SBinaryPacketFields*, int32_t kind,
                                                  bool) override {
        packetKinds.push_back(kind);
        return true;
    }
    void SetMaxPlaybackDataSize(int32_t size) override { maxPlaybackSizes.push_back(size); }
    void InsertActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) override {
        probes.push_back(probe);
    }
    void RemoveActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) override {
        // Removes every equal pointer: a probe inserted twice is gone after one removal. An
        // unknown probe changes nothing.
        std::erase(probes, probe);
    }
    void SetTimeServer(bool enabled, const std::string& server) override {
        timeServerEnabled = enabled;
        timeServer = server;
    }
    void SetTimeCheckCounter(int32_t value) override { timeCheckCounter = value; }
    void SetTimeFromServer(const std::u16string& text) override { timeTexts.push_back(text); }
    int32_t GetStorageFunctionalState() override { return storageState; }
    int64_t GetStorageSize() override { return storageSize; }
    IScheduler* GetScheduler() override {
        // Withdrawal wins over an override: with withScheduler false the device gets null even if
        // mainOverride is set.
        if (!withScheduler) return nullptr;
        return mainOverride != nullptr ? mainOverride : &scheduler;
    }
    IScheduler* GetTaskScheduler() override {
        if (!withTaskScheduler) return nullptr;
        return taskOverride != nullptr ? taskOverride : &taskScheduler;
    }
    IMediaOutputStream* StartStreamToServer(int32_t video, int32_t audio, const std::string& name,
                                            const std::u16string&, const std::u16string&,
                                            const std::u16string&, int32_t, int32_t deviceId,
                                            uintptr_t commandContextId) override {
        streams.push_back(SStream{video, audio, name, deviceId, commandContextId});
        // The caller receives one reference per start, on the same object each time. Two starts
        // give two entries in streams but refs of 2 on one stream, and stops adds up the stops of
        // both.
        stream.AddRef();
        return &stream;
    }

    // Events of `type` received.
    std::vector<SCaptureDeviceEvent> EventsOf(int32_t type) const {
        // Returns copies in order of arrival. No lock is taken, so call it when no other thread is
        // posting; CountEventsLocked serves while they are.
        std::vector<SCaptureDeviceEvent> found;
        for (const SCaptureDeviceEvent& e : events)
            if (e.Type == type) found.push_back(e);
        return found;
    }

    CRecordingScheduler scheduler;
    CRecordingScheduler taskScheduler;
    IScheduler* mainOverride =
        nullptr;  // a scheduler that runs tasks (a test clock), in place of `scheduler`
    IScheduler* taskOverride = nullptr;
    bool withScheduler = true;
    bool withTaskScheduler = true;
    std::vector<SCaptureDeviceEvent> events;
    std::vector<SMessage> messages;  // these two are guarded by messagesMutex while other threads send
    std::mutex messagesMutex;
    int32_t receivers = 1;  // what DistributeMonitorMessage answers
    std::vector<int32_t> modes;
    std::vector<int32_t> packetKinds;
    std::vector<int32_t> maxPlaybackSizes;
    std::vector<IActiveConnectionsCountProbe*> probes;
    std::vector<std::u16string> timeTexts;
    std::vector<SStream> streams;
    CRecordedOutputStream stream;
    // The publications asked for: the callback, the name and the bytes; the answer is the test's to give.
    int32_t PublishDeviceFile(IFilePublisherCB* pCallback, uint32_t, const std::u16string& name,
                              const uint8_t* pData, int32_t length) override {
        // The callback is stored without taking a reference. The name and bytes are copied and
        // replace those of the previous publication, so a test sees the latest one.
        publisher = pCallback;
        publishedName = name;
        publishedBytes.assign(pData, pData + length);
        // Answers are 1, 2, 3 and so on, so each publication gets its own number.
        return ++publications;
    }
    void ForgetFilePublisher(IFilePublisherCB* pCallback) override {
        // Clears the pointer only for its current holder: if A publishes, then B, forgetting A
        // leaves B in place. The published name and bytes stay readable.
        if (publisher == pCallback) publisher = nullptr;
    }
    IFilePublisherCB* publisher = nullptr;
    std::u16string publishedName;
    std::string publishedBytes;
    int32_t publications = 0;
    int32_t statusSent = 0;
    int32_t rulesSent = 0;
    int32_t recordersAsked = 0;
    bool timeServerEnabled = false;
    std::string timeServer;
    int32_t timeCheckCounter = 0;
    int32_t storageState = 0;
    int64_t storageSize = 0;

  private:
    std::atomic<int32_t> m_iRefs{0};
};
