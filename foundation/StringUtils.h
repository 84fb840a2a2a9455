#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Case, comparison, trimming and search helpers on 8-bit and 16-bit text. Only ASCII letters change
// case. Lengths given as int are untrusted: a negative one counts as nothing to examine. Pure functions,
// reentrant, safe from any thread.

// Case and comparison ---------------------------------------------------------------------------------

// Turns 'a'-'z' of a NUL-terminated text to upper case in place. Returns its length (0 for null).
size_t ToUpperInPlace(char* text);

// Turns 'A'-'Z' of `text` to lower case in place. Returns its length.
size_t ToLowerW(std::u16string& text);

// Replaces `out` with the `n` bytes at `source`, 'A'-'Z' lowered.
void ToLowerCopy(const char* source, size_t n, std::string& out);

// Compares two NUL-terminated texts with 'a'-'z' folded to upper case. 0 when equal; otherwise the
// 1-based position of the first difference, positive when `a` is greater there or `b` ends first,
// negative when `a` is smaller there or ends first ("abc" / "ABD" gives -3). Null counts as empty.
int CompareNoCaseW(const char16_t* a, const char16_t* b);

// As CompareNoCaseW, with '\' and '/' also equal.
int ComparePathsNoCase(const char16_t* a, const char16_t* b);

// True when the first `n` characters are '0'-'9' (true for n < 1). The text must hold n characters.
bool IsAllDigits(const char* text, int n);
bool IsAllDigitsW(const char16_t* text, int n);

// True for a non-zero value with exactly one bit set.
bool IsPowerOfTwo(uint64_t value);

// Removes every character with a code of 32 or less from both ends.
void TrimWhitespace(std::string& text);

// Makes a name safe for files: every character below '0', from ':' to '@', from '[' to '`' and from
// '{' to 0x80 becomes '_'; ASCII letters and digits and characters from 0x81 on stay.
void ReplaceNonAlphanumericW(std::u16string& text);

// Pads `text` with NUL characters or truncates it to `n` units.
void ResizeWString(std::u16string& text, size_t n);

// Searching -------------------------------------------------------------------------------------------

// On a NUL-terminated text: with `skip` true the first character not in the NUL-terminated `set`, with
// `skip` false the first character in it; null when the text ends first (also for an empty or null text).
const char16_t* ScanChars(const char16_t* text, const char16_t* set, bool skip);

// Offset of the first occurrence of `pattern` in `buffer`; 0 for an empty pattern; -1 when absent,
// when a length is negative or when the pattern is longer than the buffer.
int FindBytes(const uint8_t* buffer, int length, const uint8_t* pattern, int patternLength);

// Index of the first entry of the null-terminated `list` that equals the text over the entry's length
// (an entry equal to a prefix of the text matches); -1 when none.
int FindStringInList(const char16_t* text, const char16_t* const* list);

// Pointer to the first byte of `buffer` that is in `set`; null when none.
const uint8_t* FindFirstOfBytes(const uint8_t* buffer, int length, const uint8_t* set, int setLength);

// Pointer to the first character of `buffer` not in `set` (the first character when the set is empty);
// null when all are in it or the buffer is empty.
const char16_t* FindFirstNotOfW(const char16_t* buffer, int length, const char16_t* set, int setLength);

// Write the offsets of up to `max` occurrences of `value` into `out` (room for `max` entries) and
// return their count.
int FindBytePositions(const uint8_t* buffer, int length, uint8_t value, int max, int* out);
int FindCharPositionsW(const char16_t* buffer, int length, char16_t value, int max, int* out);
