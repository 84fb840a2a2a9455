/*
 * Converts bytes to and from Base64, hexadecimal and URL escapes, and reads lists of small decimal
 * numbers. Base64 and number lists are written once as templates, so the 8-bit and 16-bit public
 * forms follow the same rules. The forms that return a string or vector size it first and then
 * hand its storage to the buffer forms. Bad input shows in the returned count or a marker value,
 * or is passed through as the function defines. Calls share nothing but constant tables.
 */
#include "foundation/Encodings.h"

#include <algorithm>

namespace {

// A character's position is its 6-bit value. The decoding tables are built from this string, while
// Base64Value spells out the same order as ranges, so the two must change together.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kAbsent = -1;

// Compares the whole character before narrowing, so a 16-bit character outside ASCII cannot pass
// for a letter. '=' is absent like any other stranger.
template <class Ch>
int Base64Value(Ch c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 26;
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0') + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kAbsent;
}

template <class Ch>
size_t Base64EncodeTo(const uint8_t* bytes, size_t n, Ch* out, size_t size) {
    if (!out || size == 0) return 0;
    // A null source counts as empty input, so the output still gets its NUL.
    if (!bytes) n = 0;
    size_t written = 0;
    // Room is checked for each character, so a short buffer can end in the middle of a group.
    auto put = [&](char c) {
        if (written < size) out[written++] = static_cast<Ch>(c);
    };
    for (size_t i = 0; i < n && written < size; i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < n ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? bytes[i + 2] : 0;
        // Missing bytes enter as zero bits, and '=' then replaces the characters that carry none
        // of the input. The two bytes 4D 61 make 0x4D6100, whose 6-bit parts 19, 22, 4 give "TWE"
        // and then '='.
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        put(kBase64Alphabet[(group >> 18) & 63]);
        put(kBase64Alphabet[(group >> 12) & 63]);
        put(i + 1 < n ? kBase64Alphabet[(group >> 6) & 63] : '=');
        put(i + 2 < n ? kBase64Alphabet[group & 63] : '=');
    }
    // When the text fills the buffer exactly there is no NUL, so the caller must go by the
    // returned count.
    if (written < size) out[written] = 0;
    return written;
}

// Decoding tables, one per place in a group of four characters: the character's 6 bits already
// shifted to where they land in the group's 24 bits, or kAbsentBit for a character outside the
// alphabet, so that one OR of four look-ups gives the group and tells whether all four were present.
constexpr uint32_t kAbsentBit = 1u << 24;

struct Base64DecodeTables {
    uint32_t place[4][256];
};

constexpr Base64DecodeTables MakeBase64DecodeTables() {
    Base64DecodeTables tables{};
    // Everything starts as absent; the next loop then overwrites only the 64 characters of the
    // alphabet.
    for (int c = 0; c < 256; ++c)
        for (int p = 0; p < 4; ++p) tables.place[p][c] = kAbsentBit;
    for (int v = 0; v < 64; ++v) {
        const unsigned char c = static_cast<unsigned char>(kBase64Alphabet[v]);
        // The shifts are 18, 12, 6 and 0. 'B', value 1, is stored as 0x40000, 0x1000, 0x40 and 1,
        // and no entry reaches bit 24, which stays free as the absent mark.
        for (int p = 0; p < 4; ++p) tables.place[p][c] = static_cast<uint32_t>(v) << (18 - 6 * p);
    }
    return tables;
}

constexpr Base64DecodeTables kBase64Decode = MakeBase64DecodeTables();

// Table index of a character: 8-bit text by its byte (bytes above 0x7F are absent in the tables);
// 16-bit text folds every character above 0x7F onto 0x80, which is absent too.
inline size_t Base64Index(char c) { return static_cast<unsigned char>(c); }
inline size_t Base64Index(char16_t c) { return c < 0x80 ? c : 0x80; }

// Alternates between two paths: a fast run over complete groups, and a careful step for the single
// group that stopped it. After that step the outer loop tries a fast run again, so line breaks or
// padding inside the text cost one slow group each time.
template <class Ch>
size_t Base64DecodeFrom(const Ch* text, size_t n, uint8_t* out, size_t size) {
    if (!out || size == 0) return 0;
    if (!text) n = 0;
    size_t written = 0;
    auto put = [&](uint32_t b) {
        if (written < size) out[written++] = static_cast<uint8_t>(b);
    };
    size_t i = 0;
    while (i + 4 <= n && written < size) {
        // A run of groups of four alphabet characters, each with room for all three of its bytes.
        size_t groups = std::min((n - i) / 4, (size - written) / 3);
        const Ch* p = text + i;
        uint8_t* q = out + written;
        for (; groups > 0; --groups, p += 4, q += 3) {
            const uint32_t group = kBase64Decode.place[0][Base64Index(p[0])] |
                                   kBase64Decode.place[1][Base64Index(p[1])] |
                                   kBase64Decode.place[2][Base64Index(p[2])] |
                                   kBase64Decode.place[3][Base64Index(p[3])];
            // Leaves before anything is stored or advanced, so `p` and `q` still mark this group
            // for the careful step.
            if (group & kAbsentBit) break;
            q[0] = static_cast<uint8_t>(group >> 16);
            q[1] = static_cast<uint8_t>(group >> 8);
            q[2] = static_cast<uint8_t>(group);
        }
        i = static_cast<size_t>(p - text);
        written = static_cast<size_t>(q - out);
        // Past this point four characters are readable and at least one byte of room is left.
        if (i + 4 > n || written >= size) break;

        // The group that ended the run: an absent character, or too little room for three bytes.
        const int v0 = Base64Value(text[i]);
        const int v1 = Base64Value(text[i + 1]);
        const int v2 = Base64Value(text[i + 2]);
        const int v3 = Base64Value(text[i + 3]);
        // Advances before the tests, so each `continue` below goes on with the next group.
        i += 4;
        // Only an absent first character ends decoding. Padding does not: "TQ==TQ==" yields two
        // bytes, both 0x4D.
        if (v0 == kAbsent) break;
        if (v1 == kAbsent) continue;
        // All 6 bits of the first character and the top 2 of the second: for "TQ", 19 * 4 + 1 =
        // 77.
        put((static_cast<uint32_t>(v0) << 2) | (static_cast<uint32_t>(v1) >> 4));
        if (v2 == kAbsent) continue;
        put(((static_cast<uint32_t>(v1) & 15) << 4) | (static_cast<uint32_t>(v2) >> 2));
        if (v3 == kAbsent) continue;
        put(((static_cast<uint32_t>(v2) & 3) << 6) | static_cast<uint32_t>(v3));
    }
    if (written < size) out[written] = 0;
    return written;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the value 1 selects upper case; any other number gives lower case. No NUL is written.
void WriteHexByte(uint8_t b, int upper, char* out) {
    const char* digits = upper == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 15];
}

// A pair of digits at text[0..1] of a text known to hold both.
int PairValue(const char* text) {
    const int high = HexValue(static_cast<unsigned char>(text[0]));
    const int low = HexValue(static_cast<unsigned char>(text[1]));
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

template <class Ch>
int ParseByteListOf(const Ch* text, int maxChars, Ch separator, uint8_t* out, int maxCount) {
    if (!text || !out || maxCount <= 0) return 0;
    int count = 0;
    int value = 0;
    bool haveDigits = false;
    // The limit is tested before the character is read, so a text without a NUL is fine as long as
    // `maxChars` stays within it.
    for (int i = 0; i < maxChars && text[i] != 0; ++i) {
        const Ch c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<int>(c - '0');
            haveDigits = true;
            // Tested after each digit, so `value` never grows past 2559 and a long run of digits
            // cannot overflow it.
            if (value >= 256) return count;
        } else if (c == separator) {
            // Refuses an empty number: "1..2" returns 1, and a text that starts with the separator
            // returns 0.
            if (!haveDigits) return count;
            out[count] = static_cast<uint8_t>(value);
            // After the last allowed number the separator ends the list: stored, not counted.
            if (count + 1 >= maxCount) return count;
            ++count;
            value = 0;
            haveDigits = false;
        } else {
            return count;
        }
    }
    if (haveDigits) out[count++] = static_cast<uint8_t>(value);
    return count;
}

template <class Ch>
uint32_t ParseDottedQuadOf(const Ch* text, int length, Ch separator) {
    uint8_t parts[4];
    // Anything after the fourth number, even a lone separator, leaves the count at 3 and so
    // refuses the text, unless `length` ends before it.
    if (ParseByteListOf(text, length, separator, parts, 4) != 4) return 0xFFFFFFFFu;
    // Widened before shifting, since a first number of 128 or more would not fit a signed int
    // after a shift by 24.
    return (static_cast<uint32_t>(parts[0]) << 24) | (static_cast<uint32_t>(parts[1]) << 16) |
           (static_cast<uint32_t>(parts[2]) << 8) | parts[3];
}

}  // namespace

