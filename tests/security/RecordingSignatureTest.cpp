// The signature of recordings: its SHA-1 context, the 16-bit-digit numbers, the GF(2^15) and GF(2^255)
// arithmetic and the curve, all checked against an independent Python implementation; the pass phrase
// key; signatures that verify (the verifying side is built here, in C++ and in Python); the text form.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "security/BinaryFieldCurve.h"
#include "security/RecordingSignature.h"
#include "security/SHA1.h"
#include "security/SigNumber.h"
#include "tests/support/ShellPipe.h"

namespace {

// Checks recording signatures from the bottom layer up: field arithmetic, curve points, large
// numbers, hashing, pass phrase keys, then whole signatures. Most tests queue text commands and
// their own results side by side, run one Python process over the batch and compare the two lists
// by position, so both must be filled in the same order. The helpers up to the first test turn
// elements, points and numbers into the text that Python reads, make repeatable random operands
// from seeded generators, and sign or verify. The verifying helper is a second route to the
// message: it needs only the public point, so it shares no secret with the signing call.
std::string Hex(uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Coefficients are stored from index 1, so the loop runs through Count() inclusive. The
// comma-separated form serves both as a command argument and as the expected answer.
std::string ElementText(const FieldElement& a) {
    std::string text;
    for (int i = 1; i <= a.Count(); ++i) text += (i > 1 ? "," : "") + Hex(a.w[i]);
    return text;
}

// The infinity test comes first, because such a point has no coordinates to print; the others
// become x;y.
std::string PointText(const CurvePoint& p) {
    return p.IsInfinity() ? "inf" : ElementText(p.x) + ";" + ElementText(p.y);
}

// A number's value as Python reads it ("0" for zero).
std::string NumberText(const SigNumber& a) {
    const std::string hex = SigToHex(a);
    return hex.empty() ? "0" : hex;
}

// Coefficients are masked to 15 bits. The last one is forced to be nonzero so that the element
// really has `count` coefficients; otherwise a random zero would shorten it. `count` must not
// exceed kFieldDegree, the size of the local array.
FieldElement RandomElement(std::mt19937& generator, int count) {
    uint16_t c[kFieldDegree];
    for (int i = 0; i < count; ++i) c[i] = static_cast<uint16_t>(generator() & 0x7FFF);
    if (count > 0 && c[count - 1] == 0) c[count - 1] = 1;
    return FieldFromCoefficients(c, count);
}

// Digits sit in w[1] onwards and w[0] holds their count. The count is set before SigTrim, since a
// random top digit can be zero and the count would then be too large. `digits` must not exceed
// kSigNumberMaxDigits.
SigNumber RandomNumber(std::mt19937& generator, int digits) {
    SigNumber n;
    for (int i = 1; i <= digits; ++i) n.w[i] = static_cast<uint16_t>(generator());
    n.w[0] = static_cast<uint16_t>(digits);
    SigTrim(n);
    return n;
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void; a bad
// literal is reported with its text and the test goes on.
SigNumber Number(const char* hex) {
    SigNumber n;
    EXPECT_TRUE(SigFromHex(hex, n)) << hex;
    return n;
}

// Runs the reference with one command per line; returns its answer lines.
std::vector<std::string> Python(const std::vector<std::string>& commands) {
    std::string input;
    for (const std::string& c : commands) input += c + "\n";
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/security/scripts/recording_signature.py"), input, 240);
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream stream(result.output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // The count is checked before the resize, which would hide a short answer. The resize then
    // pads with empty lines, so callers can compare or index by command even after a failure.
    EXPECT_EQ(lines.size(), commands.size());
    lines.resize(commands.size());
    return lines;
}

// Runs the whole signing path over one buffer: a fresh context, one hash call, then the signing
// call, which takes over the context. The context therefore cannot be used again, and each
// signature needs a new one.
std::string Sign(const std::string& data, const std::string& passPhrase) {
    std::unique_ptr<SignatureContext> context = CreateSignatureContext();
    SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<uint32_t>(data.size()));
    std::string text;
    EXPECT_TRUE(SignDigestWithPassPhrase(std::move(context), passPhrase, text));
    return text;
}

// The verifying side (the program itself never verifies): with P = dG, sG + rP = kG, and m is
// r - x(kG) mod n.
bool Verify(const CurvePoint& publicKey, const SigNumber& r, const SigNumber& s, const SigNumber& m) {
    const SigNumber& n = CurveOrder();
    // PointMultiply and PointAdd write their result into the point argument, so copies are used
    // and the caller's public key stays as it was.
    CurvePoint sg = CurveBasePoint();
    CurvePoint rp = publicKey;
    if (!PointMultiply(s, sg) || !PointMultiply(r, rp)) return false;
    PointAdd(sg, rp);
    // Infinity has no x coordinate to take the message from, so such a signature is rejected.
    if (sg.IsInfinity()) return false;
    SigNumber x, rPlusN, difference, recovered;
    // A field element can have 255 bits while the order has 241, so x is reduced before it is used
    // as a number modulo n.
    SigRemainder(FieldToNumber(sg.x), n, x);
    // SigSubtract refuses a negative result. Because x is below n, adding n to r first keeps the
    // difference positive, and the remainder afterwards removes the extra n.
    SigAdd(r, n, rPlusN);
    SigSubtract(rPlusN, x, difference);
    SigRemainder(difference, n, recovered);
    SigNumber expected;
    // The signature carries the message only modulo n, so the expected value is reduced the same
    // way before comparing.
    SigRemainder(m, n, expected);
    return SigCompare(recovered, expected) == 0;
}

// Splits at the first colon into r and s. The npos test must come first, as the later substr calls
// depend on a real position. On false, r may already have been written.
bool SplitSignature(const std::string& text, SigNumber& r, SigNumber& s) {
    const size_t colon = text.find(':');
    return colon != std::string::npos && SigFromHex(text.substr(0, colon).c_str(), r) &&
           SigFromHex(text.substr(colon + 1).c_str(), s);
}

}  // namespace

TEST(RecordingSignatureTest, BaseFieldMatchesCarrylessArithmetic) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    std::mt19937 generator(15);
    std::vector<std::string> commands;
    std::vector<std::string> ours;
    // The pairs sit at the edges of 15 bits. As carry-less products, 2 × 0x4000 gives 0x8000, the
    // first bit that has to be reduced, and 0x4000 × 0x4000 reaches bit 28, the highest possible.
    const uint16_t fixed[][2] = {{1, 1}, {0x7FFF, 0x7FFF}, {2, 0x4000}, {0x4000, 0x4000}, {0x1234, 0x0001}};
    for (const auto& f : fixed) {
        commands.push_back("gf15mul " + Hex(f[0]) + " " + Hex(f[1]));
        ours.push_back(Hex(GF15Multiply(f[0], f[1])));
    }
    for (int i = 0; i < 200; ++i) {
        // The remainder is 0 to 0x7FFE, so adding 1 gives 1 to 0x7FFF. Zero is kept out because it
        // has no inverse; it is checked separately below.
        const uint16_t a = static_cast<uint16_t>(1 + generator() % 0x7FFF),
                       b = static_cast<uint16_t>(1 + generator() % 0x7FFF);
        commands.push_back("gf15mul " + Hex(a) + " " + Hex(b));
        ours.push_back(Hex(GF15Multiply(a, b)));
        commands.push_back("gf15inv " + Hex(a));
        ours.push_back(Hex(GF15Inverse(a)));
    }
    EXPECT_EQ(Python(commands), ours);
    EXPECT_EQ(GF15Multiply(0, 0x1234), 0);
    EXPECT_EQ(GF15Multiply(0x1234, 0), 0);
    // Zero has no inverse, and the function has no way to report failure, so 0 is the agreed
    // answer.
    EXPECT_EQ(GF15Inverse(0), 0);
}

TEST(RecordingSignatureTest, ExtensionFieldMatchesPython) {
    std::mt19937 generator(255);
    std::vector<std::string> commands;
    std::vector<std::string> ours;
    // Short elements exercise carrying and reducing with few coefficients; 17 is the full length,
    // as 17 × 15 = 255 bits, and is repeated for more random values.
    const int counts[] = {1, 2, 5, 16, 17, 17, 17, 17};
    for (const int count : counts) {
        const FieldElement a = RandomElement(generator, count), b = RandomElement(generator, 17);
        commands.push_back("fmul " + ElementText(a) + " " + ElementText(b));
        ours.push_back(ElementText(FieldMultiply(a, b)));
        commands.push_back("fsqr " + ElementText(a));
        ours.push_back(ElementText(FieldSquare(a)));
        FieldElement inverse;
        ASSERT_TRUE(FieldInverse(a, inverse));
        commands.push_back("finv " + ElementText(a));
        ours.push_back(ElementText(inverse));
        // a × a⁻¹ = 1 on our side too.
        EXPECT_EQ(ElementText(FieldMultiply(a, inverse)), "1");
    }
    EXPECT_EQ(Python(commands), ours);
    FieldElement unused;
    // Unlike the 15-bit inverse, this one reports zero by returning false, so callers have to
    // check the result.
    EXPECT_FALSE(FieldInverse(FieldElement(), unused));
    EXPECT_TRUE(FieldMultiply(FieldElement(), RandomElement(generator, 17)).IsZero());
}

// Builds 2G, 3G, 5G and 10G in steps, each on a copy because the operations change their first
// argument. The value 3G + 3G must take the doubling path, since the ordinary addition formula
// would divide by a zero x difference.
TEST(RecordingSignatureTest, PointAdditionAndDoublingMatchPython) {
    const CurvePoint& g = CurveBasePoint();
    CurvePoint two = g;
    PointDouble(two);
    CurvePoint three = two;
    PointAdd(three, g);
    CurvePoint five = three;
    PointAdd(five, two);
    CurvePoint ten = five;
    PointDouble(ten);
    CurvePoint self = three;
    PointAdd(self, three);  // equal points: doubling
    CurvePoint none = three;
    PointAdd(none, PointNegate(three));  // P + (-P)
    CurvePoint fromInfinity;
    PointAdd(fromInfinity, g);

    const std::string G = PointText(g);
    // Commands and results match by position. 10G is checked twice, once as the double of 5G and
    // once as `pmul a` (hex for 10), which ties the whole chain to an independent scalar
    // multiplication.
    const std::vector<std::string> commands = {
        "pdbl " + G,
        "padd " + PointText(two) + " " + G,
        "padd " + PointText(three) + " " + PointText(two),
        "pdbl " + PointText(five),
        "pdbl " + PointText(three),
        "pmul a",
        "oncurve " + PointText(ten),
        "oncurve " + PointText(PointNegate(ten)),
    };
    const std::vector<std::string> ours = {
        PointText(two),
        PointText(three),
        PointText(five),
        PointText(ten),
        PointText(self),
        PointText(ten),
        "1",
        "1",
    };
    EXPECT_EQ(Python(commands), ours);
    EXPECT_TRUE(none.IsInfinity());
    EXPECT_EQ(PointText(fromInfinity), G);
    // A point with x = 0 has order 2: doubling gives infinity instead of a division by zero.
    CurvePoint order2;
    // Only y is set, so x stays zero, which is all that this doubling case needs.
    order2.y = g.y;
    PointDouble(order2);
    EXPECT_TRUE(order2.IsInfinity());
}

TEST(RecordingSignatureTest, ScalarMultiplesMatchPythonAndTheOrderAnnihilatesG) {
    std::mt19937 generator(241);
    // The scalars grow from one bit through a full 16-bit digit to two digits, and a reduced
    // random one is added below.
    std::vector<SigNumber> scalars = {SigFromUInt16(1), SigFromUInt16(2), SigFromUInt16(3),
                                      SigFromUInt16(0xBEEF), Number("FFFFFFFF")};
    SigNumber big;
    SigRemainder(RandomNumber(generator, 16), CurveOrder(), big);
    scalars.push_back(big);
    std::vector<std::string> commands, ours;
    for (const SigNumber& k : scalars) {
        // PointMultiply replaces the point, so each round has to start again from the base point.
        CurvePoint p = CurveBasePoint();
        ASSERT_TRUE(PointMultiply(k, p));
        commands.push_back("pmul " + NumberText(k));
        ours.push_back(PointText(p));
    }
    EXPECT_EQ(Python(commands), ours);

    CurvePoint p = CurveBasePoint();
    ASSERT_TRUE(PointMultiply(CurveOrder(), p));
    EXPECT_TRUE(p.IsInfinity());
    SigNumber nMinusOne;
    // Since nG is infinity, (n - 1)G must be -G. This checks a full-length scalar without Python.
    SigSubtract(CurveOrder(), SigFromUInt16(1), nMinusOne);
    p = CurveBasePoint();
    ASSERT_TRUE(PointMultiply(nMinusOne, p));
    EXPECT_EQ(PointText(p), PointText(PointNegate(CurveBasePoint())));
    p = CurveBasePoint();
    // A zero scalar is valid input: the call succeeds and gives infinity.
    ASSERT_TRUE(PointMultiply(SigNumber(), p));
    EXPECT_TRUE(p.IsInfinity());
    // 241 is 15 × 16 + 1, so the order fills 15 digits and has a top digit of 1.
    EXPECT_EQ(SigBitLength(CurveOrder()), 241);
}

TEST(RecordingSignatureTest, NumbersMatchPythonIntegers) {
    std::mt19937 generator(16);
    std::vector<std::string> commands;
    std::vector<std::string> ours;
    const SigNumber& n = CurveOrder();
    for (int i = 0; i < 40; ++i) {
        // Operands stop at 17 digits so that the sum, a shift by up to 15 bits and the triple need
        // at most 18.
        const SigNumber a = RandomNumber(generator, 1 + static_cast<int>(generator() % 17));
        const SigNumber b = RandomNumber(generator, 1 + static_cast<int>(generator() % 17));
        SigNumber sum, difference, shifted, right, remainder, product, small, am, bm;
        ASSERT_TRUE(SigAdd(a, b, sum));
        const bool aLarger = SigCompare(a, b) >= 0;
        // The operands are ordered first because SigSubtract refuses a negative result; Python's
        // abs() gives the same value.
        ASSERT_TRUE(SigSubtract(aLarger ? a : b, aLarger ? b : a, difference));
        const int bits = 1 + static_cast<int>(generator() % 15);
        ASSERT_TRUE(SigShiftLeft(a, bits, shifted));
        SigShiftRight(a, bits, right);
        ASSERT_TRUE(SigRemainder(sum, n, remainder));
        SigRemainder(a, n, am);
        SigRemainder(b, n, bm);
        ASSERT_TRUE(SigMultiplyMod(am, bm, n, product));
        ASSERT_TRUE(SigMultiplySmall(a, 3, small));
        // These become Python literals, so zero must be written as 0x0; an empty digit string
        // would be a syntax error.
        const std::string A = "0x" + NumberText(a), B = "0x" + NumberText(b), N = "0x" + NumberText(n);
        // Each pair makes one print of seven values. Their order here must match the order in
        // which `ours` is joined below.
        commands.push_back("print(format(" + A + "+" + B + ", \"x\"), format(abs(" + A + "-" + B +
                           "), \"x\"), format(" + A + "<<" + std::to_string(bits) + ", \"x\"), format(" + A +
                           ">>" + std::to_string(bits) + ", \"x\"), format((" + A + "+" + B + ")%" + N +
                           ", \"x\"), format((" + A + "%" + N + ")*(" + B + "%" + N + ")%" + N +
                           ", \"x\"), format(3*" + A + ", \"x\"))");
        // SigToHex writes four hex digits for each 16-bit digit, such as 0007, while Python's
        // format writes 7. Leading zeros are removed, but a text of zeros keeps one.
        auto strip = [](const SigNumber& v) {
            std::string t = NumberText(v);
            const size_t first = t.find_first_not_of('0');
            return first == std::string::npos ? std::string("0") : t.substr(first);
        };
        ours.push_back(strip(sum) + " " + strip(difference) + " " + strip(shifted) + " " + strip(right) +
                       " " + strip(remainder) + " " + strip(product) + " " + strip(small));
    }
    std::string script;
    for (const std::string& c : commands) script += c + "\n";
    // Python reads the commands themselves as its program here; the reference script is not
    // involved.
    const SShellResult result = RunShellWithInput("python3 -", script);
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream stream(result.output);
    for (const std::string& expected : ours) {
        std::string line;
        ASSERT_TRUE(std::getline(stream, line));
        EXPECT_EQ(line, expected);
    }
}

TEST(RecordingSignatureTest, NumberLimitsAreRefused) {
    // With every digit at 0xFFFF, adding 1, shifting by one bit or tripling needs more room than a
    // number has.
    SigNumber full;
    for (int i = 1; i <= kSigNumberMaxDigits; ++i) full.w[i] = 0xFFFF;
    full.w[0] = kSigNumberMaxDigits;
    // Starts at 7 so that the later check for 0007 shows that the refused operations left their
    // output alone. That check has to stay before the SigFromHex calls, which share the variable.
    SigNumber result = SigFromUInt16(7);
    EXPECT_FALSE(SigAdd(full, SigFromUInt16(1), result));
    EXPECT_FALSE(SigShiftLeft(full, 1, result));
    EXPECT_FALSE(SigSubtract(SigFromUInt16(1), SigFromUInt16(2), result));
    EXPECT_FALSE(SigRemainder(full, SigNumber(), result));
    // The refusal is also printed to standard output. Capturing starts just before the call and
    // ends with GetCapturedStdout, so the message can be compared exactly.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SigMultiplySmall(full, 3, result));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: not enough room for multiplication\n");
    EXPECT_EQ(SigToHex(result), "0007");
    EXPECT_FALSE(SigFromHex("12g4", result));
    EXPECT_FALSE(SigFromHex(std::string(73, '1').c_str(), result));
}

TEST(RecordingSignatureTest, HashIsSHA1OfTheBytesInAnySplit) {
    std::mt19937 generator(1);
    std::string data(10000, '\0');
    for (char& c : data) c = static_cast<char>(generator());
    uint8_t expected[20];
    SHA1Digest(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), expected);
    // Each row holds three cut positions and so makes four pieces. They fall around the 64-byte
    // block and the 56-byte padding limit of SHA-1: {55, 56, 57} feeds 55, 1, 1 and 9943 bytes.
    // The first row also feeds empty pieces.
    const size_t splits[][3] = {
        {0, 10000, 10000}, {1, 63, 64}, {55, 56, 57}, {64, 128, 9999}, {7, 4000, 4100}};
    for (const auto& split : splits) {
        std::unique_ptr<SignatureContext> context = CreateSignatureContext();
        size_t previous = 0;
        for (const size_t cut : split) {
            SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(data.data()) + previous,
                               static_cast<uint32_t>(cut - previous));
            previous = cut;
        }
        SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(data.data()) + previous,
                           static_cast<uint32_t>(data.size() - previous));
        FinishSignatureHash(context.get());
        for (int i = 0; i < 5; ++i) {
            // The digest bytes are big-endian, while the context holds 32-bit words. The first
            // byte is widened to unsigned before the shift, as shifting it by 24 as an int could
            // reach the sign bit.
            const uint32_t word = static_cast<uint32_t>(expected[4 * i]) << 24 | expected[4 * i + 1] << 16 |
                                  expected[4 * i + 2] << 8 | expected[4 * i + 3];
            EXPECT_EQ(context->m_dwState[i], word) << split[0];
        }
    }
    // "abc" and the empty message.
    std::unique_ptr<SignatureContext> abc = CreateSignatureContext();
    SignatureHashInput(abc.get(), reinterpret_cast<const uint8_t*>("abc"), 3);
    FinishSignatureHash(abc.get());
    EXPECT_EQ(abc->m_dwState[0], 0xA9993E36u);
    EXPECT_EQ(abc->m_dwState[4], 0x9CD0D89Du);
    std::unique_ptr<SignatureContext> empty = CreateSignatureContext();
    FinishSignatureHash(empty.get());
    EXPECT_EQ(empty->m_dwState[0], 0xDA39A3EEu);
    // Signing is repeatable: the per-signature value depends on the key and the message and not on
    // a random source.
    EXPECT_EQ(Sign(data, "secret"), Sign(data, "secret"));
    std::string text = Sign(data.substr(0, 5000), "secret");
    std::unique_ptr<SignatureContext> split = CreateSignatureContext();
    SignatureHashInput(split.get(), reinterpret_cast<const uint8_t*>(data.data()), 1234);
    // 1234 + 3766 = 5000, the same bytes as the unsplit text above.
    SignatureHashInput(split.get(), reinterpret_cast<const uint8_t*>(data.data()) + 1234, 3766);
    std::string splitText;
    ASSERT_TRUE(SignDigestWithPassPhrase(std::move(split), "secret", splitText));
    EXPECT_EQ(splitText, text);
}

