#include "foundation/XMLText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
template <class Char>
const Char* DecodeCharacterReference(const Char* hash, const Char* end, std::u16string& out) {
    const Char* p = hash + 1;
    const bool hex = p < end && (*p == 'x' || *p == 'X');
    if (hex) ++p;
    const Char* digits = p;
    uint32_t value = 0;
    bool tooLarge = false;
    for (; p < end; ++p) {
        const int digit = DigitValue(static_cast<char16_t>(*p), hex);
        if (digit < 0) break;
        if (!tooLarge) {
            value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
            tooLarge = value > kMaxCodePoint;
        }
    }
    if (p == digits || p >= end || *p != ';' || tooLarge) return nullptr;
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
template <class Char>
inline const Char* SkipWhiteSpace(const Char* p, const Char* end) {
    while (p < end && xml_text::IsWhiteSpace(static_cast<char16_t>(*p))) ++p;
    return p;
}

// Decodes UTF-8 that holds only whole, well-formed sequences (checked by the caller) to `o`, as the
// system's decoder does: the lengths its lead bytes give, a value below U+10000 as one unit, beyond
// U+10FFFF U+FFFD, else a surrogate pair. Returns the end of the units written (never more units
// than bytes).
char16_t* DecodeUTF8Run(const char* begin, const char* end, char16_t* o) {
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
#if defined(__SSE2__)
        // ASCII sixteen bytes at a time, widened by interleaving with zero bytes.
        while (e - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(bytes) != 0) break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
            o += 16;
            p += 16;
        }
#endif
        // ASCII eight bytes at a time.
        while (e - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            for (int k = 0; k < 8; ++k) o[k] = p[k];
            o += 8;
            p += 8;
        }
        if (p == e) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            *o++ = lead;
            ++p;
            continue;
        }
        uint32_t cp;
        int continuations;
        if (lead < 0xE0) {
            cp = lead & 0x1Fu;
            continuations = 1;
        } else if (lead < 0xF0) {
            cp = lead & 0x0Fu;
            continuations = 2;
        } else {
            cp = lead & 0x07u;
            continuations = 3;
        }
        for (int k = 1; k <= continuations; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
        p += continuations + 1;
        if (cp < 0x10000) {
            *o++ = static_cast<char16_t>(cp);
        } else if (cp > 0x10FFFF) {
            *o++ = 0xFFFD;
        } else {
            cp -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return o;
}

inline void AppendUnits(const char16_t* begin, const char16_t* end, std::u16string& out) {
    out.append(begin, end);
}
inline void AppendUnits(const char* begin, const char* end, std::u16string& out) {
    xml_text::AppendUTF8Units(begin, end, out);
}

// A byte of UTF-8 never equals an ASCII character unless it is that character; compared as
// unsigned so that lead and continuation bytes stay above 0x7F.
inline char16_t Unit(char16_t c) { return c; }
inline char16_t Unit(char c) { return static_cast<unsigned char>(c); }

template <class Char>
void AppendDecodedT(const Char* begin, const Char* end, std::u16string& out) {
    const Char* p = begin;
    while (p < end) {
        const Char* amp = std::find(p, end, Char('&'));
        AppendUnits(p, amp, out);
        p = amp;
        if (p == end) break;
        const Char* after = p + 1;
        const size_t rest = static_cast<size_t>(end - after);
        bool matched = false;
        for (const SNamedEntity& entity : kNamedEntities) {
            if (rest >= entity.length &&
                std::equal(entity.name, entity.name + entity.length, after,
                           [](char16_t a, Char b) { return a == Unit(b); })) {
                out.push_back(entity.character);
                p = after + entity.length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (after < end && *after == '#') {
            if (const Char* next = DecodeCharacterReference(after, end, out)) {
                p = next;
                continue;
            }
        }
        out.push_back(u'&');
        ++p;
    }
}

// The end of an attribute name at `p`: the first '=' or white space, or `end`.
inline const char16_t* ScanAttributeName(const char16_t* p, const char16_t* end) {
    while (p < end && *p != '=' && !xml_text::IsWhiteSpace(*p)) ++p;
    return p;
}
inline const char* ScanAttributeName(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte that may end the name ('=' or at most 0x20) is checked exactly.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i equals = _mm_set1_epi8('=');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes);
        auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, equals))));
        while (candidates != 0) {
            const char* candidate = p + __builtin_ctz(candidates);
            if (*candidate == '=' || xml_text::IsWhiteSpace(Unit(*candidate))) return candidate;
            candidates &= candidates - 1;
        }
        p += 16;
    }
#endif
    while (p < end && *p != '=' && !xml_text::IsWhiteSpace(Unit(*p))) ++p;
    return p;
}

// The closing quote of a value.
inline const char16_t* FindQuote(const char16_t* p, const char16_t* end, char16_t quote) {
    return std::find(p, end, quote);
}
inline const char* FindQuote(const char* p, const char* end, char quote) {
    return xml_text::FindByte(p, end, quote);
}