size_t Base64Encode(const uint8_t* bytes, size_t n, char* out, size_t size) {
    return Base64EncodeTo(bytes, n, out, size);
}

size_t Base64EncodeW(const uint8_t* bytes, size_t n, char16_t* out, size_t size) {
    return Base64EncodeTo(bytes, n, out, size);
}

// Rounds up to whole groups without computing n + 2, which could wrap: 4 bytes give (1 + 1) * 4 =
// 8.
size_t Base64EncodedLength(size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

size_t Base64Decode(const char* text, size_t n, uint8_t* out, size_t size) {
    return Base64DecodeFrom(text, n, out, size);
}

size_t Base64DecodeW(const char16_t* text, size_t n, uint8_t* out, size_t size) {
    return Base64DecodeFrom(text, n, out, size);
}

std::string Base64EncodeToString(const uint8_t* bytes, size_t n) {
    if (!bytes) return {};
    std::string text(Base64EncodedLength(n), '\0');
    // The string's own terminator slot takes the NUL.
    Base64Encode(bytes, n, text.data(), text.size() + 1);
    return text;
}

std::vector<uint8_t> Base64DecodeToBytes(const char* text, size_t n) {
    if (!text) return {};
    // Three bytes per whole group, plus one. The extra byte takes the NUL and keeps the buffer
    // from being empty, since the decoder refuses a size of 0; the resize then cuts it down to the
    // bytes really written.
    std::vector<uint8_t> bytes(n / 4 * 3 + 1);
    bytes.resize(Base64Decode(text, n, bytes.data(), bytes.size()));
    return bytes;
}

void BytesToHex(const uint8_t* bytes, size_t n, int upper, char* out) {
    if (!bytes || !out) return;
    for (size_t i = 0; i < n; ++i) WriteHexByte(bytes[i], upper, out + 2 * i);
}

void BytesToHexReversed(const uint8_t* bytes, size_t n, int upper, char* out) {
    if (!bytes || !out) return;
    // Only the byte order turns round, not the digits within a byte: 12 34 becomes "3412".
    for (size_t i = 0; i < n; ++i) WriteHexByte(bytes[n - 1 - i], upper, out + 2 * i);
}

std::string BytesToHexString(const uint8_t* bytes, size_t n, int upper) {
    if (!bytes) return {};
    std::string text(2 * n, '\0');
    BytesToHex(bytes, n, upper, text.data());
    return text;
}

std::string BytesToHexStringReversed(const uint8_t* bytes, size_t n, int upper) {
    if (!bytes) return {};
    std::string text(2 * n, '\0');
    BytesToHexReversed(bytes, n, upper, text.data());
    return text;
}

int HexPairToByte(const char* text) {
    if (!text) return -1;
    // The second character is read only when the first is a digit, so a text ending after one
    // character is never read past its NUL.
    const int high = HexValue(static_cast<unsigned char>(text[0]));
    if (high < 0) return -1;
    const int low = HexValue(static_cast<unsigned char>(text[1]));
    return low < 0 ? -1 : high * 16 + low;
}

size_t HexToBytes(const char* text, size_t n, uint8_t* out) {
    if (!text || !out) return 0;
    // An odd last digit is ignored.
    const size_t count = n / 2;
    for (size_t i = 0; i < count; ++i) {
        const int v = PairValue(text + 2 * i);
        // A bad pair neither stops the loop nor lowers the count, and its 0xFF looks the same as a
        // real "FF".
        out[i] = static_cast<uint8_t>(v < 0 ? 0xFF : v);
    }
    return count;
}

size_t HexToBytesReversed(const char* text, size_t n, uint8_t* out) {
    if (!text || !out) return 0;
    const size_t count = n / 2;
    for (size_t i = 0; i < count; ++i) {
        const int v = PairValue(text + 2 * i);
        // "0102" is stored as 02 01. The text is still read forwards; only the destination runs
        // backwards.
        out[count - 1 - i] = static_cast<uint8_t>(v < 0 ? 0xFF : v);
    }
    return count;
}

uint32_t ParseHexW(const char16_t* text, size_t n) {
    if (!text) return 0xFFFFFFFFu;
    uint32_t value = 0;
    for (size_t i = 0; i < n && text[i] != 0; ++i) {
        // The range test must come before the narrowing cast, which would otherwise turn U+0141
        // into 0x41, the digit 'A'.
        const int d = text[i] < 0x80 ? HexValue(static_cast<unsigned char>(text[i])) : -1;
        if (d < 0) return 0xFFFFFFFFu;
        // With more than eight digits the earlier ones shift out, so the last eight make the
        // value. An empty text gives 0.
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

void UrlDecodeInPlace(std::string& text) {
    // The write index never passes the read index, because each step writes one character for the
    // one or three it reads. That is what makes decoding in place possible.
    size_t w = 0;
    const size_t n = text.size();
    for (size_t r = 0; r < n; ++r) {
        const char c = text[r];
        if (c == '+') {
            text[w++] = ' ';
        } else if (c == '%' && r + 2 < n && PairValue(text.data() + r + 1) >= 0) {
            // The decoded byte is not looked at again: "%2541" becomes "%41", not "A".
            text[w++] = static_cast<char>(PairValue(text.data() + r + 1));
            r += 2;
        } else {
            text[w++] = c;
        }
    }
    text.resize(w);
}

void UrlEncodeInPlace(std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string encoded;
    // Three characters per byte is the worst case, so the loop never has to reallocate.
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        // Unsigned, so that a byte above 0x7F gives a table index of 8 to 15 below and not a
        // negative one where char is signed.
        const unsigned char b = static_cast<unsigned char>(c);
        // '/' stays, so a path keeps its separators. A space becomes "%20", never '+', and a real
        // '+' becomes "%2B", so UrlDecodeInPlace restores both.
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '/' || b == '_';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[b >> 4]);
            encoded.push_back(digits[b & 15]);
        }
    }
    text.swap(encoded);
}

int ParseByteList(const char* text, int maxChars, char separator, uint8_t* out, int maxCount) {
    return ParseByteListOf(text, maxChars, separator, out, maxCount);
}

int ParseByteListW(const char16_t* text, int maxChars, char16_t separator, uint8_t* out, int maxCount) {
    return ParseByteListOf(text, maxChars, separator, out, maxCount);
}

// `length` is a limit, not an exact size: a NUL before it ends the text as well.
uint32_t ParseDottedQuad(const char* text, int length, char separator) {
    return ParseDottedQuadOf(text, length, separator);
}

uint32_t ParseDottedQuadW(const char16_t* text, int length, char16_t separator) {
    return ParseDottedQuadOf(text, length, separator);
}
