#include "records/ExactDoubleText.h"

#include <charconv>
#include <string>

#include "foundation/TraceFrame.h"

bool SerializeAttributeExactDouble(CXMLElementRef element, const char16_t* name, bool write, double& value) {
    TRACE_FRAME("XA::SAED");
    if (!element.IsValid()) return false;
    if (!write) return element.GetAttributeDouble(name, value);
    // Shortest round-trip form; 32 bytes hold any double ("-1.2345678901234567e-308" is 24).
    char buffer[32];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    const std::u16string text(buffer, result.ptr);  // ASCII only: each byte is one code unit
    element.SetAttribute(name, nullptr, text);
    return true;
}
