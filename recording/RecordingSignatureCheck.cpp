/*
 * Reads and parses the signature text before it opens the data file, so a missing or malformed
 * signature costs no hashing. The data file is then streamed block by block through the cipher
 * into one signature context, and that context, the text and the public key decide between valid
 * and mismatch. A failure on the way returns its own result at once.
 */
#include "recording/RecordingSignatureCheck.h"

#include <vector>

#include "foundation/FileAccess.h"
#include "recording/DataFileCipher.h"
#include "security/RecordingSignature.h"
#include "security/RecordingSignatureVerifier.h"

namespace {

constexpr int32_t kReadBlockBytes = 1 << 20;  // hashing reads the data file 1 MiB at a time

}  // namespace

ERecordingSignatureCheck CheckRecordingSignature(const std::u16string& dataPath,
                                                 const std::u16string& signaturePath,
                                                 const std::u16string& cipherKey,
                                                 const CurvePoint& publicKey) {
    std::string text;
    {
        CFileAccess sig;
        if (!sig.Open(signaturePath, CFileAccess::kModeRead, true))
            return ERecordingSignatureCheck::kSignatureFileUnreadable;
        // One byte more than the longest text, 145 + 1 = 146, so a read that fills the buffer
        // shows the text is too long.
        char buffer[kMaxSignatureTextLength + 1];
        const int32_t read = sig.Read(buffer, sizeof(buffer));
        if (read < 0) return ERecordingSignatureCheck::kSignatureFileUnreadable;
        if (read > kMaxSignatureTextLength) return ERecordingSignatureCheck::kSignatureMalformed;
        text.assign(buffer, static_cast<size_t>(read));
    }
    SigNumber r, s;
    // The numbers serve only as a format check here: the verifier is given the text itself.
    if (!ParseRecordingSignatureText(text, r, s)) return ERecordingSignatureCheck::kSignatureMalformed;

    CFileAccess data;
    if (!data.Open(dataPath, CFileAccess::kModeRead, true))
        return ERecordingSignatureCheck::kDataFileUnreadable;
    CDataFileCipher cipher;
    cipher.SetKey(cipherKey);
    cipher.SetPosition(0);
    auto context = CreateSignatureContext();
    std::vector<uint8_t> block(kReadBlockBytes);
    // Kept to compare with the bytes hashed once the loop ends.
    const uint64_t size = data.GetSize();
    uint64_t hashed = 0;
    for (;;) {
        const int32_t read = data.Read(block.data(), kReadBlockBytes);
        if (read < 0) return ERecordingSignatureCheck::kDataFileUnreadable;
        if (read == 0) break;
        cipher.Apply(block.data(), block.data(), static_cast<uint32_t>(read));
        SignatureHashInput(context.get(), block.data(), static_cast<uint32_t>(read));
        hashed += static_cast<uint64_t>(read);
    }
    // Read gives 0 on an error as at the end: a short count is a failed read, not a shorter file.
    if (hashed < size) return ERecordingSignatureCheck::kDataFileUnreadable;
    return VerifyRecordingSignature(std::move(context), text, publicKey)
               ? ERecordingSignatureCheck::kValid
               : ERecordingSignatureCheck::kSignatureMismatch;
}
