/*
 * Turns MD5 digests into hexadecimal text through a chain of three layers: the 16-bit output form
 * calls the UTF-8 form, which converts the text and calls the byte form, where the hashing and
 * formatting happen.
 */
#include "security/MD5Hex.h"

#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "security/MD5.h"

void MD5HexDigest(const uint8_t* data, uint32_t length, int letterCase, std::string& hex) {
    TRACE_FRAME("MD5::HexD");
    uint8_t digest[kMD5DigestSize];
    MD5Digest(data, length, digest);
    // Folds each `letterCase` other than 1 to 0, so the 2 passed for HTTP Digest gives lower case.
    hex = BytesToHexString(digest, kMD5DigestSize, letterCase == 1 ? 1 : 0);
}

void GetMD5Hex(const std::u16string& text, int letterCase, std::string& hex) {
    TRACE_FRAME("MD5::GetHex");
    const std::string utf8 = WideToUTF8(text);
    MD5HexDigest(reinterpret_cast<const uint8_t*>(utf8.data()), static_cast<uint32_t>(utf8.size()),
                 letterCase, hex);
}

void GetMD5HexW(const std::u16string& text, int letterCase, std::u16string& hex) {
    TRACE_FRAME("MD5::GetHexW");
    std::string narrow;
    GetMD5Hex(text, letterCase, narrow);
    hex = UTF8ToWide(narrow);
}
