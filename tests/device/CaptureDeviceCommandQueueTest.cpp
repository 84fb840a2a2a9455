/*
 * Checks the queue that holds device commands until a consumer takes them out: its order, the
 * rules that drop or replace pending commands, its limits and its use from several threads.
 * Commands enter either through CheckIdenticalCommand followed by Enqueue when the flag allows it,
 * or through CheckAndEnqueue, which does both as one step. The check is not a mere question, as it
 * already removes the pending entry that the new command replaces or cancels. Callbacks that count
 * their references show who owns them at each point, so they are declared before the queue that
 * refers to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/CaptureDeviceCommandQueue.h"

namespace {

// A requester identity as the relay manager hands it over (any counted object). Lives on the test's
// stack: the count is kept but never deletes, so tests can read it.
class CountedCallback : public ISticky {
  public:
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    int32_t Count() const { return m_iRefs.load(); }

  private:
    // Starts at 0 rather than 1, so the count is just the number of references the queue and the
    // holders have now. Atomic, because producers and the consumer change it at the same time in
    // the threaded test.
    std::atomic<int32_t> m_iRefs{0};
};

// The default device is the same for all callers, so two commands made without an identifier count
// as meant for one device. Tests pass another number when the device has to differ.
SCaptureDeviceCommand Command(int32_t type, int32_t deviceId = 5) {
    SCaptureDeviceCommand command;
    command.Type = type;
    command.DeviceID = deviceId;
    return command;
}

// Types of the queue's pending commands, oldest first (drains the queue).
std::vector<int32_t> DrainTypes(CCaptureDeviceCommandQueue& queue, std::vector<int32_t>* values = nullptr) {
    std::vector<int32_t> types;
    SCaptureDeviceCommand command;
    CStickyPtr<ISticky> callback;
    std::vector<uint8_t> attachment;
    // Dequeue returns false on an empty queue, which ends the loop. A failed call leaves its
    // outputs alone, so `callback` keeps the last entry's reference until this function returns.
    while (queue.Dequeue(command, callback, attachment)) {
        types.push_back(command.Type);
        if (values) values->push_back(command.Value);
    }
    return types;
}

// CheckIdenticalCommand, then Enqueue when it allows; returns the flag.
bool Submit(CCaptureDeviceCommandQueue& queue, const SCaptureDeviceCommand& command,
            ISticky* callback = nullptr) {
    // Starts as false, so a true result can only come from the check.
    bool enqueue = false;
    // The check and the append are two separate calls, and another thread could queue something
    // between them. Tests that need both as one step use CheckAndEnqueue.
    queue.CheckIdenticalCommand(command, callback, enqueue);
    if (enqueue) queue.Enqueue(command, callback);
    return enqueue;
}

}  // namespace

TEST(CaptureDeviceCommandQueueTest, DequeueOnAnEmptyQueueFailsAndLeavesTheOutputsAlone) {
    CCaptureDeviceCommandQueue queue;
    CountedCallback holderObject;
    // Each output starts with a recognizable value, so a Dequeue that cleared one of them before
    // noticing the empty queue would be caught.
    SCaptureDeviceCommand command = Command(kCommandSetTime, 77);
    CStickyPtr<ISticky> callback(&holderObject);
    std::vector<uint8_t> attachment{1, 2, 3};
    EXPECT_FALSE(queue.Dequeue(command, callback, attachment));
    EXPECT_EQ(command.Type, kCommandSetTime);
    EXPECT_EQ(command.DeviceID, 77);
    EXPECT_EQ(callback.Get(), &holderObject);
    EXPECT_EQ(attachment, (std::vector<uint8_t>{1, 2, 3}));
}

// Enqueue returns the number of pending commands including the new one, here 1, 2 and 3. Two of
// the three entries carry the requester, hence a count of 2.
TEST(CaptureDeviceCommandQueueTest, EnqueueCountsUpAndDequeueHandsOutOldestFirstWithTheCallbackReference) {
    CountedCallback requester;  // declared first: it outlives the queue's references
    CCaptureDeviceCommandQueue queue;
    EXPECT_EQ(queue.Enqueue(Command(kCommandSetTime), &requester), 1u);
    EXPECT_EQ(queue.Enqueue(Command(kCommandRestartMachine), nullptr), 2u);
    EXPECT_EQ(queue.Enqueue(Command(kCommandTextMessage), &requester), 3u);
    EXPECT_EQ(requester.Count(), 2);

    SCaptureDeviceCommand command;
    std::vector<uint8_t> attachment;
    {
        // The inner scope ends the holder's life, so its release can be seen: the count is still 2
        // inside, with one reference in the holder and one in the third entry, and 1 after the
        // brace.
        CStickyPtr<ISticky> callback;
        ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
        EXPECT_EQ(command.Type, kCommandSetTime);
        EXPECT_EQ(callback.Get(), &requester);
        EXPECT_EQ(requester.Count(), 2);  // the entry's reference became the holder's
    }
    EXPECT_EQ(requester.Count(), 1);
    CStickyPtr<ISticky> callback;
    ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
    EXPECT_EQ(command.Type, kCommandRestartMachine);
    EXPECT_EQ(callback.Get(), nullptr);
    // The third command is left in the queue on purpose. Its reference is released when the queue
    // is destroyed, which happens before the requester goes away.
    EXPECT_EQ(queue.GetCount(), 1u);
}

// With nothing pending there is nothing to replace, cancel or conflict with, so the flag must be
// set for every type in the range, including numbers that have no rule, such as -1.
TEST(CaptureDeviceCommandQueueTest, CheckOnAnEmptyQueueAlwaysAllowsQueueing) {
    CCaptureDeviceCommandQueue queue;
    for (int32_t type = -1; type <= 120; ++type) {
        SCaptureDeviceCommand command = Command(type);
        bool enqueue = false;
        queue.CheckIdenticalCommand(command, nullptr, enqueue);
        EXPECT_TRUE(enqueue) << type;
    }
}

TEST(CaptureDeviceCommandQueueTest, NewerSettingReplacesThePendingOneOnlyWhenItsRuleFieldsMatch) {
    // Each case queues `pending`, then submits `next` (same Type unless changed by `change`).
    struct Case {
        const char* name;
        int32_t type;
        // Lambdas without captures convert to this plain function pointer, so a row can edit any
        // field of the new command.
        void (*change)(SCaptureDeviceCommand& next);  // applied to the new command
        bool replaced;
    };
    // Each row changes at most a field or two. Where `replaced` is true the rule ignores the
    // changed field, and where it is false the rule compares it. For example, a bit rate for
    // another index stays beside the pending one, while a device name with another index still
    // replaces it, because only the device counts there.
    const Case cases[] = {
        {"bit rate, same channel", kCommandSetBitRate, [](SCaptureDeviceCommand&) {}, true},
        {"bit rate, other index", kCommandSetBitRate, [](SCaptureDeviceCommand& c) { c.Index = 1; }, false},
        {"bit rate, other media type", kCommandSetBitRate, [](SCaptureDeviceCommand& c) { c.MediaType = 2; },
         false},
        {"bit rate, other destination", kCommandSetBitRate,
         [](SCaptureDeviceCommand& c) { c.MediaStreamDestination = 1; }, false},
        {"baud rate, same channel", kCommandSetBaudRate, [](SCaptureDeviceCommand&) {}, true},
        {"device name, other index", kCommandSetDeviceName, [](SCaptureDeviceCommand& c) { c.Index = 9; },
         true},
        {"device name, other device", kCommandSetDeviceName, [](SCaptureDeviceCommand& c) { c.DeviceID = 6; },
         false},
        {"geo-fences", kCommandSetGeoFences, [](SCaptureDeviceCommand&) {}, true},
        {"SMS on storage event", kCommandSendSMSOnStorageEvent, [](SCaptureDeviceCommand&) {}, true},
        {"port value, same port", kCommandSetPortValue, [](SCaptureDeviceCommand& c) { c.MediaType = 2; },
         true},
        {"port value, other port", kCommandSetPortValue, [](SCaptureDeviceCommand& c) { c.Index = 3; },
         false},
        {"default channel, same media type", kCommandSetDefaultChannelIndex,
         [](SCaptureDeviceCommand& c) { c.Index = 4; }, true},
        {"default channel, other media type", kCommandSetDefaultChannelIndex,
         [](SCaptureDeviceCommand& c) { c.MediaType = 2; }, false},
        {"control value, same control", kCommandSetChannelControlValue, [](SCaptureDeviceCommand&) {}, true},
        {"control value, other control", kCommandSetEncoderControlValue,
         [](SCaptureDeviceCommand& c) { c.Control = 8; }, false},
        {"dynamic port, same name", kCommandSetDynamicPortValue, [](SCaptureDeviceCommand&) {}, true},
        {"dynamic port, other name", kCommandSetDynamicPortValue,
         [](SCaptureDeviceCommand& c) { c.Name = u"B"; }, false},
        {"VMD output port, same video channel", kCommandSetVMDOutputPort,
         [](SCaptureDeviceCommand& c) { c.Index = 2; }, true},
        {"camera power port, other video channel", kCommandSetCameraPowerOutputPort,
         [](SCaptureDeviceCommand& c) { c.VideoChannel = 1; }, false},
        {"minimum temperature, same name", kCommandSetMinimumTemperature,
         [](SCaptureDeviceCommand& c) { c.Index = 2; }, true},
        {"maximum temperature, other name", kCommandSetMaximumTemperature,
         [](SCaptureDeviceCommand& c) { c.Name = u"B"; }, false},
        {"text messages are never replaced", kCommandTextMessage, [](SCaptureDeviceCommand&) {}, false},
        {"unknown type", 200, [](SCaptureDeviceCommand&) {}, false},
        {"same rule, other type", kCommandSetBitRate,
         [](SCaptureDeviceCommand& c) { c.Type = kCommandSetFrameRate; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedCallback pendingOwner;
        CCaptureDeviceCommandQueue queue;
        SCaptureDeviceCommand pending = Command(c.type);
        // These starting values must differ from the ones the rows write (media type 1 against 2,
        // name A against B, video channel 0 against 1). Otherwise a row meant to differ would
        // match.
        pending.MediaType = 1;
        pending.Name = u"A";
        pending.VideoChannel = 0;
        pending.Value = 1;
        // Copied before the row's change, so the two commands differ only in Value, which no rule
        // may compare, and in what the row alters.
        SCaptureDeviceCommand next = pending;
        next.Value = 2;
        c.change(next);
        queue.Enqueue(pending, &pendingOwner);
        // Its position reveals where the new command lands. After a replacement the order is this
        // one, then the new one; without a replacement the old one still comes first.
        queue.Enqueue(Command(kCommandRestartController, 99), nullptr);  // an unrelated command between

        bool enqueue = false;
        queue.CheckIdenticalCommand(next, nullptr, enqueue);
        // The flag is true in both outcomes. A replacement is not reported through it, since the
        // check has already removed the old entry and the new command still has to be appended.
        EXPECT_TRUE(enqueue);
        if (enqueue) queue.Enqueue(next, nullptr);
        // Read before the queue is drained, because taking the entry out would also release its
        // callback and hide the difference.
        EXPECT_EQ(pendingOwner.Count(), c.replaced ? 0 : 1);  // a removed entry released its callback
        std::vector<int32_t> values;
        const std::vector<int32_t> types = DrainTypes(queue, &values);
        if (c.replaced) {
            EXPECT_EQ(types, (std::vector<int32_t>{kCommandRestartController, next.Type}));
            EXPECT_EQ(values.back(), 2);  // the newer one, at the back
        } else {
            EXPECT_EQ(types, (std::vector<int32_t>{c.type, kCommandRestartController, next.Type}));
        }
    }
}

TEST(CaptureDeviceCommandQueueTest, StopCancelsAPendingStartOfTheSameRequesterOnly) {
    CountedCallback first, second;
    SCaptureDeviceCommand start = Command(kCommandStartStreaming);
    start.MediaType = 1;
    start.Index = 0;
    SCaptureDeviceCommand stop = start;
    stop.Type = kCommandStopStreaming;

    CCaptureDeviceCommandQueue queue;
    EXPECT_TRUE(Submit(queue, start, &first));
    // The start had not been carried out yet, so the pair cancels out: the check removes the
    // start, releases its callback and refuses the stop.
    EXPECT_FALSE(Submit(queue, stop, &first));
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(first.Count(), 0);

    EXPECT_TRUE(Submit(queue, start, &first));
    // The start belongs to another requester who still wants the stream, so both commands remain,
    // in order.
    EXPECT_TRUE(Submit(queue, stop, &second));
    EXPECT_EQ(DrainTypes(queue), (std::vector<int32_t>{kCommandStartStreaming, kCommandStopStreaming}));

    // A second start of the same requester replaces the first; another channel's start is passed over.
    SCaptureDeviceCommand otherChannel = start;
    otherChannel.Index = 1;
    EXPECT_TRUE(Submit(queue, otherChannel, &first));
    EXPECT_TRUE(Submit(queue, start, &first));
    EXPECT_TRUE(Submit(queue, start, &first));
    EXPECT_EQ(queue.GetCount(), 2u);
    // Two entries are pending here, one start for each channel. The stop removes the one for its
    // own channel and leaves the start with index 1.
    EXPECT_FALSE(Submit(queue, stop, &first));
    EXPECT_EQ(queue.GetCount(), 1u);
}

TEST(CaptureDeviceCommandQueueTest, CallRequestIsRefusedWhileAnotherCallersRequestIsPending) {
    SCaptureDeviceCommand call = Command(kCommandCallRequest);
    // Callers are told apart by this chain. All submissions here pass no callback, so the
    // requester plays no part in the decision.
    call.MonitorsChain = u"12";
    call.Enable = true;
    SCaptureDeviceCommand otherCaller = call;
    otherCaller.MonitorsChain = u"13,12";
    SCaptureDeviceCommand withdraw = call;
    // A request with Enable false takes back the caller's own pending request instead of making a
    // new one.
    withdraw.Enable = false;

    CCaptureDeviceCommandQueue queue;
    EXPECT_TRUE(Submit(queue, call));
    // The refused command leaves the pending request untouched, which the count of 1 confirms.
    EXPECT_FALSE(Submit(queue, otherCaller));
    EXPECT_EQ(queue.GetCount(), 1u);
    EXPECT_TRUE(Submit(queue, call));  // the same caller again replaces its request
    EXPECT_EQ(queue.GetCount(), 1u);
    EXPECT_FALSE(Submit(queue, withdraw));  // withdrawn: nothing pending, nothing queued
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_TRUE(Submit(queue, otherCaller));  // now the line is free

    SCaptureDeviceCommand otherDevice = call;
    // The rule works for each device separately: a request pending for device 5 does not block the
    // same caller's request for device 6.
    otherDevice.DeviceID = 6;
    EXPECT_TRUE(Submit(queue, otherDevice));
    EXPECT_EQ(queue.GetCount(), 2u);
}

TEST(CaptureDeviceCommandQueueTest, RemovingACallbackKeepsItsTextMessagesWithoutTheCallback) {
    CountedCallback gone, stays;
    CCaptureDeviceCommandQueue queue;
    queue.Enqueue(Command(kCommandSetTime), &gone);
    queue.Enqueue(Command(kCommandTextMessage), &gone);
    queue.Enqueue(Command(kCommandSetDeviceName), &stays);
    queue.Enqueue(Command(kCommandStartStreaming), &gone);
    EXPECT_EQ(gone.Count(), 3);

    // A null callback must match nothing, so all four commands stay.
    queue.RemoveCommandsWithCallback(nullptr);
    EXPECT_EQ(queue.GetCount(), 4u);
    queue.RemoveCommandsWithCallback(&gone);
    // All three references are gone although only two commands were removed. The text message
    // stays in its place in the queue but gives up its callback, so it is still delivered, with
    // nobody to answer to.
    EXPECT_EQ(gone.Count(), 0);
    EXPECT_EQ(stays.Count(), 1);

    SCaptureDeviceCommand command;
    CStickyPtr<ISticky> callback;
    std::vector<uint8_t> attachment;
    ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
    EXPECT_EQ(command.Type, kCommandTextMessage);
    EXPECT_EQ(callback.Get(), nullptr);
    ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
    EXPECT_EQ(command.Type, kCommandSetDeviceName);
    EXPECT_EQ(callback.Get(), &stays);
    EXPECT_FALSE(queue.Dequeue(command, callback, attachment));
}

TEST(CaptureDeviceCommandQueueTest, QueuedAttachmentIsACopyThatOutlivesTheSendersBuffer) {
    CCaptureDeviceCommandQueue queue;
    {
        std::vector<uint8_t> senders{'f', 'e', 'n', 'c', 'e'};
        SCaptureDeviceCommand command = Command(kCommandSetGeoFences);
        command.BinaryData = senders.data();
        command.BinaryDataSize = static_cast<int32_t>(senders.size());
        queue.Enqueue(command, nullptr);
        // Overwritten before the buffer is freed, so a queue that kept only the pointer could not
        // still show "fence" by luck.
        senders.assign(senders.size(), 'x');
    }
    queue.Enqueue(Command(kCommandSetTime), nullptr);

    SCaptureDeviceCommand command;
    CStickyPtr<ISticky> callback;
    std::vector<uint8_t> attachment;
    ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
    ASSERT_EQ(command.BinaryDataSize, 5);
    // The command points into the vector handed out with it, so BinaryData is valid only while
    // that vector is neither changed nor destroyed.
    EXPECT_EQ(command.BinaryData, attachment.data());
    EXPECT_EQ(std::string(attachment.begin(), attachment.end()), "fence");
    // The same output variables are used again. A command without an attachment must clear the
    // pointer, the size and the bytes left over from the one before.
    ASSERT_TRUE(queue.Dequeue(command, callback, attachment));
    EXPECT_EQ(command.BinaryData, nullptr);
    EXPECT_EQ(command.BinaryDataSize, 0);
    EXPECT_TRUE(attachment.empty());
}

TEST(CaptureDeviceCommandQueueTest, FullQueueRefusesFurtherCommands) {
    CountedCallback requester;  // declared first: it outlives the queue's references
    CCaptureDeviceCommandQueue queue;
    for (size_t i = 0; i < kMaxQueuedDeviceCommands; ++i)
        ASSERT_EQ(queue.Enqueue(Command(kCommandSetTime), nullptr), i + 1);
    // A refusal returns 0, which cannot be confused with success, since a queued command always
    // counts itself. The refused call must not keep a reference to the requester either.
    EXPECT_EQ(queue.Enqueue(Command(kCommandSetTime), &requester), 0u);
    EXPECT_EQ(requester.Count(), 0);
    EXPECT_EQ(queue.GetCount(), kMaxQueuedDeviceCommands);

    // Attachments are bounded together: the one that would pass the total is refused.
    CCaptureDeviceCommandQueue attachments;
    // Just over half of the limit, so one block fits and two do not. With a limit of 100 bytes, a
    // block would have 51, and two would need 102. Only one command is pending then, so it is the
    // byte total that refuses the second.
    std::vector<uint8_t> block(kMaxQueuedAttachmentBytes / 2 + 1, 0xAB);
    SCaptureDeviceCommand command = Command(kCommandSend);
    command.BinaryData = block.data();
    command.BinaryDataSize = static_cast<int32_t>(block.size());
    EXPECT_EQ(attachments.Enqueue(command, nullptr), 1u);
    EXPECT_EQ(attachments.Enqueue(command, nullptr), 0u);
    SCaptureDeviceCommand out;
    CStickyPtr<ISticky> callback;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(attachments.Dequeue(out, callback, bytes));
    EXPECT_EQ(attachments.Enqueue(command, nullptr), 1u);  // room again once taken out
}

TEST(CaptureDeviceCommandQueueTest, DestructionReleasesEveryCallback) {
    CountedCallback requester;
    {
        // The inner scope destroys the queue with both commands still pending, including a text
        // message, and each must give its reference back.
        CCaptureDeviceCommandQueue queue;
        queue.Enqueue(Command(kCommandSetTime), &requester);
        queue.Enqueue(Command(kCommandTextMessage), &requester);
        EXPECT_EQ(requester.Count(), 2);
    }
    EXPECT_EQ(requester.Count(), 0);
}

TEST(CaptureDeviceCommandQueueTest, ConcurrentProducersAndConsumerLoseNothing) {
    CountedCallback requester;  // declared first: it outlives the queue's references
    CCaptureDeviceCommandQueue queue;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&queue, &requester, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Text messages have no replacement rule, so it does no harm that other threads
                // act between the check and the append. Every submission has to arrive as a
                // command of its own.
                SCaptureDeviceCommand command = Command(kCommandTextMessage, p);  // never replaced
                bool enqueue = false;
                queue.CheckIdenticalCommand(command, &requester, enqueue);
                if (enqueue) queue.Enqueue(command, &requester);
            }
        });
    }
    threads.emplace_back([&queue, &taken] {
        SCaptureDeviceCommand command;
        std::vector<uint8_t> attachment;
        // The number of attempts is bounded, so if commands were lost the consumer would still end
        // and the total below would fail instead of the test hanging in join.
        for (int spins = 0; spins < 10'000'000 && taken.load() < kProducers * kPerProducer; ++spins) {
            CStickyPtr<ISticky> callback;
            if (queue.Dequeue(command, callback, attachment)) ++taken;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken.load(), kProducers * kPerProducer);
    // Read after all threads have ended: each reference taken by the queue has passed to the
    // consumer's holder, which releases it at the end of its turn.
    EXPECT_EQ(requester.Count(), 0);
}

// The returned number is the count of pending commands after the append: 1 for the first rate, 1
// again for its replacement and 2 with the start. For the stop it is 0 although the rate is still
// pending, because nothing was appended.
TEST(CaptureDeviceCommandQueueTest, CheckAndEnqueueAppliesTheRulesThenAppends) {
    CCaptureDeviceCommandQueue queue;
    CountedCallback requester;
    bool enqueue = false;
    SCaptureDeviceCommand rate = Command(kCommandSetBitRate);
    rate.Value = 1;
    EXPECT_EQ(queue.CheckAndEnqueue(rate, nullptr, enqueue), 1u);
    EXPECT_TRUE(enqueue);
    rate.Value = 2;
    EXPECT_EQ(queue.CheckAndEnqueue(rate, nullptr, enqueue), 1u);  // replaced, not doubled
    SCaptureDeviceCommand start = Command(kCommandStartStreaming);
    EXPECT_EQ(queue.CheckAndEnqueue(start, &requester, enqueue), 2u);
    EXPECT_EQ(requester.Count(), 1);
    // A stop cancels the pending start and is not queued itself.
    EXPECT_EQ(queue.CheckAndEnqueue(Command(kCommandStopStreaming), &requester, enqueue), 0u);
    EXPECT_FALSE(enqueue);
    EXPECT_EQ(requester.Count(), 0);
    std::vector<int32_t> values;
    EXPECT_EQ(DrainTypes(queue, &values), std::vector<int32_t>{kCommandSetBitRate});
    EXPECT_EQ(values, std::vector<int32_t>{2});
}

// Many threads queue newer values of one setting: with the check and the append under one hold, at most
// one of them is ever pending.
TEST(CaptureDeviceCommandQueueTest, CheckAndEnqueueFromManyThreadsNeverDoublesASetting) {
    CCaptureDeviceCommandQueue queue;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < 500; ++i) {
                // The type and the device are the same in all 2000 submissions, so each one
                // matches whatever is pending and must replace it.
                SCaptureDeviceCommand name = Command(kCommandSetDeviceName);
                // Gives each submission its own value: thread 3, for instance, uses 3000 to 3499,
                // and no two threads overlap.
                name.Value = t * 1000 + i;
                bool enqueue = false;
                queue.CheckAndEnqueue(name, nullptr, enqueue);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Only the count is checked. Which value survives depends on which thread came last.
    EXPECT_EQ(queue.GetCount(), 1u);
}
