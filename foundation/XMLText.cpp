#include "foundation/XMLText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/XMLTree.h"

namespace {

// Encoded length of one character: the last column of the entity table.
inline size_t EncodedCharLength(char16_t c) {
    switch (c) {
        case 0:
        case u'"':
        case u'\'':
            return 6;
        case u'&':
            return 5;
        case u'<':
        case u'>':
            return 4;
        default:
            return 1;
    }
}

// The entity for a character whose encoded length is above 1, else null.
inline const char* EntityOf(char16_t c) {
    switch (c) {
        case 0:
            return "&null;";
        case u'"':
            return "&quot;";
        case u'\'':
            return "&apos;";
        case u'&':
            return "&amp;";
        case u'<':
            return "&lt;";
        case u'>':
            return "&gt;";
        default:
            return nullptr;
    }
}

template <class String>
void AppendAscii(const char* ascii, String& out) {
    for (; *ascii; ++ascii) out.push_back(static_cast<typename String::value_type>(*ascii));
}

// The character reference that stands for a white-space character at the start of an element's text.
inline const char* WhiteSpaceReference(char16_t c) {
    switch (c) {
        case u'\t':
            return "&#9;";
        case u'\n':
            return "&#10;";
        case u'\r':
            return "&#13;";
        default:
            return "&#32;";
    }
}

struct SNamedEntity {
    const char16_t* name;  // after the '&', with the ';'
    size_t length;
    char16_t character;
};

// Compared in this order.
constexpr SNamedEntity kNamedEntities[] = {
    {u"gt;", 3, u'>'},    {u"lt;", 3, u'<'},    {u"amp;", 4, u'&'},
    {u"quot;", 5, u'"'},  {u"apos;", 5, u'\''}, {u"null;", 5, 0},
};

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

inline int DigitValue(char16_t c, bool hex) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (hex) {
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    }
    return -1;
}

// Reads a character reference whose '#' is at `hash`. On success appends the character(s) and
// returns the position after the ';'; otherwise returns null and appends nothing.
const char16_t* DecodeCharacterReference(const char16_t* hash, const char16_t* end, std::u16string& out) {
    const char16_t* p = hash + 1;
    const bool hex = p < end && (*p == u'x' || *p == u'X');
    if (hex) ++p;
    const char16_t* digits = p;
    uint32_t value = 0;
    bool tooLarge = false;
    for (; p < end; ++p) {
        const int digit = DigitValue(*p, hex);
        if (digit < 0) break;
        if (!tooLarge) {
            value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
            tooLarge = value > kMaxCodePoint;
        }
    }
    if (p == digits || p >= end || *p != u';' || tooLarge) return nullptr;
    if (value > 0xFFFF) {
        value -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(value));
    }
    return p + 1;
}

// Skips white space; returns the first other position or `end`.
inline const char16_t* SkipWhiteSpace(const char16_t* p, const char16_t* end) {
    while (p < end && xml_text::IsWhiteSpace(*p)) ++p;
    return p;
}

}  // namespace

namespace xml_text {

size_t EncodedLength(std::u16string_view text) {
    size_t length = 0;
    for (char16_t c : text) length += EncodedCharLength(c);
    return length;
}

void AppendEncoded(std::u16string_view text, std::u16string& out) {
    const char16_t* p = text.data();
    const char16_t* end = p + text.size();
    while (p < end) {
        const char16_t* plain = p;
        while (p < end && EncodedCharLength(*p) == 1) ++p;
        out.append(plain, p);
        if (p == end) break;
        AppendAscii(EntityOf(*p), out);
        ++p;
    }
}

size_t ElementTextLength(std::u16string_view text) {
    size_t length = EncodedLength(text);
    if (!text.empty() && IsWhiteSpace(text.front())) length += std::strlen(WhiteSpaceReference(text.front())) - 1;
    return length;
}

void AppendElementText(std::u16string_view text, std::u16string& out) {
    if (!text.empty() && IsWhiteSpace(text.front())) {
        AppendAscii(WhiteSpaceReference(text.front()), out);
        text.remove_prefix(1);
    }
    AppendEncoded(text, out);
}

void AppendDecoded(const char16_t* begin, const char16_t* end, std::u16string& out) {
    const char16_t* p = begin;
    while (p < end) {
        const char16_t* amp = std::find(p, end, u'&');
        out.append(p, amp);
        p = amp;
        if (p == end) break;
        const char16_t* after = p + 1;
        const size_t rest = static_cast<size_t>(end - after);
        bool matched = false;
        for (const SNamedEntity& entity : kNamedEntities) {
            if (rest >= entity.length && std::equal(entity.name, entity.name + entity.length, after)) {
                out.push_back(entity.character);
                p = after + entity.length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (after < end && *after == u'#') {
            if (const char16_t* next = DecodeCharacterReference(after, end, out)) {
                p = next;
                continue;
            }
        }
        out.push_back(u'&');
        ++p;
    }
}

bool ParseAttributes(const char16_t*& pos, const char16_t* end, char16_t extraTerminator, bool endIsTerminator,
                     CXMLNode& node) {
    const char16_t* p = pos;
    for (;;) {
        p = SkipWhiteSpace(p, end);
        if (p == end) {
            if (!endIsTerminator) return false;
            break;
        }
        if (*p == u'/' || *p == u'>' || (extraTerminator != 0 && *p == extraTerminator)) break;
        const char16_t* name = p;
        while (p < end && *p != u'=' && !IsWhiteSpace(*p)) ++p;
        if (p == end) return false;
        const char16_t* nameEnd = p;
        p = SkipWhiteSpace(p, end);
        if (p == end || *p != u'=') return false;
        p = SkipWhiteSpace(p + 1, end);
        if (p == end || (*p != u'"' && *p != u'\'')) return false;
        const char16_t quote = *p;
        const char16_t* value = p + 1;
        const char16_t* valueEnd = std::find(value, end, quote);
        if (valueEnd == end) return false;
        std::u16string decoded;
        AppendDecoded(value, valueEnd, decoded);
        node.AppendAttributeUnordered(std::u16string(name, nameEnd), std::move(decoded));
        p = SkipWhiteSpace(valueEnd + 1, end);
        if (p == end && !endIsTerminator) return false;
    }
    node.FinishAppendedAttributes();
    pos = p;
    return true;
}

}  // namespace xml_text

void EncodeXMLEntitiesW(std::u16string& text) {
    if (xml_text::EncodedLength(text) == text.size()) return;
    std::u16string encoded;
    encoded.reserve(xml_text::EncodedLength(text));
    xml_text::AppendEncoded(text, encoded);
    text.swap(encoded);
}

void EncodeXMLEntities(std::string& text) {
    size_t length = 0;
    for (char c : text) length += EncodedCharLength(static_cast<unsigned char>(c));
    if (length == text.size()) return;
    std::string encoded;
    encoded.reserve(length);
    for (char c : text) {
        if (const char* entity = EntityOf(static_cast<unsigned char>(c))) {
            encoded += entity;
        } else {
            encoded.push_back(c);
        }
    }
    text.swap(encoded);
}

void DecodeXMLEntities(std::u16string& text) {
    if (text.find(u'&') == std::u16string::npos) return;
    std::u16string decoded;
    decoded.reserve(text.size());
    xml_text::AppendDecoded(text.data(), text.data() + text.size(), decoded);
    text.swap(decoded);
}
