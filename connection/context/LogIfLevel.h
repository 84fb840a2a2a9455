#pragma once
#include <cstdint>

#include "foundation/XMLLogMessage.h"
#include "foundation/XMLLogger.h"

// Logs `text` with one number parameter `name`=`value` (no parameter when `name` is null) at
// `level`, building the record only when `logger` takes that level. A null logger logs nothing.
// Callable from any thread the logger accepts records from.
inline void LogIfLevel(IXMLLogger* logger, int32_t level, const char16_t* text, const char16_t* name,
                       int64_t value) {
    if (!IsLogLevelEnabled(logger, level)) return;
    CXMLLogMessage message(text);
    if (name != nullptr) message.AddParameter(name, value);
    message.Log(logger, level);
}
