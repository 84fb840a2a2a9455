#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/JSONNodeArena.h"
#include "foundation/JSONObject.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"

// The lenient JSON parser, over 16-bit text or directly over UTF-8 (structure, numbers and keywords
// are ASCII in both; only the text inside strings differs). Every read checks the end of the input
// first; nesting is bounded by kMaxJSONNestingDepth so that received text cannot exhaust the stack.

// The word-at-a-time text loops below take byte k of a loaded word as its k-th lowest byte.
static_assert(std::endian::native == std::endian::little, "word-at-a-time loops assume little-endian");
// The exact-decimal fast path relies on each double operation being rounded once, in double precision.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must not use wider intermediates");

namespace {

// Narrow, NUL-terminated copy of a scalar token; scalars are ASCII or they fail.
constexpr size_t kShortTokenLength = 128;

bool IsAsciiSpace(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigitValue(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

bool EqualsNoCase(const char* token, size_t n, const char* word) {
    for (size_t i = 0; i < n; ++i) {
        char c = token[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (word[i] == '\0' || c != word[i]) return false;
    }
    return word[n] == '\0';
}

// The C library's wcstol with base 0 over the whole token (leading white space, a sign, "0x"
// hexadecimal, leading-zero octal, else decimal), in 64 bits. False when the token is not entirely
// such a number, or when it does not fit 64 bits (the caller then reads it as a double rather than
// clamp it).
bool TokenToInt64(const char* s, size_t n, int64_t* value) {
    size_t i = 0;
    while (i < n && IsAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned base = 10;
    if (i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        HexDigitValue(static_cast<unsigned char>(s[i + 2])) >= 0) {
        base = 16;
        i += 2;
    } else if (i < n && s[i] == '0') {
        base = 8;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    size_t digits = 0;
    for (; i < n; ++i, ++digits) {
        const int d = HexDigitValue(static_cast<unsigned char>(s[i]));
        if (d < 0 || static_cast<unsigned>(d) >= base) break;
        if (magnitude > (limit - static_cast<unsigned>(d)) / base) return false;  // beyond 64 bits
        magnitude = magnitude * base + static_cast<unsigned>(d);
    }
    if (digits == 0 || i != n) return false;
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// The C library's wcstod over the whole token: decimal, "0x" hexadecimal, "inf", "infinity", "nan".
// `s` is NUL-terminated at `n`. False when the token is not entirely such a number.
bool TokenToDouble(const char* s, size_t n, double* value) {
    size_t i = 0;
    while (i < n && IsAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= n || s[i] == '+' || s[i] == '-') return false;
    std::chars_format format = std::chars_format::general;
    if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        format = std::chars_format::hex;
        i += 2;
        if (i >= n || s[i] == '+' || s[i] == '-') return false;
    }
    double result = 0.0;
    const std::from_chars_result r = std::from_chars(s + i, s + n, result, format);
    if (r.ptr != s + n) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow and underflow: the C library's answer (infinity, zero or a subnormal).
        char* end = nullptr;
        result = std::strtod(s, &end);
        *value = result;
        return end == s + n;
    }
    if (r.ec != std::errc()) return false;
    *value = negative ? -result : result;
    return true;
}

// True when the last UTF-8 sequence of the non-empty run of bytes 0x80 and above is complete. The
// decoder reports every other malformation itself, but stops silently at a cut-off sequence.
bool EndsWithWholeSequence(const char* run, size_t n) {
    size_t k = n;
    size_t continuations = 0;
    while (k > 0 && (static_cast<unsigned char>(run[k - 1]) & 0xC0) == 0x80 && continuations < 4) {
        --k;
        ++continuations;
    }
    if (k == 0) return false;
    const unsigned lead = static_cast<unsigned char>(run[k - 1]);
    const size_t needed = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    return continuations == needed;
}

// Widens `n` ASCII bytes to 16-bit units. The fixed eight-unit inner loop becomes one vector
// widening instruction.
void WidenAscii(const char* in, size_t n, char16_t* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) out[i + k] = bytes[i + k];
    }
    for (; i < n; ++i) out[i] = bytes[i];
}

}  // namespace

template <class CharT>
class JSONParser {
public:
    JSONParser(const CharT* begin, const CharT* end)
        : m_p(begin), m_end(end), m_stack(ElementStack()), m_members(MemberStack()) {}
    ~JSONParser() {
        m_stack.clear();
        if (m_stack.capacity() > kKeptStackCapacity) m_stack.shrink_to_fit();
        m_members.clear();
        if (m_members.capacity() > kKeptStackCapacity) m_members.shrink_to_fit();
    }
    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;

    // One value, then only blanks.
    bool ParseDocument(CJSONObject& node) {
        if (!ReadValue(node, 0)) return false;
        SkipBlanks();
        return m_p == m_end;
    }

private:
    static unsigned Unit(CharT c) {
        if constexpr (sizeof(CharT) == 1) {
            return static_cast<unsigned char>(c);
        } else {
            return static_cast<unsigned>(c);
        }
    }

    static bool IsBlank(unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    static bool IsScalarEnd(unsigned c) {
        switch (c) {
            case '"': case '\'': case ',': case ';': case '{': case '[': case ']': case '}':
            case '\t': case '\r': case '\n': case ' ':
                return true;
            default:
                return false;
        }
    }

    void SkipBlanks() {
        while (m_p < m_end && IsBlank(Unit(*m_p))) ++m_p;
    }

    // `depth` is the number of containers around the value.
    bool ReadValue(CJSONObject& node, int depth) {
        SkipBlanks();
        if (m_p >= m_end) return false;
        switch (Unit(*m_p)) {
            case '"':
                ++m_p;
                node.m_wsString.clear();
                if (!ReadString(node.m_wsString)) return false;
                node.FreeContainers();
                node.m_iType = jvtString;
                return true;
            case '[':
                if (depth >= kMaxJSONNestingDepth) return false;
                ++m_p;
                return ReadArray(node, depth + 1);
            case '{':
                if (depth >= kMaxJSONNestingDepth) return false;
                ++m_p;
                return ReadStruct(node, depth + 1);
            default:
                return ReadScalar(node);
        }
    }

    // After the opening quotation mark; appends up to the closing one and consumes it.
    bool ReadString(std::u16string& out) {
        for (;;) {
            const CharT* run = m_p;
            SkipPlainRun();
            AppendPlain(out, run, static_cast<size_t>(m_p - run));
            if (m_p >= m_end) return false;
            const unsigned c = Unit(*m_p);
            if (c >= 0x80) {
                if (!AppendNonAscii(out)) return false;
                continue;
            }
            ++m_p;
            if (c == '"') return true;
            // Reverse solidus: the next character says what it stands for.
            if (m_p >= m_end) return false;
            const unsigned e = Unit(*m_p);
            if (e >= 0x80) continue;  // taken literally: the character itself follows
            ++m_p;
            switch (e) {
                case 'b': out.push_back(8); break;
                case 'f': out.push_back(12); break;
                case 'n': out.push_back(10); break;
                case 'r': out.push_back(13); break;
                case 't': out.push_back(9); break;
                case 'u': {
                    if (m_end - m_p < 4) return false;
                    unsigned unit = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = HexDigitValue(Unit(m_p[i]));
                        if (d < 0) return false;
                        unit = unit * 16 + static_cast<unsigned>(d);
                    }
                    m_p += 4;
                    out.push_back(static_cast<char16_t>(unit));
                    break;
                }
                default: out.push_back(static_cast<char16_t>(e)); break;
            }
        }
    }

    // Moves over the characters a string holds as they are: below 0x80, neither '"' nor '\\'. UTF-8
    // input is scanned eight bytes at a time.
    void SkipPlainRun() {
        if constexpr (sizeof(CharT) == 1) {
#if defined(__SSE2__)
            const __m128i quoteBytes = _mm_set1_epi8('"');
            const __m128i solidusBytes = _mm_set1_epi8('\\');
            while (m_end - m_p >= 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p));
                // The top bit of a byte is set when it is 0x80 or above, or equals '"' or '\\'.
                const __m128i marks = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(bytes, quoteBytes), _mm_cmpeq_epi8(bytes, solidusBytes)),
                    bytes);
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
                if (mask != 0) {
                    m_p += __builtin_ctz(mask);
                    return;
                }
                m_p += 16;
            }
#endif
            constexpr uint64_t kOnes = 0x0101010101010101ULL;
            constexpr uint64_t kHighs = 0x8080808080808080ULL;
            while (m_end - m_p >= 8) {
                uint64_t word;
                std::memcpy(&word, m_p, 8);
                const uint64_t quote = word ^ (kOnes * '"');
                const uint64_t solidus = word ^ (kOnes * '\\');
                // A byte is marked when it is 0x80 or above, or when it equals '"' or '\\'.
                const uint64_t marks =
                    (((quote - kOnes) & ~quote) | ((solidus - kOnes) & ~solidus) | word) & kHighs;
                if (marks != 0) {
                    m_p += __builtin_ctzll(marks) / 8;
                    return;
                }
                m_p += 8;
            }
        }
        while (m_p < m_end && *m_p != '"' && *m_p != '\\' && Unit(*m_p) < 0x80) ++m_p;
    }

    static void AppendPlain(std::u16string& out, const CharT* run, size_t n) {
        if constexpr (sizeof(CharT) == 1) {
            const size_t at = out.size();
            out.resize(at + n);
            WidenAscii(run, n, out.data() + at);
        } else {
            out.append(run, n);
        }
    }

    // At a unit of 0x80 or above: 16-bit text takes the run as it is; UTF-8 is decoded and must be
    // well-formed (a sequence that is cut off or malformed fails the parse rather than drop text).
    bool AppendNonAscii(std::u16string& out) {
        const CharT* run = m_p;
        while (m_p < m_end && Unit(*m_p) >= 0x80) ++m_p;
        const size_t n = static_cast<size_t>(m_p - run);
        if constexpr (sizeof(CharT) == 1) {
            const size_t at = out.size();
            out.resize(at + n + 1);
            size_t errorPosition = 0;
            const size_t units = UTF8ToWideBuffer(run, n, out.data() + at, n, &errorPosition);
            out.resize(at + units);
            return errorPosition == static_cast<size_t>(-1) && EndsWithWholeSequence(run, n);
        } else {
            out.append(run, n);
            return true;
        }
    }

    // After "{". The members gather on the parser's member stack and move into the struct once, at
    // its end or at a failure, so each struct is allocated at its final size.
    bool ReadStruct(CJSONObject& node, int depth) {
        CJSONVariablesMap* members = node.SetObject();
        members->Clear();
        const size_t base = m_members.size();
        const bool ok = ReadMembers(depth);
        StoreMembers(members->m_mapMembers, base);
        return ok;
    }

    bool ReadMembers(int depth) {
        for (;;) {
            SkipBlanks();
            if (m_p >= m_end) return false;
            if (*m_p == '}') {
                ++m_p;
                return true;
            }
            if (*m_p != '"') return false;
            ++m_p;
            std::u16string name;
            if (!ReadString(name)) return false;
            SkipBlanks();
            if (m_p >= m_end || *m_p != ':') return false;
            ++m_p;
            CJSONObjectPtr value = m_arena.NewNode();
            if (!ReadValue(*value.Get(), depth)) return false;
            m_members.emplace_back(std::move(name), std::move(value));
            SkipBlanks();
            if (m_p >= m_end) return false;
            const unsigned c = Unit(*m_p++);
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    // The order of std::u16string's comparison (16-bit units, then length), inline: member names
    // mostly differ in their first unit.
    static int CompareNames(const std::u16string& a, const std::u16string& b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        }
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }

    // Moves the members read since `base` into `map` with what CJSONVariablesMap::SetMember gives
    // one member at a time: names sorted, a later value of a name replacing an earlier one, a null
    // value removing the name. Names that arrive in order without nulls (the usual case) are moved as
    // they are.
    void StoreMembers(CJSONVariablesMap::Map& map, size_t base) {
        using Member = CJSONVariablesMap::Member;
        const auto first = m_members.begin() + static_cast<std::ptrdiff_t>(base);
        const auto last = m_members.end();
        bool ordered = true;
        for (auto it = first; it != last; ++it) {
            if (it->second->IsNull() || (it != first && CompareNames((it - 1)->first, it->first) >= 0)) {
                ordered = false;
                break;
            }
        }
        if (ordered) {
            map.reserve(map.size() + static_cast<size_t>(last - first));
            map.insert(map.end(), std::make_move_iterator(first), std::make_move_iterator(last));
        } else {
            // Sorts positions rather than members, so each member moves once; equal names stay in
            // arrival order and the last of them is the one kept.
            const size_t count = static_cast<size_t>(last - first);
            std::vector<uint32_t>& order = OrderScratch();
            order.resize(count);
            for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
            const Member* members = &*first;
            std::sort(order.begin(), order.end(), [members](uint32_t a, uint32_t b) {
                const int c = CompareNames(members[a].first, members[b].first);
                return c < 0 || (c == 0 && a < b);
            });
            map.reserve(map.size() + count);
            for (size_t i = 0; i < count; ++i) {
                Member& member = first[static_cast<std::ptrdiff_t>(order[i])];
                if (i + 1 < count && first[static_cast<std::ptrdiff_t>(order[i + 1])].first == member.first)
                    continue;
                if (!member.second->IsNull()) map.push_back(std::move(member));
            }
            if (order.capacity() > kKeptStackCapacity) std::vector<uint32_t>().swap(order);
        }
        m_members.erase(first, m_members.end());
    }

    // After "[". The elements gather on the parser's stack and move into the array once, at its end
    // or at a failure, so each array is allocated at its final size.
    bool ReadArray(CJSONObject& node, int depth) {
        CJSONArray* elements = node.SetArray();
        elements->clear();
        const size_t base = m_stack.size();
        const bool ok = ReadElements(depth);
        elements->reserve(m_stack.size() - base);
        for (size_t i = base; i < m_stack.size(); ++i) elements->push_back(std::move(m_stack[i]));
        m_stack.resize(base);
        return ok;
    }

    bool ReadElements(int depth) {
        for (;;) {
            SkipBlanks();
            if (m_p >= m_end) return false;
            if (*m_p == ']') {
                ++m_p;
                return true;
            }
            CJSONObjectPtr value = m_arena.NewNode();
            if (!ReadValue(*value.Get(), depth)) return false;
            m_stack.push_back(std::move(value));
            SkipBlanks();
            if (m_p >= m_end) return false;
            const unsigned c = Unit(*m_p++);
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    // null, true, false (any letter case), an integer as wcstol base 0 reads it, else a double as
    // wcstod reads it; the whole token must be consumed.
    bool ReadScalar(CJSONObject& node) {
        if (ReadPlainScalar(node)) return true;
        const CharT* start = m_p;
        const CharT* stop = m_p;
        while (stop < m_end && !IsScalarEnd(Unit(*stop))) ++stop;
        const size_t n = static_cast<size_t>(stop - start);
        if (n == 0) return false;

        char shortToken[kShortTokenLength + 1];
        std::string longToken;
        char* token = shortToken;
        if (n > kShortTokenLength) {
            longToken.resize(n);
            token = longToken.data();
        }
        for (size_t i = 0; i < n; ++i) {
            const unsigned c = Unit(start[i]);
            if (c >= 0x80 || c == 0) return false;  // no number or keyword holds these
            token[i] = static_cast<char>(c);
        }
        token[n] = '\0';

        int64_t integer = 0;
        double number = 0.0;
        if (EqualsNoCase(token, n, "null")) {
            node.SetNull();
        } else if (EqualsNoCase(token, n, "true")) {
            node.SetBoolean(true);
        } else if (EqualsNoCase(token, n, "false")) {
            node.SetBoolean(false);
        } else if (TokenToInt64(token, n, &integer)) {
            node.SetInteger(integer);
        } else if (TokenToDouble(token, n, &number)) {
            node.SetDouble(number);
        } else {
            return false;
        }
        m_p = stop;
        return true;
    }

    // The common forms read straight from the input: lower-case keywords, decimal integers of at most
    // 18 digits without a leading zero, and (UTF-8 input) JSON-form decimal fractions, each followed by
    // the end of the input or a character that ends a scalar. Sets the same value the general path
    // gives and moves past the token; false changes nothing and leaves the token to that path.
    bool ReadPlainScalar(CJSONObject& node) {
        const CharT* s = m_p;
        const size_t n = static_cast<size_t>(m_end - m_p);
        const unsigned c0 = Unit(s[0]);
        if (c0 == 't' || c0 == 'f' || c0 == 'n') {
            if (n >= 4 && c0 == 't' && s[1] == 'r' && s[2] == 'u' && s[3] == 'e' && EndsScalar(4)) {
                node.SetBoolean(true);
                m_p += 4;
                return true;
            }
            if (n >= 5 && c0 == 'f' && s[1] == 'a' && s[2] == 'l' && s[3] == 's' && s[4] == 'e' &&
                EndsScalar(5)) {
                node.SetBoolean(false);
                m_p += 5;
                return true;
            }
            if (n >= 4 && c0 == 'n' && s[1] == 'u' && s[2] == 'l' && s[3] == 'l' && EndsScalar(4)) {
                node.SetNull();
                m_p += 4;
                return true;
            }
            return false;
        }
        size_t i = c0 == '-' ? 1 : 0;
        const size_t first = i;
        while (i < n && IsDigit(Unit(s[i]))) ++i;
        const size_t digits = i - first;
        if (digits == 0) return false;
        if (s[first] == '0' && digits > 1) return false;  // octal, read by the general path
        if (EndsScalar(i)) {
            if (digits > 18) return false;  // may not fit 64 bits
            uint64_t magnitude = 0;
            for (size_t k = first; k < i; ++k) magnitude = magnitude * 10 + (Unit(s[k]) - '0');
            node.SetInteger(first == 1 ? static_cast<int64_t>(0 - magnitude)
                                       : static_cast<int64_t>(magnitude));
            m_p += i;
            return true;
        }
        if constexpr (sizeof(CharT) == 1) {
            // -?digits(.digits)?([eE][+-]?digits)? up to the end of the token.
            const size_t integerEnd = i;
            size_t fraction = i;
            size_t fractionEnd = i;
            if (s[i] == '.') {
                fraction = ++i;
                while (i < n && IsDigit(Unit(s[i]))) ++i;
                if (i == fraction) return false;
                fractionEnd = i;
            }
            bool negativeExponent = false;
            size_t exponent = i;
            size_t exponentEnd = i;
            if (i < n && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < n && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
                exponent = i;
                while (i < n && IsDigit(Unit(s[i]))) ++i;
                if (i == exponent) return false;
                exponentEnd = i;
            }
            if (!EndsScalar(i)) return false;
            double value = 0.0;
            if (ExactDecimal(s + first, integerEnd - first, s + fraction, fractionEnd - fraction,
                             s + exponent, exponentEnd - exponent, negativeExponent, &value)) {
                node.SetDouble(first == 1 ? -value : value);
                m_p += i;
                return true;
            }
            const std::from_chars_result r = std::from_chars(s, s + i, value, std::chars_format::general);
            if (r.ec != std::errc() || r.ptr != s + i) return false;  // out of range: the general path
            node.SetDouble(value);
            m_p += i;
            return true;
        } else {
            return false;
        }
    }

    // Clinger's fast path: when the decimal digits, taken as one integer, are at most 2^53 and the
    // power of ten is at most 22 either way, both are exact doubles and one IEEE multiplication or
    // division gives the correctly rounded value (what from_chars gives). False for any other number.
    static bool ExactDecimal(const CharT* integer, size_t integerDigits, const CharT* fraction,
                             size_t fractionDigits, const CharT* exponent, size_t exponentDigits,
                             bool negativeExponent, double* value) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (integerDigits + fractionDigits > 19 || exponentDigits > 4) return false;
        uint64_t mantissa = 0;
        for (size_t k = 0; k < integerDigits; ++k) mantissa = mantissa * 10 + (Unit(integer[k]) - '0');
        for (size_t k = 0; k < fractionDigits; ++k) mantissa = mantissa * 10 + (Unit(fraction[k]) - '0');
        if (mantissa > (uint64_t{1} << 53)) return false;
        int power = 0;
        for (size_t k = 0; k < exponentDigits; ++k)
            power = power * 10 + static_cast<int>(Unit(exponent[k]) - '0');
        if (negativeExponent) power = -power;
        power -= static_cast<int>(fractionDigits);
        if (power < -22 || power > 22) return false;
        const double m = static_cast<double>(mantissa);
        *value = power >= 0 ? m * kPowers[power] : m / kPowers[-power];
        return true;
    }

    // True when the scalar starting at m_p ends after `length` units.
    bool EndsScalar(size_t length) const { return m_p + length == m_end || IsScalarEnd(Unit(m_p[length])); }

    static bool IsDigit(unsigned c) { return c - '0' < 10; }

    const CharT* m_p;
    const CharT* const m_end;
    // The elements of the arrays being read, innermost last: one per thread, kept between parses (a
    // parse never starts another on its thread).
    static std::vector<CJSONObjectPtr>& ElementStack() {
        static thread_local std::vector<CJSONObjectPtr> stack;
        return stack;
    }
    // The members of the structs being read, innermost last; kept as the element stack is.
    static std::vector<CJSONVariablesMap::Member>& MemberStack() {
        static thread_local std::vector<CJSONVariablesMap::Member> stack;
        return stack;
    }
    // Positions of the members of one struct being sorted.
    static std::vector<uint32_t>& OrderScratch() {
        static thread_local std::vector<uint32_t> order;
        return order;
    }
    static constexpr size_t kKeptStackCapacity = 8192;  // entries; a larger stack is freed after its parse

    std::vector<CJSONObjectPtr>& m_stack;
    std::vector<CJSONVariablesMap::Member>& m_members;
    // The nodes the parse makes are carved from chunks (see JSONNodeArena.h).
    CJSONNodeArena m_arena;
};

bool CJSONObject::Parse(std::u16string_view text) {
    TRACE_FRAME("JSON::Parse");
    JSONParser<char16_t> parser(text.data(), text.data() + text.size());
    return parser.ParseDocument(*this);
}

bool CJSONObject::ParseUTF8(std::string_view text) {
    TRACE_FRAME("JSON::PU8");
    JSONParser<char> parser(text.data(), text.data() + text.size());
    return parser.ParseDocument(*this);
}
