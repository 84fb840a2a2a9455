#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

class CXMLLogMessage;

// Log levels: a larger number is more important. A record of level L reaches a logger only when the
// logger's threshold (GetLogLevel) is at most L.
constexpr int32_t kLogLevelChatter = 0;   // protocol chatter
constexpr int32_t kLogLevelDetail = 1;    // details
constexpr int32_t kLogLevelNormal = 2;    // operational events and recoverable faults
constexpr int32_t kLogLevelFailure = 3;   // failures

// A log sink that publishes its threshold.
class IBaseLogger : public virtual ISticky {
public:
    // The logger's threshold. Called without any lock before every record, from any thread.
    virtual int32_t GetLogLevel() = 0;
};

// A sink for structured log records ("qvx:Message" documents, see CXMLLogMessage).
class IXMLLogger : public IBaseLogger {
public:
    // Receives one record of `level`. Called on the logging thread, possibly from several threads at
    // once. The record belongs to the caller and dies after the call: the logger keeps no handle into it.
    virtual void WriteLog(int32_t level, const CXMLLogMessage& message) = 0;
};

// True when `logger` is not null and its threshold is at most `level`. Costs one virtual call and no
// allocation, so callers test it before they build a record.
inline bool IsLogLevelEnabled(IBaseLogger* logger, int32_t level) {
    return logger != nullptr && logger->GetLogLevel() <= level;
}
