#include "tests/security/OpenSSLPeer.h"

#include <cctype>
#include <random>

#include "tests/support/ShellPipe.h"

std::string ToHex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    int high = -1;
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes PseudoRandomBytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

int RunOpenSSL(const std::string& command, const std::string& input, std::string* output) {
    const SShellResult result = RunShellWithInput(command, input, 60);
    if (output) *output = result.output;
    return result.exitCode;
}

std::string OpenSSLDigestHex(const std::string& algorithm, const Bytes& data) {
    std::string output;
    if (RunOpenSSL("openssl dgst -" + algorithm + " -r", std::string(data.begin(), data.end()), &output) != 0) {
        return "";
    }
    const size_t space = output.find(' ');
    return space == std::string::npos ? "" : output.substr(0, space);
}

bool OpenSSLCipher(const std::string& cipher, const Bytes& key, const Bytes& iv, bool decrypt, const Bytes& data,
                   Bytes* output) {
    std::string text;
    const std::string command = "openssl enc -" + cipher + " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) +
                                (decrypt ? " -d" : "");
    if (RunOpenSSL(command, std::string(data.begin(), data.end()), &text) != 0) return false;
    output->assign(text.begin(), text.end());
    return true;
}
