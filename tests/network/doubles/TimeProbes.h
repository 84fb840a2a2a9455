/*
 * Keeps two separate lists, global times and sync pairs, under one mutex. Each list keeps its own
 * arrival order, but the order between a global time and a sync is not recorded. The getters
 * return copies, so a result taken earlier doesn't grow with later reports.
 */
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "network/RelayCoreServices.h"

// The relay manager's time probes: record every value they are given.
class RecordingTimeProbes : public IGlobalTimeProbe, public ITimestampSyncProbe {
public:
    struct Sync {
        uint64_t server;
        int64_t local;
    };
    void HandleGlobalTime(int64_t llUnixSeconds) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_globalTimes.push_back(llUnixSeconds);
    }
    void ReportTimestampSync(uint64_t qwServer, int64_t llLocal) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_syncs.push_back({qwServer, llLocal});
    }
    std::vector<int64_t> GlobalTimes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_globalTimes;
    }
    std::vector<Sync> Syncs() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_syncs;
    }

private:
    std::mutex m_mutex;
    std::vector<int64_t> m_globalTimes;
    std::vector<Sync> m_syncs;
};