TEST(RecordingSignatureTest, InputAfterTheDigestCorruptsAndIsIgnored) {
    std::unique_ptr<SignatureContext> a = CreateSignatureContext();
    SignatureHashInput(a.get(), reinterpret_cast<const uint8_t*>("data"), 4);
    FinishSignatureHash(a.get());
    // The digest is already finished, so these bytes must only set the corrupted flag. The
    // signature below still has to equal that of "data" alone.
    SignatureHashInput(a.get(), reinterpret_cast<const uint8_t*>("more"), 4);
    EXPECT_TRUE(a->m_bCorrupted);
    std::string corrupted;
    ASSERT_TRUE(SignDigestWithPassPhrase(std::move(a), "k", corrupted));
    EXPECT_EQ(corrupted, Sign("data", "k"));

    // A bit length that would wrap past 2^64 corrupts the context; the byte that wrapped is kept and
    // the rest dropped.
    std::unique_ptr<SignatureContext> b = CreateSignatureContext();
    // The length is set to 16 bits below 2^64. "x" adds 8 and fits, "y" adds 8 and wraps to zero,
    // and "z" is dropped, which leaves two bytes in the buffer.
    b->m_dwLengthHigh = 0xFFFFFFFF;
    b->m_dwLengthLow = 0xFFFFFFF0;
    SignatureHashInput(b.get(), reinterpret_cast<const uint8_t*>("xyz"), 3);
    EXPECT_TRUE(b->m_bCorrupted);
    EXPECT_EQ(b->m_iIndex, 2);
    std::string text = "untouched";
    EXPECT_FALSE(SignDigestWithPassPhrase(nullptr, "k", text));
    EXPECT_EQ(text, "untouched");
    // Nothing is asserted: the call only has to return without touching the null context.
    SignatureHashInput(nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
}

TEST(RecordingSignatureTest, PassPhraseKeyFollowsTheCharacterRules) {
    struct Case {
        std::string phrase;
        const char* key;  // hex, "" for 0
    };
    // Each character is a base-36 digit added after multiplying by 16, so values above 15 carry
    // into the next place: "g" is 16, or 0x10. Blanks, control bytes such as 0x01 and bytes from
    // 0x80 are skipped in these cases, while '-', '!' and 0x7F end the reading. The literals are
    // split before "f" because a hex escape would otherwise take it in as another digit.
    const Case cases[] = {
        {"0a", "000a"},
        {"0A", "000a"},
        {"g", "0010"},
        {"1 2", "0012"},
        {"-abc", ""},
        {"ab!cd", "00ab"},
        {"\x01\x7f"
         "f",
         ""},  // 0x7F is not a blank: it ends the reading
        {"\x80\xff"
         "f\t",
         "000f"},
        {"zz", "0253"},  // 35 × 16 + 35
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SigToHex(PassPhraseToNumber(c.phrase)), c.key) << c.phrase;

    // Reading stays bounded and equals the unbounded value modulo n for a phrase of any length.
    std::string longPhrase;
    // 300 characters at 4 bits each go far beyond a number's capacity, so this works only if the
    // value is reduced while reading.
    for (int i = 0; i < 300; ++i) longPhrase += "kd7wq2mzh5"[i % 10];
    std::string script = "d=0\nfor ch in \"" + longPhrase + "\":\n    d=d*16+int(ch,36)\nprint(format(d%0x" +
                         NumberText(CurveOrder()) + ",\"x\"))\n";
    const SShellResult result = RunShellWithInput("python3 -", script);
    ASSERT_EQ(result.exitCode, 0);
    std::string hex = SigToHex(PassPhraseToNumber(longPhrase));
    // Python prints no leading zeros, so the padding of the top digit is removed before comparing.
    hex.erase(0, hex.find_first_not_of('0'));
    EXPECT_EQ(hex + "\n", result.output);
}

TEST(RecordingSignatureTest, DigestValueUsesOnly144Bits) {
    // The number takes the low half of the fifth word and then the fourth down to the first, 16 +
    // 4 × 32 = 144 bits, with the first word lowest. The two arrays differ only in the upper half
    // of the fifth word, so they must give equal numbers.
    uint32_t digest[5] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x1234ABCD};
    uint32_t other[5] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0xFFFFABCD};
    EXPECT_EQ(SigToHex(DigestToSigNumber(digest)), "abcdddeeff0099aabbcc5566778811223344");
    EXPECT_EQ(SigCompare(DigestToSigNumber(digest), DigestToSigNumber(other)), 0);
    uint32_t low[5] = {0x00000001, 0, 0, 0, 0};
    EXPECT_EQ(SigToHex(DigestToSigNumber(low)), "0001");
}

