// The signature check: it accepts what the writers sign and refuses any change to the signed bytes,
// to either number or to the ".sig" text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/FileFormatWriterFactory.h"
#include "recording/RecordingSignatureCheck.h"
#include "security/BinaryFieldCurve.h"
#include "security/RecordingSignature.h"
#include "security/RecordingSignatureVerifier.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Hashes the bytes in one piece and signs the digest; the context is moved into the signing call
// and cannot be used again. A failure is reported with EXPECT, because ASSERT cannot be used in a
// function that returns a value.
std::string SignBytes(const std::string& bytes, const std::string& passPhrase) {
    auto context = CreateSignatureContext();
    SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    std::string text;
    EXPECT_TRUE(SignDigestWithPassPhrase(std::move(context), passPhrase, text));
    return text;
}

// Counterpart of SignBytes: it needs a context of its own and must feed it the same bytes, as the
// signature covers only their digest.
bool VerifyBytes(const std::string& bytes, const std::string& text, const CurvePoint& key) {
    auto context = CreateSignatureContext();
    SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    return VerifyRecordingSignature(std::move(context), text, key);
}

// Gives a neighbouring number that is still well formed, so a refusal is due to the value and not
// to the way it is written.
SigNumber AddOne(const SigNumber& a) {
    SigNumber sum;
    EXPECT_TRUE(SigAdd(a, SigFromUInt16(1), sum));
    return sum;
}

}  // namespace

TEST(RecordingSignatureVerifierTest, AcceptsWhatTheSignerWritesAndRefusesEveryAlteration) {
    const std::string phrase = kDefaultRecordingSignaturePassPhrase;
    const CurvePoint key = RecordingPublicKeyFromPassPhrase(phrase);
    // A key at infinity refuses everything, as the end of this test shows, so with such a key the
    // refusals below would prove nothing.
    ASSERT_FALSE(key.IsInfinity());
    const std::string data = "recorded media bytes \x01\x02\x03 of one data file";
    const std::string text = SignBytes(data, phrase);
    SigNumber r, s;
    ASSERT_TRUE(ParseRecordingSignatureText(text, r, s));
    // The order of the curve is the first value too large for r or s; both 0 and n itself have to
    // be refused.
    const std::string n = SigToHex(CurveOrder());
    const std::string rHex = SigToHex(r), sHex = SigToHex(s);
    // Flips the lowest bit of the eighth character, turning the last 'd' of "recorded" into 'e'.
    std::string alteredData = data;
    alteredData[7] ^= 0x01;

    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
        bool valid;
    };
    // The first case is the control that must pass; the others start from the same data and text.
    // The number is written in words of four digits, so the cut by four characters leaves whole
    // words and must still fail. A leading zero word keeps the value of r but is refused, which
    // means that only one spelling of a signature is accepted.
    const std::vector<Case> cases = {
        {"as signed", data, text, true},
        {"one data byte altered", alteredData, text, false},
        {"one data byte added", data + " ", text, false},
        {"r + 1", data, SigToHex(AddOne(r)) + ":" + sHex, false},
        {"s + 1", data, rHex + ":" + SigToHex(AddOne(s)), false},
        {"r and s swapped", data, sHex + ":" + rHex, false},
        {"r = 0", data, "0000:" + sHex, false},
        {"s = 0", data, rHex + ":0000", false},
        {"r empty", data, ":" + sHex, false},
        {"s empty", data, rHex + ":", false},
        {"r = n", data, n + ":" + sHex, false},
        {"s = n", data, rHex + ":" + n, false},
        {"truncated by one character", data, text.substr(0, text.size() - 1), false},
        {"truncated by one digit word", data, text.substr(0, text.size() - 4), false},
        {"truncated to r", data, text.substr(0, text.find(':')), false},
        {"line end added", data, text + "\n", false},
        {"upper case", data,
         [&] {
             // Only lower-case digits are accepted, although the values stay the same. The cast to
             // unsigned char is needed because toupper is undefined for negative values.
             std::string t = text;
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return t;
         }(),
         false},
        {"leading zero word", data, "0000" + text, false},
        {"two colons", data, text + ":" + sHex, false},
        {"empty text", data, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifyBytes(c.bytes, c.text, key), c.valid) << c.what;
    }
    // Another pass phrase's key refuses the signature.
    EXPECT_FALSE(VerifyBytes(data, text, RecordingPublicKeyFromPassPhrase("another phrase 42")));
    // A key at infinity refuses everything.
    EXPECT_FALSE(VerifyBytes(data, text, CurvePoint()));
}

TEST(RecordingSignatureVerifierTest, EveryAlteredCharacterOfTheTextIsRefused) {
    const std::string phrase = "Zq9 test phrase";
    const CurvePoint key = RecordingPublicKeyFromPassPhrase(phrase);
    const std::string data(5000, 'm');
    const std::string text = SignBytes(data, phrase);
    // The unaltered text has to pass first, or the refusals in the loop would say nothing.
    ASSERT_TRUE(VerifyBytes(data, text, key));
    for (size_t i = 0; i < text.size(); ++i) {
        // Starts again from the original text, so exactly one character differs in each turn.
        std::string altered = text;
        // The separator becomes a digit, which leaves no colon between the numbers. An 'f' wraps
        // to '0', because the character after it is not a hexadecimal digit.
        altered[i] = altered[i] == ':' ? '0' : (altered[i] == 'f' ? '0' : static_cast<char>(altered[i] + 1));
        if (altered[i] == ':' + 1) altered[i] = 'a';  // '9' + 1 is ':': a hexadecimal digit instead
        EXPECT_FALSE(VerifyBytes(data, altered, key)) << "character " << i << " of " << text;
    }
}

