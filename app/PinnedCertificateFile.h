#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The certificate file a pin option names (--upgrade-pin): the one certificate a TLS site must present,
// byte for byte, in DER form. Checked when the program starts, so that a wrong file is named at once
// rather than when the site is first used.

// The most bytes a certificate file may hold.
inline constexpr int64_t kMaxPinnedCertificateBytes = 64 * 1024;

// Reads `path` into `certificate`. False with `*error` set to the reason, for the operator: the file
// cannot be read (with the system's reason), is empty, holds PEM text rather than DER (with the openssl
// command that converts it), is larger than kMaxPinnedCertificateBytes, or is not one DER SEQUENCE
// filling the whole file. Reentrant.
bool ReadPinnedCertificateFile(const std::string& path, std::vector<uint8_t>* certificate,
                               std::string* error);
