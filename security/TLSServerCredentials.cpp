/*
 * Loads, checks and hands out the certificate and RSA key a TLS server authenticates with. Files
 * pass through PEMOrDER to become DER, and both file and built-in pairs go through FromDER, which
 * accepts a pair only when the private key matches the certificate. One process-wide setting,
 * guarded by SettingMutex, holds the pair in use; while it is null, GetTLSServerCredentials falls
 * back to the built-in one. Credentials are shared as pointers to const, so a holder keeps its
 * pair alive and unchanged when the setting is replaced.
 */
#include "security/TLSServerCredentials.h"

#include <cctype>
#include <cstring>

#include "foundation/Encodings.h"
#include "foundation/MutualExclusion.h"
#include "foundation/TraceFrame.h"
#include "platform/File.h"
#include "security/CertificateKey.h"
#include "security/DERReader.h"
#include "security/SecureMemory.h"

namespace {

constexpr uint32_t kDERTagOctetString = 0x0004;
constexpr size_t kMaxCredentialFileSize = 1 << 20;  // bytes; a certificate or key file is far smaller

// Reads a whole (small) file. False when it cannot be read or is too large.
bool ReadSmallFile(const std::string& path, std::string* text) {
    int error = 0;
    const int file =
        platform::OpenFile(path.c_str(), false, platform::FileDisposition::OpenExisting, true, &error);
    if (file == platform::kNoFile) return false;
    const int64_t size = platform::GetFileSize(file, &error);
    // The size is checked before the buffer is allocated, so a failed query (negative) or a huge
    // file costs no memory.
    bool ok = size >= 0 && static_cast<uint64_t>(size) <= kMaxCredentialFileSize;
    if (ok) {
        text->assign(static_cast<size_t>(size), '\0');
        // A short read counts as failure, so a truncated file is not parsed as if it were whole.
        ok = platform::ReadFile(file, text->data(), text->size(), &error) == size;
    }
    platform::CloseFile(file);
    return ok;
}

// The PEM block of the text, or the text itself taken as DER.
std::vector<uint8_t> PEMOrDER(const std::string& text) {
    // A text with a BEGIN marker is not retried as DER: a malformed block gives an empty vector,
    // which FromDER refuses as a certificate.
    if (text.find("-----BEGIN ") != std::string::npos) return DecodePEMBlock(text, "");
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Reads a PKCS #1 RSAPrivateKey, or the one a PKCS #8 PrivateKeyInfo wraps
// (SEQUENCE { INTEGER version, SEQUENCE algorithm, OCTET STRING privateKey }).
bool ReadPrivateKey(const std::vector<uint8_t>& der, RSAPublicKeyData& publicKey,
                    RSAPrivateKeyData& privateKey) {
    const uint32_t length = static_cast<uint32_t>(der.size());
    CDERIterator iterator;
    if (DERInit(iterator, length, der.data()) != kDERConstructed) return false;
    if (DERReadRSAPrivateKey(publicKey, privateKey, CTLSServerCredentials::kMaxKeyBits, iterator))
        return true;
    // PKCS #8: the third element of the outer SEQUENCE is an OCTET STRING with the PKCS #1 key.
    if (DERInit(iterator, length, der.data()) != kDERConstructed || DEREnter(iterator) != kDERPrimitive)
        return false;
    // The first step reaches the algorithm SEQUENCE, the second the OCTET STRING. The algorithm's
    // content is not looked at; the parse of the inner key decides whether it is RSA.
    if (DERNext(iterator) != kDERConstructed || DERNext(iterator) != kDERPrimitive ||
        iterator.m_dwTagCode != kDERTagOctetString) {
        return false;
    }
    CDERIterator inner;
    if (DERInit(inner, iterator.m_dwContentLength, iterator.m_pContent) != kDERConstructed) return false;
    // Clears whatever the failed PKCS #1 attempt left in the two structures before they are filled
    // again.
    RSAPublicKeyInit(publicKey);
    RSAPrivateKeyInit(privateKey);
    return DERReadRSAPrivateKey(publicKey, privateKey, CTLSServerCredentials::kMaxKeyBits, inner);
}

// A function-local static is built on first use, so the mutex exists even for a caller that runs
// during static initialization.
CMutualExclusion& SettingMutex() {
    static CMutualExclusion mutex;
    return mutex;
}
std::shared_ptr<const CTLSServerCredentials> s_setting;  // null: the built-in pair

}  // namespace

std::vector<uint8_t> DecodePEMBlock(const std::string& text, const std::string& label) {
    // The label is matched as a prefix: any further words of the BEGIN line are skipped up to its
    // closing dashes, where the base64 starts.
    const std::string begin = "-----BEGIN " + label;
    size_t start = text.find(begin);
    if (start == std::string::npos) return {};
    start = text.find("-----", start + begin.size());
    if (start == std::string::npos) return {};
    start += 5;
    const size_t end = text.find("-----END ", start);
    if (end == std::string::npos) return {};
    std::string base64;
    for (size_t i = start; i < end; ++i) {
        // The cast matters because std::isspace is undefined for negative char values. Line breaks
        // go here; other stray characters stay and are caught by the length checks below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isspace(c)) base64.push_back(static_cast<char>(c));
    }
    if (base64.empty() || base64.size() % 4 != 0) return {};
    std::vector<uint8_t> der = Base64DecodeToBytes(base64.data(), base64.size());
    // Every 4 characters stand for 3 bytes, less one per '=' at the end: 8 characters ending in
    // "==" must decode to 8 / 4 * 3 - 2 = 4 bytes.
    const size_t padding =
        base64.size() >= 2 && base64[base64.size() - 2] == '=' ? 2 : (base64.back() == '=' ? 1 : 0);
    if (der.size() != base64.size() / 4 * 3 - padding) return {};  // a character outside the alphabet
    return der;
}

CTLSServerCredentials::~CTLSServerCredentials() {
    // The numbers of the private key are wiped; the vectors then release their storage.
    for (MPNumber* number : {&m_privateKey.d, &m_privateKey.p, &m_privateKey.q, &m_privateKey.dP,
                             &m_privateKey.dQ, &m_privateKey.qInv}) {
        SecureZero(number->m_adwDigits.data(), number->m_adwDigits.size() * sizeof(uint32_t));
    }
}

std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::FromDER(
    const std::vector<uint8_t>& certificate, const std::vector<uint8_t>& privateKey, std::string* error) {
    TRACE_FRAME("TLSC::FDER");
    std::string ignored;
    // With a stand-by string in place of null, the failure branches below can write their message
    // without testing the pointer.
    if (error == nullptr) error = &ignored;
    // Held by a shared_ptr from the start, so each early return runs the destructor, which wipes
    // the private numbers read so far.
    std::shared_ptr<CTLSServerCredentials> credentials(new CTLSServerCredentials());
    RSAPublicKeyData certificateKey;
    if (certificate.empty() || certificate.size() > 0xFFFF ||
        !FindCertificatePublicKey(certificate.data(), static_cast<uint32_t>(certificate.size()), kMaxKeyBits,
                                  certificateKey)) {
        *error = "no RSA key of at most 4096 bits in the certificate";
        return nullptr;
    }
    if (!ReadPrivateKey(privateKey, credentials->m_publicKey, credentials->m_privateKey)) {
        *error = "the private key is not an RSA private key of at most 4096 bits";
        return nullptr;
    }
    // Clients encrypt the pre-master secret to the certificate's key, so a pair with a different
    // modulus or exponent could not complete an RSA handshake.
    if (!MPEqual(certificateKey.n, credentials->m_publicKey.n) ||
        !MPEqual(certificateKey.e, credentials->m_publicKey.e)) {
        *error = "the private key does not belong to the certificate";
        return nullptr;
    }
    credentials->m_certificate = certificate;
    return credentials;
}

std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::FromFiles(
    const std::string& certificatePath, const std::string& privateKeyPath, std::string* error) {
    TRACE_FRAME("TLSC::FF");
    std::string certificateText, keyText;
    if (!ReadSmallFile(certificatePath, &certificateText)) {
        if (error) *error = "cannot read the certificate file";
        return nullptr;
    }
    if (!ReadSmallFile(privateKeyPath, &keyText)) {
        if (error) *error = "cannot read the private key file";
        return nullptr;
    }
    std::vector<uint8_t> key = PEMOrDER(keyText);
    // PEMOrDER returned a separate copy, even for DER input, so the file text and the decoded key
    // are wiped each on its own; the key is wiped whether or not FromDER succeeds.
    SecureZero(keyText.data(), keyText.size());
    auto credentials = FromDER(PEMOrDER(certificateText), key, error);
    SecureZero(key.data(), key.size());
    return credentials;
}

std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::BuiltIn() {
    // The initializer runs once, even with several threads arriving together, and its result is
    // kept for the life of the process, a null one included.
    static const std::shared_ptr<const CTLSServerCredentials> builtIn = [] {
        const std::vector<uint8_t> certificate =
            Base64DecodeToBytes(kBuiltInTLSCertificateBase64, std::strlen(kBuiltInTLSCertificateBase64));
        std::vector<uint8_t> key =
            Base64DecodeToBytes(kBuiltInTLSPrivateKeyBase64, std::strlen(kBuiltInTLSPrivateKeyBase64));
        auto made = FromDER(certificate, key, nullptr);
        SecureZero(key.data(), key.size());
        // Writing through the const_cast is well defined because FromDER created the object
        // non-const, and no other thread can see it yet.
        if (made) const_cast<CTLSServerCredentials*>(made.get())->m_bBuiltIn = true;
        return made;
    }();
    return builtIn;
}

std::shared_ptr<const CTLSServerCredentials> GetTLSServerCredentials() {
    {
        // The lock covers just the copy of the pointer; it is released before BuiltIn, so the
        // first decoding of the built-in pair does not hold up other users of the setting.
        CMutualExclusionLock lock(SettingMutex());
        if (s_setting) return s_setting;
    }
    return CTLSServerCredentials::BuiltIn();
}

// Null brings the built-in pair back. Holders of the previous pair keep it until they release
// their own reference.
void SetTLSServerCredentials(std::shared_ptr<const CTLSServerCredentials> credentials) {
    CMutualExclusionLock lock(SettingMutex());
    s_setting = std::move(credentials);
}

bool LoadTLSServerCredentialsFromFiles(const std::string& certificatePath, const std::string& privateKeyPath,
                                       std::string* error) {
    auto credentials = CTLSServerCredentials::FromFiles(certificatePath, privateKeyPath, error);
    // On failure the setting is left as it was, so a bad file does not displace a working pair.
    if (!credentials) return false;
    SetTLSServerCredentials(std::move(credentials));
    return true;
}
