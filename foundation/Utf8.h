#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The system's conversion between 16-bit text (UTF-16) and UTF-8.
// Encoding: a surrogate pair becomes one 4-byte sequence; a lone surrogate becomes U+FFFD (EF BF BD).
// Decoding: one sequence per character: a byte below 0x80; 0xC0-0xDF with one continuation byte;
// 0xE0-0xEF with two; 0xF0 and above with three. A sequence gives its value as one unit (so 3-byte
// surrogates written by older CESU-8 encoders still pair up), a 4-byte sequence a surrogate pair, and a
// value beyond U+10FFFF U+FFFD. A continuation byte that is not 10xxxxxx, or one where a character
// should start, ends decoding and reports its position; a sequence cut off by the end of the input
// ends decoding without error. Every length is honoured: nothing is read or written outside the
// given buffers. Reentrant.

// Bytes needed to encode `n` units: 1 below 0x80, 2 below 0x800, 4 for a surrogate pair, 3 otherwise.
size_t UTF8LengthOfWide(const char16_t* text, size_t n);

// Encodes `n` units into `out` of `size` bytes. Stops before a character whose bytes and the
// terminating NUL no longer fit; always NUL-terminates when size > 0. Returns the bytes written.
size_t WideToUTF8Buffer(const char16_t* text, size_t n, char* out, size_t size);

// Decodes `n` bytes into `out`, which has room for `maxUnits` units plus the NUL. Decoding also ends
// when the next character no longer fits (a surrogate pair is never split). The output is always
// NUL-terminated. Returns the units written; `errorPosition` (optional) receives the offset of a
// malformed byte, or (size_t)-1 when none.
size_t UTF8ToWideBuffer(const char* bytes, size_t n, char16_t* out, size_t maxUnits, size_t* errorPosition);

std::string WideToUTF8(const char16_t* text, size_t n);
std::string WideToUTF8(const std::u16string& text);
// The units decoded up to the first error; the rest of the input is dropped.
std::u16string UTF8ToWide(const char* bytes, size_t n);
std::u16string UTF8ToWide(const std::string& bytes);
