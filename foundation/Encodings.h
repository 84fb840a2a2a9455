#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Byte encodings of the wire and the web: Base64 (RFC 4648 standard alphabet with '=' padding),
// hexadecimal, URL escapes, lists of small decimal numbers and dotted quads. Every length is honoured:
// nothing is read or written outside the given buffers. Pure functions, reentrant.

// Base64 --------------------------------------------------------------------------------------------

// Encodes `n` bytes, 4 characters per 3 bytes, the last group padded with '='. Writing stops when
// `size` characters are written; a NUL follows when room remains. Returns the characters written.
size_t Base64Encode(const uint8_t* bytes, size_t n, char* out, size_t size);
size_t Base64EncodeW(const uint8_t* bytes, size_t n, char16_t* out, size_t size);

// Characters the encoding of `n` bytes takes (without a NUL).
size_t Base64EncodedLength(size_t n);

// Decodes whole groups of 4 characters (a trailing partial group is ignored). A character outside the
// alphabet ('=' and line breaks included) counts as absent: an absent first character ends decoding;
// an absent second makes the group yield nothing; an absent third yields 1 byte, an absent fourth 2.
// Output stops at `size` bytes; a NUL byte follows when room remains. Returns the bytes written.
size_t Base64Decode(const char* text, size_t n, uint8_t* out, size_t size);
size_t Base64DecodeW(const char16_t* text, size_t n, uint8_t* out, size_t size);

// The same into new strings.
std::string Base64EncodeToString(const uint8_t* bytes, size_t n);
std::vector<uint8_t> Base64DecodeToBytes(const char* text, size_t n);

// Hexadecimal ---------------------------------------------------------------------------------------

// Writes two digits per byte into `out` (room for 2 × n characters; no terminator), upper case when
// `upper` is 1, else lower case. The Reversed forms write the bytes from the last to the first (a
// little-endian number as hex).
void BytesToHex(const uint8_t* bytes, size_t n, int upper, char* out);
void BytesToHexReversed(const uint8_t* bytes, size_t n, int upper, char* out);
std::string BytesToHexString(const uint8_t* bytes, size_t n, int upper);
std::string BytesToHexStringReversed(const uint8_t* bytes, size_t n, int upper);

// Value of the two hex digits at `text` (either case); -1 when one is not a hex digit. Stops at a NUL.
int HexPairToByte(const char* text);

// Stores n/2 bytes from the digit pairs of `text` into `out` (a pair that is not hexadecimal gives
// 0xFF); the Reversed form stores them from the end of `out` backwards. Return n/2 (0 for n < 2).
size_t HexToBytes(const char* text, size_t n, uint8_t* out);
size_t HexToBytesReversed(const char* text, size_t n, uint8_t* out);

// Value of at most `n` hex digits of a 16-bit text, stopping at its NUL; 0xFFFFFFFF when a character
// is not a hex digit.
uint32_t ParseHexW(const char16_t* text, size_t n);

// URL -----------------------------------------------------------------------------------------------

// '+' becomes a space; '%' and two hex digits become that byte; a '%' without two valid digits stays.
void UrlDecodeInPlace(std::string& text);

// Every byte except 'A'-'Z', 'a'-'z', '0'-'9', '-', '.', '/' and '_' becomes '%' and two upper-case
// hex digits.
void UrlEncodeInPlace(std::string& text);

// Lists of small numbers ----------------------------------------------------------------------------

// Reads decimal numbers separated by `separator` into `out` (room for `maxCount` bytes), looking at
// no more than `maxChars` characters and stopping at a NUL. A number of 256 or more, a separator
// without digits before it, or any other character ends the parse (the number in progress is dropped);
// the end of the text or of the limit stores the number in progress. When the separator follows the
// last allowed number, that number is stored but not counted. Returns the count. The 16-bit form takes
// only ASCII digits and the separator; any other character ends the parse.
int ParseByteList(const char* text, int maxChars, char separator, uint8_t* out, int maxCount);
int ParseByteListW(const char16_t* text, int maxChars, char16_t separator, uint8_t* out, int maxCount);

// Exactly four numbers (each 0-255) as one value, the first in the most significant byte ("6.6.0.0"
// gives 0x06060000); 0xFFFFFFFF unless exactly four were read.
uint32_t ParseDottedQuad(const char* text, int length, char separator);
uint32_t ParseDottedQuadW(const char16_t* text, int length, char16_t separator);
