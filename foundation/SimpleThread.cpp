#include "foundation/SimpleThread.h"

#include "foundation/ExceptionHandling.h"
#include "foundation/Randomizer.h"
#include "platform/CrashReport.h"
#include "platform/Thread.h"

namespace {

std::atomic<int32_t> g_liveStartRecords{0};

}  // namespace

SSimpleThreadFunctionParameters::SSimpleThreadFunctionParameters() { g_liveStartRecords.fetch_add(1); }

SSimpleThreadFunctionParameters::~SSimpleThreadFunctionParameters() { g_liveStartRecords.fetch_sub(1); }

int32_t SSimpleThreadFunctionParameters::GetLiveCount() { return g_liveStartRecords.load(); }

bool CSimpleThread::Start(const char* name, uintptr_t parameter, uint32_t* threadId) {
    // The holder keeps the creator's reference until the end of Start.
    CStickyPtr<SSimpleThreadFunctionParameters> record = MakeSticky<SSimpleThreadFunctionParameters>();
    record->m_pThread = this;
    record->m_dwParameter = parameter;
    record->m_strThreadName = name ? name : "";
    record->AddRef();  // the new thread's

    m_hThread.Close();
    const int rc = m_hThread.Start(&CSimpleThread::SimpleThreadMain, record.Get(), kSimpleThreadStackSize,
                                   &record->m_dwThreadID);
    if (rc != 0) {
        m_dwLastError = rc;
        record->Release();  // the thread that never ran drops its own reference
    }
    if (threadId) *threadId = rc == 0 ? record->m_dwThreadID : 0;
    return m_hThread.IsStarted();
}

bool CSimpleThread::WaitForExit(uint32_t timeoutMs, uint32_t* exitCode) {
    return m_hThread.Join(timeoutMs, exitCode) == platform::WaitResult::kSignalled;
}

uint32_t CSimpleThread::SimpleThreadMain(void* startRecord) {
    auto* const record = static_cast<SSimpleThreadFunctionParameters*>(startRecord);
    // Kept here rather than in the record: the trace variable outlives the record by a few lines.
    const std::string threadName = record->m_strThreadName;
    platform::SetCurrentThreadName(threadName.c_str());

    uint32_t result = 0;
    InstallExceptionTranslator(true);
    {
        TRACE_FRAME("Win32 Thread Main");
        GetActiveRandomizer();
        SeedThreadRandom();

        CSimpleThread* const thread = record->m_pThread;
        uint32_t dwThreadID = platform::CurrentThreadId();
        thread->m_pOutermostFrame.store(&traceFrame_, std::memory_order_release);
        thread->m_dwThreadID.store(dwThreadID, std::memory_order_release);

        const char* szThreadName = threadName.c_str();
        TRACE_VARIABLE("szThreadName", &szThreadName, tvtString);
        TRACE_VARIABLE("dwThreadID", &dwThreadID, tvtInt32);

        const uintptr_t parameter = record->m_dwParameter;
        result = thread->Run(parameter);
        // From here on the thread object may already be gone: touch only locals.
        record->Release();
        traceFrame_.Close();
    }
    ReleaseThreadExceptionTranslator();
    platform::FreeThreadExVarsStorage();
    return result;
}
