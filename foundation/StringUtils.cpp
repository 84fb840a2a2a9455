/*
 * Implements the text helpers as loops over caller-owned memory, with small templates shared by
 * the 8-bit and 16-bit variants. Case folding is plain ASCII arithmetic, so results don't depend
 * on the locale and lengths don't change. Most pointer and length checks come before the first
 * access, and their order decides what an empty or null input returns.
 */
#include "foundation/StringUtils.h"

#include <climits>
#include <cstring>

namespace {

template <class Ch>
Ch UpperAscii(Ch c) {
    return c >= 'a' && c <= 'z' ? static_cast<Ch>(c - 'a' + 'A') : c;
}

template <class Ch>
Ch LowerAscii(Ch c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Ch>(c - 'A' + 'a') : c;
}

// Turns a 0-based index into a 1-based position, so a difference at index 0 is still distinct from
// "equal". It saturates at INT_MAX, which also keeps the negated result in range.
int Position(size_t index) { return index >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(index + 1); }

// Both comparisons run through here and differ just in `fold`, which is applied to each side
// before comparing. The sign therefore follows the folded characters, not the original ones.
template <class Fold>
int CompareFolded(const char16_t* a, const char16_t* b, Fold fold) {
    if (!a) a = u"";
    if (!b) b = u"";
    for (size_t i = 0;; ++i) {
        const char16_t ca = fold(a[i]);
        const char16_t cb = fold(b[i]);
        if (ca == cb) {
            // Equal and NUL means both texts ended together; without this test the loop would run
            // past their ends.
            if (ca == 0) return 0;
            continue;
        }
        // A text that ends first is the smaller one; its NUL compares below every character.
        return ca > cb ? Position(i) : -Position(i);
    }
}

template <class Ch>
bool AllDigits(const Ch* text, int n) {
    // Comes before the null test, so a null text with n < 1 still counts as all digits.
    if (n < 1) return true;
    if (!text) return false;
    for (int i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

template <class Ch>
int FindPositions(const Ch* buffer, int length, Ch value, int max, int* out) {
    if (!buffer || !out || length <= 0 || max <= 0) return 0;
    int count = 0;
    for (int i = 0; i < length && count < max; ++i)
        if (buffer[i] == value) out[count++] = i;
    return count;
}

}  // namespace

size_t ToUpperInPlace(char* text) {
    if (!text) return 0;
    size_t n = 0;
    for (; text[n]; ++n) text[n] = UpperAscii(text[n]);
    return n;
}

size_t ToLowerW(std::u16string& text) {
    for (char16_t& c : text) c = LowerAscii(c);
    return text.size();
}

// A null source is treated as zero bytes whatever `n` says, leaving `out` empty. The length is
// explicit, so embedded NULs are copied too.
void ToLowerCopy(const char* source, size_t n, std::string& out) {
    if (!source) n = 0;
    out.assign(source ? source : "", n);
    for (char& c : out) c = LowerAscii(c);
}

int CompareNoCaseW(const char16_t* a, const char16_t* b) {
    return CompareFolded(a, b, [](char16_t c) { return UpperAscii(c); });
}

int ComparePathsNoCase(const char16_t* a, const char16_t* b) {
    // Folding '\' to '/' makes the separators equal and also orders both as '/' against other
    // characters.
    return CompareFolded(a, b, [](char16_t c) { return c == u'\\' ? u'/' : UpperAscii(c); });
}

bool IsAllDigits(const char* text, int n) { return AllDigits(text, n); }
bool IsAllDigitsW(const char16_t* text, int n) { return AllDigits(text, n); }

// Subtracting 1 flips the lowest set bit and the zeros below it: 8 & 7 is 0, but 12 & 11 is 8.
// Zero would pass that test and is excluded first.
bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

void TrimWhitespace(std::string& text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be trimmed as blanks.
    auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && isSpace(text[begin])) ++begin;
    // The tail goes first because erasing the front would shift the text and make `end` stale. For
    // an all-blank text both indexes are 0 and this call empties it.
    text.erase(end);
    text.erase(0, begin);
}

void ReplaceNonAlphanumericW(std::u16string& text) {
    for (char16_t& c : text) {
        const bool replace = c < u'0' || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') || (c >= u'{' && c <= 0x80);
        if (replace) c = u'_';
    }
}

void ResizeWString(std::u16string& text, size_t n) { text.resize(n, u'\0'); }

const char16_t* ScanChars(const char16_t* text, const char16_t* set, bool skip) {
    if (!text) return nullptr;
    if (!set) set = u"";
    for (; *text; ++text) {
        bool inSet = false;
        for (const char16_t* s = set; *s; ++s)
            if (*s == *text) {
                inSet = true;
                break;
            }
        // One test serves both modes: with `skip` true it stops at a character outside the set,
        // with `skip` false at one inside.
        if (inSet != skip) return text;
    }
    return nullptr;
}

int FindBytes(const uint8_t* buffer, int length, const uint8_t* pattern, int patternLength) {
    if (length < 0 || patternLength < 0) return -1;
    if (patternLength == 0) return 0;
    if (patternLength > length || !buffer || !pattern) return -1;
    // The C library's search skips ahead by the whole pattern; a first-byte scan with a comparison at
    // every candidate stops at each '<' of an XML text when looking for an end tag.
    const void* hit = memmem(buffer, static_cast<size_t>(length), pattern, static_cast<size_t>(patternLength));
    return hit ? static_cast<int>(static_cast<const uint8_t*>(hit) - buffer) : -1;
}

int FindStringInList(const char16_t* text, const char16_t* const* list) {
    if (!text || !list) return -1;
    for (int index = 0; list[index]; ++index) {
        const char16_t* entry = list[index];
        size_t i = 0;
        while (entry[i] && entry[i] == text[i]) ++i;
        // The loop stops at the text's own NUL as well, since a non-zero entry character differs
        // from it. "abcd" matches the entry "abc", and an empty entry matches any text, so the
        // order of the list decides between overlapping entries.
        if (entry[i] == 0) return index;
    }
    return -1;
}

const uint8_t* FindFirstOfBytes(const uint8_t* buffer, int length, const uint8_t* set, int setLength) {
    if (!buffer || !set || length <= 0 || setLength <= 0) return nullptr;
    // A table with one flag per byte value makes the search one pass over the set plus one over
    // the buffer, instead of a set scan for each byte.
    bool inSet[256] = {};
    for (int i = 0; i < setLength; ++i) inSet[set[i]] = true;
    for (int i = 0; i < length; ++i)
        if (inSet[buffer[i]]) return buffer + i;
    return nullptr;
}

const char16_t* FindFirstNotOfW(const char16_t* buffer, int length, const char16_t* set, int setLength) {
    if (!buffer || length <= 0) return nullptr;
    // An unusable set becomes an empty one, so the first character of the buffer is returned.
    if (!set || setLength < 0) setLength = 0;
    for (int i = 0; i < length; ++i) {
        bool inSet = false;
        for (int k = 0; k < setLength && !inSet; ++k) inSet = set[k] == buffer[i];
        if (!inSet) return buffer + i;
    }
    return nullptr;
}

int FindBytePositions(const uint8_t* buffer, int length, uint8_t value, int max, int* out) {
    return FindPositions(buffer, length, value, max, out);
}

int FindCharPositionsW(const char16_t* buffer, int length, char16_t value, int max, int* out) {
    return FindPositions(buffer, length, value, max, out);
}
