#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The system's conversion between 16-bit text (UTF-16) and UTF-8.
// Encoding: a surrogate pair becomes one 4-byte sequence; a lone surrogate becomes U+FFFD (EF BF BD).
// Decoding: one sequence per character; a 4-byte sequence becomes a surrogate pair. A continuation
// byte that is not 10xxxxxx ends decoding and reports its position; a sequence cut off by the end of
// the input ends decoding without error. Reentrant.

// Bytes needed to encode `n` units: 1 below 0x80, 2 below 0x800, 4 for a surrogate pair, 3 otherwise.
size_t UTF8LengthOfWide(const char16_t* text, size_t n);

// Encodes `n` units into `out` of `size` bytes. Stops before a character whose bytes and the
// terminating NUL no longer fit; always NUL-terminates when size > 0. Returns the bytes written.
size_t WideToUTF8Buffer(const char16_t* text, size_t n, char* out, size_t size);

// Decodes `n` bytes into `out` of at most `maxUnits` units plus the NUL. Returns the units written;
// `errorPosition` (optional) receives the offset of a malformed byte, or (size_t)-1 when none.
size_t UTF8ToWideBuffer(const char* bytes, size_t n, char16_t* out, size_t maxUnits, size_t* errorPosition);

std::string WideToUTF8(const char16_t* text, size_t n);
std::string WideToUTF8(const std::u16string& text);
// The units decoded up to the first error; the rest of the input is dropped.
std::u16string UTF8ToWide(const char* bytes, size_t n);
std::u16string UTF8ToWide(const std::string& bytes);