// True when `units` already holds what [begin, end) decodes to because every character of it stands
// for itself: no '&' (whose decoding may differ from its text) and, in UTF-8, only ASCII. A stream of
// documents of one shape mostly repeats its attribute names and many values: those are then kept as
// they are instead of written again.
template <class Char>
inline bool HoldsPlainText(const std::u16string& units, const Char* begin, const Char* end) {
    const auto length = static_cast<size_t>(end - begin);
    if (units.size() != length) return false;
    const char16_t* held = units.data();
    size_t i = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(Char) == 1) {
        // Eight bytes at a time, widened and compared with eight units; the last eight may overlap
        // the eight before them.
        if (length >= 8) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i ampersand = _mm_set1_epi8('&');
            for (;;) {
                const size_t at = i + 8 <= length ? i : length - 8;
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(begin + at));
                const __m128i same =
                    _mm_cmpeq_epi16(_mm_unpacklo_epi8(bytes, zero),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(held + at)));
                // Low eight lanes only: a byte above 0x7F or an '&' there fails.
                const auto special = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, ampersand))));
                if (_mm_movemask_epi8(same) != 0xFFFF || (special & 0xFF) != 0) return false;
                if (at + 8 == length) return true;
                i = at + 8;
            }
        }
    }
#endif
    for (; i < length; ++i) {
        const char16_t c = Unit(begin[i]);
        if (c != held[i] || c == u'&' || (sizeof(Char) == 1 && c >= 0x80)) return false;
    }
    return true;
}

template <class Char>
bool ParseAttributesT(const Char*& pos, const Char* end, Char extraTerminator, bool endIsTerminator,
                      std::vector<XMLAttribute>& out, size_t& count) {
    const Char* p = pos;
    for (;;) {
        p = SkipWhiteSpace(p, end);
        if (p == end) {
            if (!endIsTerminator) return false;
            break;
        }
        if (*p == '/' || *p == '>' || (extraTerminator != 0 && *p == extraTerminator)) break;
        const Char* name = p;
        p = ScanAttributeName(p, end);
        if (p == end) return false;
        const Char* nameEnd = p;
        p = SkipWhiteSpace(p, end);
        if (p == end || *p != '=') return false;
        p = SkipWhiteSpace(p + 1, end);
        if (p == end || (*p != '"' && *p != '\'')) return false;
        const Char quote = *p;
        const Char* value = p + 1;
        const Char* valueEnd = FindQuote(value, end, quote);
        if (valueEnd == end) return false;
        XMLAttribute& attribute = count < out.size() ? out[count] : out.emplace_back();
        ++count;
        if (!HoldsPlainText(attribute.first, name, nameEnd)) {
            attribute.first.clear();
            AppendUnits(name, nameEnd, attribute.first);
        }
        if (!HoldsPlainText(attribute.second, value, valueEnd)) {
            // The decoded value is never longer than its text: one allocation at most.
            attribute.second.clear();
            attribute.second.reserve(static_cast<size_t>(valueEnd - value));
            xml_text::AppendDecoded(value, valueEnd, attribute.second);
        }
        p = SkipWhiteSpace(valueEnd + 1, end);
        if (p == end && !endIsTerminator) return false;
    }
    pos = p;
    return true;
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
    AppendDecodedT(begin, end, out);
}

void AppendDecoded(const char* begin, const char* end, std::u16string& out) {
    // One pass straight into the string: never more units than bytes (entities and references are
    // longer than what they stand for, sequences longer than their units), so size for the bytes,
    // write through a pointer and trim once. Plain runs of ASCII and UTF-8 are decoded in bulk; an
    // '&' is handled exactly as the 16-bit form does.
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(end - begin));
    char16_t* const base = out.data();
    char16_t* o = base + old;
    const char* p = begin;
    std::u16string reference;  // a character reference's units (short: no allocation)
    while (p < end) {
        const char* amp = xml_text::FindByte(p, end, '&');
        o = DecodeUTF8Run(p, amp, o);
        p = amp;
        if (p == end) break;
        const char* after = p + 1;
        const size_t rest = static_cast<size_t>(end - after);
        bool matched = false;
        for (const SNamedEntity& entity : kNamedEntities) {
            if (rest >= entity.length && std::equal(entity.name, entity.name + entity.length, after,
                                                    [](char16_t a, char b) { return a == Unit(b); })) {
                *o++ = entity.character;
                p = after + entity.length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (after < end && *after == '#') {
            reference.clear();
            if (const char* next = DecodeCharacterReference(after, end, reference)) {
                for (char16_t unit : reference) *o++ = unit;
                p = next;
                continue;
            }
        }
        *o++ = u'&';
        ++p;
    }
    out.resize(static_cast<size_t>(o - base));
}

void AppendUTF8Units(const char* begin, const char* end, std::u16string& out) {
    // Never more units than bytes: size for that, write through a pointer, then trim.
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(end - begin));
    char16_t* const base = out.data();
    out.resize(static_cast<size_t>(DecodeUTF8Run(begin, end, base + old) - base));
}

bool ParseAttributes(const char16_t*& pos, const char16_t* end, char16_t extraTerminator, bool endIsTerminator,
                     std::vector<XMLAttribute>& out) {
    size_t count = out.size();
    return ParseAttributesT(pos, end, extraTerminator, endIsTerminator, out, count);
}

bool ParseAttributes(const char*& pos, const char* end, char extraTerminator, bool endIsTerminator,
                     std::vector<XMLAttribute>& out) {
    size_t count = out.size();
    return ParseAttributesT(pos, end, extraTerminator, endIsTerminator, out, count);
}

bool ParseAttributesInto(const char16_t*& pos, const char16_t* end, char16_t extraTerminator,
                         bool endIsTerminator, std::vector<XMLAttribute>& out, size_t& count) {
    return ParseAttributesT(pos, end, extraTerminator, endIsTerminator, out, count);
}

bool ParseAttributesInto(const char*& pos, const char* end, char extraTerminator, bool endIsTerminator,
                         std::vector<XMLAttribute>& out, size_t& count) {
    return ParseAttributesT(pos, end, extraTerminator, endIsTerminator, out, count);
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
