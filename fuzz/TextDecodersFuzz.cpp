// fuzz-links: qvx_foundation
// The text decoders that see bytes from peers: UTF-8 to 16-bit text, Base64, hex, URL escapes, byte
// lists, dotted quads and the number parsers. The first byte picks the output limits, so short
// buffers are exercised too; every decoder must stay within its buffers and agree with its own limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t limit = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    // UTF-8 into an exactly sized buffer (heap, so ASan sees any overrun), and back.
    std::vector<char16_t> wide(limit + 1);
    size_t error = 0;
    const size_t units = UTF8ToWideBuffer(text, n, wide.data(), limit, &error);
    if (units > limit || wide[units] != 0) std::abort();
    if (error != static_cast<size_t>(-1) && error >= n) std::abort();
    const std::u16string decoded = UTF8ToWide(text, n);
    const std::string encoded = WideToUTF8(decoded);
    if (encoded.size() != UTF8LengthOfWide(decoded.data(), decoded.size())) std::abort();
    std::vector<char> narrow(limit + 1);
    if (WideToUTF8Buffer(decoded.data(), decoded.size(), narrow.data(), narrow.size()) >= narrow.size()) std::abort();

    // Base64 both ways with short outputs.
    std::vector<uint8_t> bytes(limit);
    if (Base64Decode(text, n, bytes.data(), bytes.size()) > bytes.size()) std::abort();
    const std::u16string wideText(text, text + n);
    if (Base64DecodeW(wideText.data(), wideText.size(), bytes.data(), bytes.size()) > bytes.size()) std::abort();
    std::vector<char> base64(limit);
    if (Base64Encode(data, size, base64.data(), base64.size()) > base64.size()) std::abort();

    // Hex, URL, byte lists and numbers over the input as a NUL-terminated text.
    const std::string terminated(text, n);
    std::vector<uint8_t> hex(n / 2 + 1);
    HexToBytes(terminated.data(), n, hex.data());
    HexToBytesReversed(terminated.data(), n, hex.data());
    HexPairToByte(terminated.c_str());
    std::string url = terminated;
    UrlDecodeInPlace(url);
    if (url.size() > n) std::abort();
    std::vector<uint8_t> list(limit % 8);
    ParseByteList(terminated.c_str(), static_cast<int>(n), '.', list.data(), static_cast<int>(list.size()));
    ParseDottedQuad(terminated.c_str(), static_cast<int>(n), '.');
    const std::u16string wideTerminated(terminated.begin(), terminated.end());
    ParseDottedQuadW(wideTerminated.c_str(), static_cast<int>(n), u'.');
    ParseHexW(wideTerminated.c_str(), limit);
    const char16_t* end = nullptr;
    WcsToInt64(wideTerminated.c_str(), &end, static_cast<int>(limit % 40));
    if (end < wideTerminated.c_str() || end > wideTerminated.c_str() + wideTerminated.size()) std::abort();
    WcsToDouble(wideTerminated.c_str(), &end);
    StringToInt64(terminated.c_str());
    return 0;
}