TEST(RecordingSignatureTest, SignaturesMatchPythonAndVerify) {
    // The default pass phrase, a fixed digest, and per-signature values both small (16 bits, as the old
    // fixed value was) and full size.
    const SigNumber d = PassPhraseToNumber(kDefaultRecordingSignaturePassPhrase);
    const uint32_t digest[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const SigNumber m = DigestToSigNumber(digest);
    // The value 1 makes kG the base point itself, an edge case; the derived value covers
    // full-length scalars.
    std::vector<SigNumber> values = {SigFromUInt16(0x1D2B), SigFromUInt16(1), DeriveSignatureValue(d, m, 0)};
    CurvePoint publicKey = CurveBasePoint();
    ASSERT_TRUE(PointMultiply(d, publicKey));

    std::vector<std::string> commands, ours;
    for (const SigNumber& k : values) {
        SigNumber r, s;
        ASSERT_TRUE(SignRecordingDigest(d, k, m, r, s));
        EXPECT_TRUE(Verify(publicKey, r, s, m));
        commands.push_back("sign " + NumberText(d) + " " + NumberText(k) + " " + NumberText(m));
        // Compared without removing zeros, so the padding of the text form is checked as well.
        ours.push_back(SigToHex(r) + ":" + SigToHex(s));
        commands.push_back("verify " + PointText(publicKey) + " " + NumberText(r) + " " + NumberText(s) +
                           " " + NumberText(m));
        ours.push_back("1");
        // A changed message or s does not verify.
        SigNumber wrong;
        // Adding 1 to s moves the recomputed point from kG to (k + 1)G, so a different x is
        // subtracted and another message comes out.
        SigAdd(s, SigFromUInt16(1), wrong);
        EXPECT_FALSE(Verify(publicKey, r, wrong, m));
        EXPECT_FALSE(Verify(publicKey, r, s, SigFromUInt16(5)));
    }
    EXPECT_EQ(Python(commands), ours);
}

TEST(RecordingSignatureTest, SignedTextsVerifyWithThePassPhraseKey) {
    struct Case {
        std::string data;
        std::string phrase;
    };
    const Case cases[] = {
        {"", kDefaultRecordingSignaturePassPhrase},
        {"a recording's media data", kDefaultRecordingSignaturePassPhrase},
        {std::string(100000, 'v'), "another pass phrase"},
        {"short", "g"},
    };
    std::vector<std::string> commands;
    for (const Case& c : cases) {
        const std::string text = Sign(c.data, c.phrase);
        SCOPED_TRACE(text);
        const size_t colon = text.find(':');
        ASSERT_NE(colon, std::string::npos);
        // Both halves consist of whole 16-bit digits at four hex characters each, so their lengths
        // are multiples of four.
        EXPECT_EQ(colon % 4, 0u);
        EXPECT_EQ((text.size() - colon - 1) % 4, 0u);
        EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
        SigNumber r, s;
        ASSERT_TRUE(SplitSignature(text, r, s));
        uint8_t bytes[20];
        // The digest is computed again with the one-shot function, so an error in the signing
        // context's hashing would make verification fail.
        SHA1Digest(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<uint32_t>(c.data.size()),
                   bytes);
        uint32_t digest[5];
        for (int i = 0; i < 5; ++i)
            digest[i] = static_cast<uint32_t>(bytes[4 * i]) << 24 | bytes[4 * i + 1] << 16 |
                        bytes[4 * i + 2] << 8 | bytes[4 * i + 3];
        const SigNumber m = DigestToSigNumber(digest);
        CurvePoint publicKey = CurveBasePoint();
        ASSERT_TRUE(PointMultiply(PassPhraseToNumber(c.phrase), publicKey));
        EXPECT_TRUE(Verify(publicKey, r, s, m));
        commands.push_back("verify " + PointText(publicKey) + " " + NumberText(r) + " " + NumberText(s) +
                           " " + NumberText(m));
    }
    EXPECT_EQ(Python(commands), std::vector<std::string>(commands.size(), "1"));
    // Different messages under one key use different per-signature values (a fixed one would reveal
    // the key from two signatures).
    const std::string first = Sign("one", "key"), second = Sign("two", "key");
    SigNumber r1, s1, r2, s2;
    ASSERT_TRUE(SplitSignature(first, r1, s1));
    ASSERT_TRUE(SplitSignature(second, r2, s2));
    const SigNumber d = PassPhraseToNumber("key");
    SigNumber k1, k2, t1, t2;
    // Signing gives s = k - d × r mod n, so whoever holds d gets the per-signature value back as k
    // = s + d × r.
    SigMultiplyMod(d, r1, CurveOrder(), t1);
    SigMultiplyMod(d, r2, CurveOrder(), t2);
    SigAddMod(s1, t1, CurveOrder(), k1);
    SigAddMod(s2, t2, CurveOrder(), k2);
    EXPECT_NE(SigCompare(k1, k2), 0);
    // The order has 241 bits; this rules out a short per-signature value such as a 16-bit one.
    EXPECT_GT(SigBitLength(k1), 200);
}

TEST(RecordingSignatureTest, PassPhraseIsASettingWithTheFixedDefault) {
    // The default is spelled out instead of using the constant, so a change to the constant fails
    // here.
    EXPECT_EQ(GetRecordingSignaturePassPhrase(), "kd7wq2mzh5vbn3xt8rfy1pla6ecu9sg");
    // The leading '-' ends the reading at once, so this phrase, like the empty one, gives key 0
    // and is refused. The check after both shows that a refusal keeps the current setting.
    EXPECT_FALSE(SetRecordingSignaturePassPhrase("-no key"));
    EXPECT_FALSE(SetRecordingSignaturePassPhrase(""));
    EXPECT_EQ(GetRecordingSignaturePassPhrase(), kDefaultRecordingSignaturePassPhrase);
    EXPECT_TRUE(SetRecordingSignaturePassPhrase("site key 42"));
    EXPECT_EQ(GetRecordingSignaturePassPhrase(), "site key 42");
    // The setting belongs to the whole process, so the default is put back for tests that run
    // later.
    EXPECT_TRUE(SetRecordingSignaturePassPhrase(kDefaultRecordingSignaturePassPhrase));
}
