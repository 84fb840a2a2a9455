/*
 * Runs the openssl command line tool through the shell and turns its output into bytes and hex
 * that tests can compare with their own results. The digest, cipher and key helpers build a
 * command string and pass it to RunOpenSSL, which hands back the exit status and output. Key
 * generation goes further: it writes files, loads the DER forms and parses the printed numbers,
 * using FromHex and MinimalHex to bring them to one form.
 */
#include "tests/security/OpenSSLPeer.h"

#include <cctype>
#include <random>

#include "tests/support/ScratchDirectory.h"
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

std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    // Holds the first digit of a pair, or -1 when none is pending. Separators do not break a pair,
    // and a last unpaired digit is dropped: "123" gives the single byte 12.
    int high = -1;
    for (const char c : hex) {
        // The cast matters because isxdigit is undefined for negative char values.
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

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes PseudoRandomBytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    // Keeps the low eight bits of each draw. The standard fixes the output of mt19937, so a seed
    // gives the same bytes on every platform.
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
    if (RunOpenSSL("openssl dgst -" + algorithm + " -r", std::string(data.begin(), data.end()), &output) !=
        0) {
        return "";
    }
    // With -r the digest comes first and a space separates it from the file name, so the text
    // before the space is the hex.
    const size_t space = output.find(' ');
    return space == std::string::npos ? "" : output.substr(0, space);
}

bool OpenSSLCipher(const std::string& cipher, const Bytes& key, const Bytes& iv, bool decrypt,
                   const Bytes& data, Bytes* output) {
    std::string text;
    const std::string command =
        "openssl enc -" + cipher + " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) + (decrypt ? " -d" : "");
    if (RunOpenSSL(command, std::string(data.begin(), data.end()), &text) != 0) return false;
    output->assign(text.begin(), text.end());
    return true;
}

std::string MinimalHex(const Bytes& bigEndian) {
    std::string hex = ToHex(bigEndian);
    const size_t first = hex.find_first_not_of('0');
    // Input that is empty or all zeros has no significant digit and becomes "0".
    return first == std::string::npos ? "0" : hex.substr(first);
}

std::string SOpenSSLKey::Number(const std::string& name) const {
    for (const auto& [key, value] : numbers) {
        if (key == name) return value;
    }
    return "";
}

bool GenerateOpenSSLKey(int bits, const std::string& directory, SOpenSSLKey* key) {
    // File names depend only on the key size, so a second key of the same size in one directory
    // overwrites the first.
    key->pemPath = directory + "/key" + std::to_string(bits) + ".pem";
    const std::string privatePath = directory + "/key" + std::to_string(bits) + ".der";
    const std::string publicPath = directory + "/pub" + std::to_string(bits) + ".der";
    std::string text;
    // The PEM file has to be made first because the later commands read it; the chain stops at the
    // first failure.
    if (RunOpenSSL("openssl genrsa -out " + key->pemPath + " " + std::to_string(bits) + " 2>/dev/null", "",
                   nullptr) != 0 ||
        RunOpenSSL("openssl rsa -in " + key->pemPath + " -traditional -outform DER -out " + privatePath +
                       " 2>/dev/null",
                   "", nullptr) != 0 ||
        RunOpenSSL("openssl rsa -in " + key->pemPath + " -RSAPublicKey_out -outform DER -out " + publicPath +
                       " 2>/dev/null",
                   "", nullptr) != 0 ||
        RunOpenSSL("openssl rsa -in " + key->pemPath + " -text -noout", "", &text) != 0) {
        return false;
    }
    key->privateDer = BytesOf(ReadBytesFromFile(privatePath));
    key->publicDer = BytesOf(ReadBytesFromFile(publicPath));
    if (key->privateDer.empty() || key->publicDer.empty()) return false;
    // "name:" on its own line followed by indented colon-hex lines, or "name: 65537 (0x10001)".
    key->numbers.clear();
    std::string name, hex;
    // Stores the number collected so far. It runs at each unindented line, and once more after the
    // loop because no such line follows the last number.
    auto flush = [&]() {
        if (!name.empty()) key->numbers.emplace_back(name, MinimalHex(FromHex(hex)));
        name.clear();
        hex.clear();
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == ' ') {
            // Colons and spaces may stay in the text, since FromHex skips them.
            hex += line;
            continue;
        }
        flush();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string label = line.substr(0, colon);
        const size_t inlineHex = line.find("(0x");
        if (inlineHex != std::string::npos) {
            std::string value = line.substr(inlineHex + 3);
            value = value.substr(0, value.find(')'));
            // FromHex pairs digits from the left, so 10001 would lose its last digit; padded to
            // 010001 it gives three bytes, and MinimalHex removes the zero again.
            if (value.size() % 2) value = "0" + value;
            key->numbers.emplace_back(label, MinimalHex(FromHex(value)));
        } else if (line.find("Private-Key") == std::string::npos) {
            // The "Private-Key" heading is kept out because it has no hex lines and would be
            // stored as an extra number with value "0", upsetting the count below.
            name = label;
        }
    }
    flush();
    // The count also catches a text layout that the parser did not follow.
    return key->numbers.size() == 8;
}
