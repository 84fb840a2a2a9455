#pragma once
#include <cstdint>
#include <string>

#include "security/BinaryFieldCurve.h"

// Checks a recorded data file against its ".sig" companion: the data file's bytes (deciphered with the
// recording key when one is given, since the signature covers the plain bytes) are hashed as the writer
// hashed them and the signature text is checked under `publicKey`
// (RecordingPublicKeyFromPassPhrase). Reentrant; reads the files only.

enum class ERecordingSignatureCheck : int32_t {
    kValid = 0,
    kDataFileUnreadable = 1,       // the data file could not be opened or read
    kSignatureFileUnreadable = 2,  // no ".sig" file, or it could not be read
    kSignatureMalformed = 3,       // not a "r:s" text as the writer writes it (or too long)
    kSignatureMismatch = 4,        // well formed but not a signature of these bytes
};

// The longest ".sig" text read: two numbers of 18 16-bit digits and the colon.
constexpr int32_t kMaxSignatureTextLength = 2 * 4 * 18 + 1;

// Checks `dataPath` against `signaturePath`. `cipherKey` is the recording key of an enciphered data
// file, empty for a plain one.
ERecordingSignatureCheck CheckRecordingSignature(const std::u16string& dataPath,
                                                 const std::u16string& signaturePath,
                                                 const std::u16string& cipherKey,
                                                 const CurvePoint& publicKey);
