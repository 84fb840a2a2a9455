/*
 * Reads numbers, addresses and flags from form values, checks and cuts texts, prepares texts for a
 * page and packs parameter records into bytes. The number readers build on ReadFormInt, which
 * writes its output only on success, so GetFormInt can put a default in place of a bad value.
 * IsCleanFormText and HtmlText walk a text with the same scanner: the first stops at a bad byte,
 * the second replaces it and goes on. The functions share no state; CWSBundle keeps just the bytes
 * appended so far.
 */
#include "sensors/WSPageForms.h"

#include <limits>

#include "foundation/XMLText.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the front of `text` that is not a control character;
// 0 when the first byte does not start one.
size_t CleanSequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // `text` must not be empty, because its first byte is read unchecked; both callers test
    // position < text.size() first.
    const uint8_t first = byte(0);
    if (first < 0x20 || first == 0x7F) return 0;
    if (first < 0x80) return 1;
    size_t length;
    uint32_t value;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // The lead byte alone lets bad values through: E0 80 80 gives 0, an overlong form; ED A0 80
    // gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, above the last code point.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (value >= 0x80 && value < 0xA0) return 0;  // C1 controls
    return length;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ReadFormInt(const CBasicStringMap& parameters, const char* name, int64_t* value) {
    std::string text;
    if (!parameters.GetString(name, text)) return false;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    if (begin == end) return false;
    int base = 10;
    bool negative = false;
    // '#' takes no sign: "#1F" is 31, while "#-1" fails at the '-', which is not a digit.
    if (text[begin] == '#') {
        base = 16;
        ++begin;
    } else if (text[begin] == '-' || text[begin] == '+') {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) return false;
    constexpr int64_t kLimit = int64_t{1} << 31;
    int64_t number = 0;
    for (size_t i = begin; i < end; ++i) {
        const int digit = HexDigit(text[i]);
        // HexDigit serves both bases, so the comparison with base is what turns away 'a' to 'f' in
        // a decimal number.
        if (digit < 0 || digit >= base) return false;
        number = number * base + digit;
        // Checked after each digit, so number is at most 2^31 when it is next multiplied and
        // cannot overflow, however long the text is.
        if (number > kLimit) return false;
    }
    if (negative) number = -number;
    // The range is not symmetric: "-2147483648" passes, "2147483648" and "#80000000" do not.
    if (number >= kLimit) return false;
    *value = number;
    return true;
}

int64_t GetFormInt(const CBasicStringMap& parameters, const char* name, int64_t defaultValue) {
    int64_t value = 0;
    return ReadFormInt(parameters, name, &value) ? value : defaultValue;
}

bool ReadFormAddress(const CBasicStringMap& parameters, uint16_t* address) {
    int64_t value = 0;
    if (!ReadFormInt(parameters, "address", &value) || value < 0 || value > 0xFFFF) return false;
    *address = static_cast<uint16_t>(value);
    return true;
}

bool IsFormChecked(const CBasicStringMap& parameters, const char* name) {
    std::string value;
    return parameters.GetString(name, value) && value == "on";
}

uint16_t ApplyFormCheckbox(const CBasicStringMap& parameters, const char* name, uint16_t flags,
                           uint16_t bit) {
    // Browsers leave an unchecked box out of the form, so an absent field has to clear the bit.
    return IsFormChecked(parameters, name) ? static_cast<uint16_t>(flags | bit)
                                           : static_cast<uint16_t>(flags & ~bit);
}

uint16_t ApplyFormFlagNumber(const CBasicStringMap& parameters, const char* name, uint16_t flags,
                             uint16_t bit) {
    // The default of -1 sends an absent or malformed field down the same path as a negative one.
    const int64_t value = GetFormInt(parameters, name, -1);
    if (value < 0) return flags;
    return value != 0 ? static_cast<uint16_t>(flags | bit) : static_cast<uint16_t>(flags & ~bit);
}

bool IsCleanFormText(std::string_view text) {
    size_t position = 0;
    while (position < text.size()) {
        const size_t length = CleanSequenceLength(text.substr(position));
        if (length == 0) return false;
        position += length;
    }
    return true;
}

std::string CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // `text` is longer than maxBytes here, so text[end] exists. Cutting 61 C3 A9 to 2 bytes finds
    // the continuation byte A9 at index 2, steps back to C3 at index 1 and keeps just 61.
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the sequence that would be cut.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string HtmlText(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t length = CleanSequenceLength(text.substr(position));
        if (length == 0) {
            clean += kReplacement;
            // Skipping a single byte lets the scan pick up again at the next valid sequence; a
            // text ending in the incomplete E2 82 gets two replacements.
            ++position;
        } else {
            clean.append(text.substr(position, length));
            position += length;
        }
    }
    EncodeXMLEntities(clean);
    return clean;
}

bool CWSBundle::Add(uint8_t id, const uint8_t* value, size_t length) {
    if (length > 255 || (length > 0 && value == nullptr)) return false;
    // The two header bytes count as well, so an empty bundle takes a value of at most 253 bytes.
    // The test comes before the first push_back, so a refused record leaves nothing behind.
    if (m_bytes.size() + 2 + length > kMaxSize) return false;
    m_bytes.push_back(static_cast<uint8_t>(length));
    m_bytes.push_back(id);
    if (length > 0) m_bytes.insert(m_bytes.end(), value, value + length);
    return true;
}

bool CWSBundle::AddByte(uint8_t id, uint8_t value) {
    return Add(id, &value, 1);
}

bool CWSBundle::AddUInt16(uint8_t id, uint16_t value) {
    // Low byte first: 0x1234 is stored as length 2, the id, then 34 12.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    return Add(id, bytes, 2);
}
