/*
 * Formats bytes as hex text and writes log records with optional integer parameters.
 */
#include "security/SecureSessionInternal.h"

namespace secure_session {

std::string HexText(const uint8_t* data, int32_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // The length must not be negative, since the cast would turn it into a huge size; zero gives
    // an empty string.
    text.reserve(static_cast<size_t>(length) * 2);
    for (int32_t i = 0; i < length; ++i) {
        // High four bits first, so 0x3A becomes "3a".
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 15]);
    }
    return text;
}

void LogText(IXMLLogger* logger, int32_t level, const char16_t* text) {
    LogXMLTextIfLevel(logger, level, text);
}

void LogWith(IXMLLogger* logger, int32_t level, const char16_t* text, const char16_t* name1, int64_t value1,
             const char16_t* name2, int64_t value2, const char16_t* name3, int64_t value3) {
    // Tested first, so a disabled level builds no message.
    if (!IsLogLevelEnabled(logger, level)) return;
    CXMLLogMessage message(text);
    message.AddParameter(name1, value1);
    // A null name drops its value too; name1 has no such test.
    if (name2 != nullptr) message.AddParameter(name2, value2);
    if (name3 != nullptr) message.AddParameter(name3, value3);
    message.Log(logger, level);
}

}  // namespace secure_session
