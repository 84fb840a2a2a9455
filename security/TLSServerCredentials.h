#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/RSAKeyData.h"

// What the server side of the TLS session authenticates itself with: one X.509 certificate (DER) and
// the RSA private key of the key in that certificate, read once into numbers. The private key is a
// secret: it is configured (a file or a configuration text), never logged, and its bytes are wiped
// when the object goes.
//
// The process-wide setting starts with the program's built-in certificate and key, so a server works
// out of the box; a deployment replaces it with its own pair (LoadTLSServerCredentialsFromFiles),
// since the built-in key ships with every copy of the program and protects nothing from someone who
// has one.
//
// Objects are immutable once made and shared by counted pointers: any number of sessions and threads
// may use one at a time.
class CTLSServerCredentials {
  public:
    static constexpr uint32_t kMaxKeyBits = 4096;  // longer keys are refused

    // Makes credentials from a DER certificate and a DER private key (PKCS #1 RSAPrivateKey, or a
    // PKCS #8 PrivateKeyInfo holding one). Null, with `*error` set to a short reason, when either cannot
    // be read or the key does not belong to the certificate.
    static std::shared_ptr<const CTLSServerCredentials> FromDER(const std::vector<uint8_t>& certificate,
                                                                const std::vector<uint8_t>& privateKey,
                                                                std::string* error);
    // The same from the texts of two files, each PEM ("-----BEGIN ...") or raw DER.
    static std::shared_ptr<const CTLSServerCredentials> FromFiles(const std::string& certificatePath,
                                                                  const std::string& privateKeyPath,
                                                                  std::string* error);
    // The built-in pair.
    static std::shared_ptr<const CTLSServerCredentials> BuiltIn();

    CTLSServerCredentials(const CTLSServerCredentials&) = delete;
    CTLSServerCredentials& operator=(const CTLSServerCredentials&) = delete;
    ~CTLSServerCredentials();

    const std::vector<uint8_t>& GetCertificate() const { return m_certificate; }
    const RSAPublicKeyData& GetPublicKey() const { return m_publicKey; }
    const RSAPrivateKeyData& GetPrivateKey() const { return m_privateKey; }
    bool IsBuiltIn() const { return m_bBuiltIn; }

  private:
    CTLSServerCredentials() = default;

    std::vector<uint8_t> m_certificate;
    RSAPublicKeyData m_publicKey;
    RSAPrivateKeyData m_privateKey;
    bool m_bBuiltIn = false;
};

// The credentials new server sessions use (the built-in pair until changed). Thread-safe.
std::shared_ptr<const CTLSServerCredentials> GetTLSServerCredentials();
// Replaces the process-wide credentials; null restores the built-in pair. Sessions already past their
// ClientHello keep the pair they started with. Thread-safe.
void SetTLSServerCredentials(std::shared_ptr<const CTLSServerCredentials> credentials);
// FromFiles, then SetTLSServerCredentials. False (setting unchanged, `*error` set) when the files
// cannot be used.
bool LoadTLSServerCredentialsFromFiles(const std::string& certificatePath, const std::string& privateKeyPath,
                                       std::string* error);

// The contents of the first PEM block of `text` labelled `label` ("CERTIFICATE", "RSA PRIVATE KEY" …),
// decoded; empty when there is none or its base64 is broken. With an empty label any block is taken.
std::vector<uint8_t> DecodePEMBlock(const std::string& text, const std::string& label);

// The built-in pair as base64 DER texts (data of the program).
extern const char* const kBuiltInTLSCertificateBase64;
extern const char* const kBuiltInTLSPrivateKeyBase64;
