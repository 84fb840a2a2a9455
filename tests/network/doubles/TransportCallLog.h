/*
 * Appends each completion to a list under a mutex and returns true to the caller whatever the
 * result was; Calls gives a copy of the list.
 */
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/DataTransportHandler.h"

// Every completion a connection reported, in the order it came. Any thread.
class TransportCallLog : public IDataTransportHandler {
public:
    struct Call {
        // Only the address is kept, not the bytes: compare it, but don't read through it once the
        // buffer may be gone.
        const void* data;
        int32_t bytes;
        int32_t result;
    };
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(Call{pData, iLength, iResult});
        return true;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};
