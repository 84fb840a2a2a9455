#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/URLParametersMap.h"

// What the sensor pages do with the values a browser sends and with the texts they write: form values
// are untrusted (they come from any browser that reaches the relay server), sensor texts come from the
// wire. Numbers are read strictly, texts are checked before they reach a sensor, and every text
// written into a page is made valid UTF-8 and entity-encoded. Pure functions, reentrant.

// The value of form field `name` as a number: optional blanks, an optional sign and decimal digits,
// or '#' and hexadecimal digits (the pages' hexadecimal form), optional blanks, nothing else. False
// when the field is absent, empty, malformed or beyond ±2^31.
bool ReadFormInt(const CBasicStringMap& parameters, const char* name, int64_t* value);
// ReadFormInt, or `defaultValue` when the field is absent or malformed.
int64_t GetFormInt(const CBasicStringMap& parameters, const char* name, int64_t defaultValue);
// The form's "address": a sensor's 16-bit network address. False when absent, malformed, negative or
// above 65535.
bool ReadFormAddress(const CBasicStringMap& parameters, uint16_t* address);
// A checkbox counts as set when its value is exactly "on".
bool IsFormChecked(const CBasicStringMap& parameters, const char* name);
// The flag word `flags` with `bit` set when the checkbox is set, cleared otherwise.
uint16_t ApplyFormCheckbox(const CBasicStringMap& parameters, const char* name, uint16_t flags, uint16_t bit);
// The flag word with `bit` from a number field: non-zero sets, 0 clears; a negative, absent or
// malformed value leaves the bit as it is.
uint16_t ApplyFormFlagNumber(const CBasicStringMap& parameters, const char* name, uint16_t flags,
                             uint16_t bit);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and holds
// no control character (below 0x20, or 0x7F): what a sensor may be given as a name.
bool IsCleanFormText(std::string_view text);
// The longest prefix of `text` of at most `maxBytes` bytes that does not cut a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t maxBytes);

// `text` made safe for a page: every malformed UTF-8 sequence and every control character becomes
// U+FFFD, then the entity table of the XML text form is applied (" & ' < > become entities).
std::string HtmlText(std::string_view text);

// Parameter records of one bundle {length, id, value bytes} (wire index 20). The bundle stays within
// one wire frame: a record that would take it past 255 bytes is refused.
class CWSBundle {
  public:
    static constexpr size_t kMaxSize = 255;

    // Appends a record; false (nothing appended) when the value is longer than 255 bytes or the
    // bundle would pass kMaxSize.
    bool Add(uint8_t id, const uint8_t* value, size_t length);
    bool AddByte(uint8_t id, uint8_t value);
    bool AddUInt16(uint8_t id, uint16_t value);

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    uint16_t Size() const { return static_cast<uint16_t>(m_bytes.size()); }
    bool IsEmpty() const { return m_bytes.empty(); }

  private:
    std::vector<uint8_t> m_bytes;
};
