#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"
#include "sensors/CaptureDeviceDynamicPorts.h"
#include "sensors/WiredSender.h"

// Test-owned doubles: AddRef/Release count holders but never delete (the test keeps the object).

// Records every frame handed to SendToWire.
class RecordingWiredSender final : public IWiredSender {
  public:
    struct SFrame {
        uint8_t Command;
        uint8_t Index;
        uint16_t Address;
        std::vector<uint8_t> Data;
    };
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    bool SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                    const uint8_t* data) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.push_back({command, index, address, std::vector<uint8_t>(data, data + length)});
        return true;
    }
    std::vector<SFrame> Frames() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.clear();
    }
    int32_t Refs() const { return m_refs; }

  private:
    std::mutex m_mutex;
    std::vector<SFrame> m_frames;
    std::atomic<int32_t> m_refs{0};
};

// Records every port call as one line of text: "in+ name=value/flag", "in- name", "out+ name=value",
// "out- name" (names converted to UTF-8).
class RecordingPortOwner final : public ICaptureDeviceDynamicPorts {
  public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t flag) override;
    void RemoveDynamicInputPort(const std::u16string& name) override;
    void SetDynamicOutputPort(const std::u16string& name, int32_t value) override;
    void RemoveDynamicOutputPort(const std::u16string& name) override;
    std::vector<std::string> Calls();
    void Clear();
    int32_t Refs() const { return m_refs; }

  private:
    void Add(std::string line);
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::atomic<int32_t> m_refs{0};
};

// A scheduler that only records: queued runs wait until the test runs or drops them. Runs are matched
// as the real scheduler matches them (task object, or execute function, and both contexts).
class ManualScheduler final : public IScheduler {
  public:
    struct SRun {
        int64_t DelayUs;
        std::string Name;
        IScheduledTask* Task;
        ScheduledExecuteFunction Execute;
        ScheduledAbortFunction Abort;
        uintptr_t Context1;
        uintptr_t Context2;
    };
    ~ManualScheduler() override;
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }

    bool Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                  ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort, uintptr_t context1,
                  uintptr_t context2) override;
    bool RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                uintptr_t context1, uintptr_t context2) override;
    int32_t RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override;
    int32_t AbortAll() override;
    bool FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override;
    bool FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                              uintptr_t context2) override;
    int32_t Poll() override { return 1; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int32_t GetNumberOfDueTasks() override { return 0; }
    int32_t DumpQueue(char*, int32_t) override { return 0; }
    bool Wait(CManualResetEvent*, uint32_t) override { return false; }
    int32_t GetQueueLength() override;

    // The queued runs, oldest first.
    std::vector<SRun> Runs();
    // The queued runs named `name` with context 1 = `context1` (and delay `delayUs`, unless -1).
    std::vector<SRun> RunsOf(const std::string& name, uintptr_t context1, int64_t delayUs = -1);
    // Runs the first queued run named `name` with context 1 `context1` (and delay `delayUs`, unless
    // -1); a run that asks is queued again. False when there is none.
    bool RunOne(const std::string& name, uintptr_t context1, int64_t delayUs = -1);

  private:
    std::mutex m_mutex;
    std::vector<SRun> m_runs;
    std::atomic<int32_t> m_refs{0};
};
