/*
 * Loads a pinned certificate in steps that go from cheap to strict: open, size, full read, PEM
 * check, DER structure. Each failure has its own message for the operator. Only the outer DER
 * frame is checked, not the certificate's fields.
 */
#include "app/PinnedCertificateFile.h"

#include <algorithm>

#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "platform/ErrorCodes.h"
#include "security/DERReader.h"

bool ReadPinnedCertificateFile(const std::string& path, std::vector<uint8_t>* certificate,
                               std::string* error) {
    CFileAccess file;
    if (!file.Open(UTF8ToWide(path), CFileAccess::kModeRead, true)) {
        *error = "the file cannot be read (" + platform::ErrorText(file.GetLastError()) + ")";
        return false;
    }
    const uint64_t qwSize = file.GetSize();
    if (qwSize == 0) {
        *error = "the file is empty; it must hold the site's certificate in DER form";
        return false;
    }
    // Checked before the allocation, so a huge file costs no memory; the limit also keeps the size
    // within the int32_t and uint32_t casts below.
    if (qwSize > static_cast<uint64_t>(kMaxPinnedCertificateBytes)) {
        *error = "the file is larger than " + std::to_string(kMaxPinnedCertificateBytes) +
                 " bytes: it is not a DER certificate";
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(qwSize));
    if (file.Read(bytes.data(), static_cast<int32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) {
        *error = "the file cannot be read (" + platform::ErrorText(file.GetLastError()) + ")";
        return false;
    }
    constexpr char kPemStart[] = "-----BEGIN";
    // Searches the first 64 bytes rather than only the very start, so PEM text after a blank line
    // or a byte order mark is still recognised.
    const std::string start(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    if (start.find(kPemStart) != std::string::npos) {
        *error = "the file holds PEM text; give the certificate in DER form (openssl x509 -in " + path +
                 " -outform DER -out CERT.der)";
        return false;
    }
    // One SEQUENCE (a certificate) and nothing after it.
    CDERIterator iterator;
    // The first element must be a constructed SEQUENCE, and the step past it must reach the end,
    // so two certificates joined in one file are refused.
    if (DERInit(iterator, static_cast<uint32_t>(bytes.size()), bytes.data()) != kDERConstructed ||
        iterator.m_dwTagCode != kDERTagSequence || DERNext(iterator) != kDEREnd) {
        *error = "the file is not a certificate in DER form";
        return false;
    }
    *certificate = std::move(bytes);
    return true;
}