TEST(RecordingSignatureVerifierTest, SignaturesOfManyMessagesAndKeysVerify) {
    for (int i = 0; i < 8; ++i) {
        const std::string phrase = "phrase" + std::to_string(i * 7919);
        const CurvePoint key = RecordingPublicKeyFromPassPhrase(phrase);
        // The length grows with i: the first message is empty, and the last is 7 * 97 = 679 times
        // 'h'.
        const std::string data(static_cast<size_t>(i * 97), static_cast<char>('a' + i));
        const std::string text = SignBytes(data, phrase);
        EXPECT_TRUE(VerifyBytes(data, text, key)) << phrase;
    }
}

// The data file as a writer leaves it (enciphered, signed) is checked from the files alone.
TEST(RecordingSignatureVerifierTest, SignedEncipheredRecordingVerifiesAndOneAlteredByteFails) {
    ScratchDirectory dir;
    SRecordingSetup setup;
    setup.fileType = rftFLV;
    setup.extension = u".flv";
    setup.audioIndex = 0;
    setup.audio = AudioDescription(kCompressionPCM, 22050, 1, 2);
    // The recording is enciphered with this key, which is separate from the pass phrase that signs
    // it. The checks below need both: the cipher key to get at the signed bytes and the public key
    // to verify them.
    setup.key = u"cipher key";
    setup.sign = true;
    std::vector<SSyntheticPacket> packets;
    for (int i = 0; i < 20; ++i) {
        SSyntheticPacket packet;
        packet.type = 2;
        // Packets are 100 ms apart, which matches their size: 22050 samples a second * 2 bytes *
        // 0.1 s = 4410 bytes. Twenty of them make two seconds of sound.
        packet.time = i * 100'000;
        packet.bytes.assign(4410, '\0');
        // The offset i makes the packets differ from one another.
        for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 7 + i);
        packets.push_back(packet);
    }
    ASSERT_TRUE(RecordPackets(setup, dir.FileW("rec"), nullptr, packets));
    // Derived from the pass phrase in force for recordings, so that it belongs to the key the
    // writer signed with.
    const CurvePoint key = RecordingPublicKeyFromPassPhrase(GetRecordingSignaturePassPhrase());
    const std::u16string data = dir.FileW("rec.flv"), sig = dir.FileW("rec.sig");

    EXPECT_EQ(CheckRecordingSignature(data, sig, u"cipher key", key), ERecordingSignatureCheck::kValid);
    // Without the key (or with another) the hashed bytes are not the signed ones.
    EXPECT_EQ(CheckRecordingSignature(data, sig, u"", key), ERecordingSignatureCheck::kSignatureMismatch);
    EXPECT_EQ(CheckRecordingSignature(data, sig, u"other key", key),
              ERecordingSignatureCheck::kSignatureMismatch);
    // A missing data file and a missing signature file have results of their own, so a caller can
    // tell them from a signature that does not match.
    EXPECT_EQ(CheckRecordingSignature(dir.FileW("none.flv"), sig, u"cipher key", key),
              ERecordingSignatureCheck::kDataFileUnreadable);
    EXPECT_EQ(CheckRecordingSignature(data, dir.FileW("none.sig"), u"cipher key", key),
              ERecordingSignatureCheck::kSignatureFileUnreadable);

    const std::string dataBytes = ReadBytesFromFile(dir.File("rec.flv"));
    const std::string sigBytes = ReadBytesFromFile(dir.File("rec.sig"));
    // The first, a middle and the last byte, to show that the signature covers the file from end
    // to end.
    for (const size_t position : {size_t{0}, dataBytes.size() / 2, dataBytes.size() - 1}) {
        std::string altered = dataBytes;
        // XOR with a non-zero value always changes the byte. The result goes to a second file,
        // which leaves the original for the signature cases below.
        altered[position] ^= 0x20;
        ASSERT_TRUE(WriteBytesToFile(dir.File("altered.flv"), altered));
        EXPECT_EQ(CheckRecordingSignature(dir.FileW("altered.flv"), sig, u"cipher key", key),
                  ERecordingSignatureCheck::kSignatureMismatch)
            << "data byte " << position;
    }
    struct SigCase {
        const char* what;
        std::string text;
        ERecordingSignatureCheck result;
    };
    std::string flipped = sigBytes;
    // Stays a valid digit that differs from the old one, so the text still parses and the result
    // is a mismatch, not a malformed signature.
    flipped[3] = flipped[3] == '1' ? '2' : '1';
    // Apart from the altered digit, these texts cannot be parsed at all. The NUL case replaces one
    // character and keeps the length, so the length alone cannot give it away.
    const std::vector<SigCase> sigCases = {
        {"one digit altered", flipped, ERecordingSignatureCheck::kSignatureMismatch},
        {"truncated", sigBytes.substr(0, sigBytes.size() - 2), ERecordingSignatureCheck::kSignatureMalformed},
        {"empty", "", ERecordingSignatureCheck::kSignatureMalformed},
        {"overlong", std::string(300, 'a'), ERecordingSignatureCheck::kSignatureMalformed},
        {"NUL inside", sigBytes.substr(0, 4) + std::string(1, '\0') + sigBytes.substr(5),
         ERecordingSignatureCheck::kSignatureMalformed},
    };
    for (const SigCase& c : sigCases) {
        ASSERT_TRUE(WriteBytesToFile(dir.File("altered.sig"), c.text));
        EXPECT_EQ(CheckRecordingSignature(data, dir.FileW("altered.sig"), u"cipher key", key), c.result)
            << c.what;
    }
}
