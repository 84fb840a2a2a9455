#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Bounded printf-style formatting into 8-bit and 16-bit buffers, numbers to text and text to numbers.
// 16-bit text is UTF-16 in char16_t; the C library has no char16_t formatting, so FormatTextW and the
// parsers below are our own, with the C semantics the system relies on. All functions are reentrant.

// printf into `buffer` of `size` characters with _vsnprintf semantics: returns the number of
// characters written (without NUL, which follows when room remains), or -1 when the text did not fit
// (the buffer then holds the first `size` characters, not terminated).
int FormatText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatTextV(char* buffer, size_t size, const char* format, va_list args);

// The same for 16-bit text, with _vsnwprintf semantics (count, or -1 when it did not fit; `size` in
// units). Conversions: %d %i %u %x %X %o %c %s %ls %S %f %e %g %E %G %a %p %% with the flags "-+ #0",
// width, precision ('*' too; a negative '*' width means '-') and the length modifiers h, hh, l, ll,
// I64, I32, I, z, j, t, L. `l` reads a C `long` (64 bits here): pass 32-bit values with plain %d/%u.
// In a 16-bit format, %s and %ls take a const char16_t* (the wide-character printf convention) and
// %hs and %S take a const char* (UTF-8, converted; a precision counts its bytes); %c takes a 16-bit
// character, %hc and %C an 8-bit one. A null text is written "(null)". %p writes all hexadecimal
// digits of the pointer in upper case without a prefix. %n is never honoured: it and any unknown
// conversion are written as they stand and take no argument. Floating-point digits come from the C
// library in the "C" locale. A width of any size costs no memory; the buffer is never overrun.
int FormatTextW(char16_t* buffer, size_t size, const char16_t* format, ...);
int FormatTextWV(char16_t* buffer, size_t size, const char16_t* format, va_list args);

// Formats into a new string of whatever length is needed.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string FormatWString(const char16_t* format, ...);

// Numbers to text: "%d", "%lld", "%g", "0x%016llX", "True"/"False".
std::string IntToString(int32_t value);
std::string Int64ToString(int64_t value);
std::u16string IntToWString(int32_t value);
std::u16string Int64ToWString(int64_t value);
std::u16string DoubleToWString(double value);
std::u16string UInt64ToHexWString(uint64_t value);
std::u16string BoolToWString(bool value);

// C parsing semantics on 16-bit text. `end` (optional) receives where parsing stopped (the start when
// nothing was parsed). Base 10, 16, or 0 (prefix "0x" hexadecimal, "0" octal, else decimal).
// Out-of-range values clamp to the type's limits, as strtol does for a 32-bit long.
int32_t WcsToInt32(const char16_t* text, const char16_t** end, int base);
int64_t WcsToInt64(const char16_t* text, const char16_t** end, int base);
uint32_t WcsToUInt32(const char16_t* text, const char16_t** end, int base);
uint64_t WcsToUInt64(const char16_t* text, const char16_t** end, int base);
double WcsToDouble(const char16_t* text, const char16_t** end);

// Text to numbers with base 10: as wcstol (32-bit), _wcstoi64, _strtoi64, wcstod.
int32_t StringToInt(const char16_t* text);
int32_t StringToInt(const std::u16string& text);
int64_t WStringToInt64(const char16_t* text);
int64_t WStringToInt64(const std::u16string& text);
int64_t StringToInt64(const char* text);
double WStringToDouble(const char16_t* text);
double WStringToDouble(const std::u16string& text);
// True exactly when the text is non-empty and begins with 'T', 't', 'Y' or 'y'.
bool WStringToBool(const char16_t* text);
bool WStringToBool(const std::u16string& text);

// The length of a NUL-terminated 16-bit text.
size_t WStrLen(const char16_t* text);
