#pragma once
#include <cstdint>
#include <string>

// MD5 digests as hexadecimal text: two characters per byte, high nibble first, in digest order. The
// letters A-F are upper case when `letterCase` is 1 and lower case for any other value (HTTP Digest
// authentication passes 2, the user access lists 1). Each output replaces the target string's
// contents. Reentrant.

// The MD5 of `length` bytes of `data` as 32 hexadecimal characters.
void MD5HexDigest(const uint8_t* data, uint32_t length, int letterCase, std::string& hex);

// The MD5 of the UTF-8 form of `text` (the foundation's conversion; no terminating zero is hashed) as
// 32 hexadecimal characters.
void GetMD5Hex(const std::u16string& text, int letterCase, std::string& hex);

// GetMD5Hex, widened into 16-bit text.
void GetMD5HexW(const std::u16string& text, int letterCase, std::u16string& hex);
