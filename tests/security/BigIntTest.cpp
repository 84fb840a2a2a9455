// The decimal big integer: text forms, the signed comparison and arithmetic rules, storage in the
// inline slots or on the heap, fatal faults, and random arithmetic checked against Python's integers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "security/BigInt.h"
#include "tests/support/FatalCapture.h"
#include "tests/support/ShellPipe.h"

namespace {

// Builds a signed decimal of 1 to maxDigits digits. The first digit is drawn from 1 to 9, so the
// text has no leading zeros and the number is not zero, which lets the caller use it as a divisor.
// With maxDigits 5 the range is -99999 to 99999 without 0.
std::string RandomDecimal(std::mt19937& generator, int maxDigits) {
    const int digits = 1 + static_cast<int>(generator() % static_cast<uint32_t>(maxDigits));
    std::string text = (generator() & 1) ? "-" : "";
    text += static_cast<char>('1' + generator() % 9);
    for (int i = 1; i < digits; ++i) text += static_cast<char>('0' + generator() % 10);
    return text;
}

// Gives the newest captured report, or an empty string when there is none. The empty string makes
// a prefix check fail as an ordinary test failure, where calling back() on an empty list would be
// undefined.
std::string LastFatalText() {
    const auto reports = FatalCapture::Reports();
    return reports.empty() ? "" : reports.back().text;
}

}  // namespace

TEST(BigIntTest, TextIsReadWithSignAndLeadingZeros) {
    struct Case {
        const char* text;
        const char* value;
        std::vector<int> digits;  // least significant first
        bool negative;
    };
    // Zero is held as one digit 0 with no sign, however it was written, so "+000" and "-0" end up
    // the same. Leading zeros go and inner or trailing ones stay: "-0010" becomes the digits {0,
    // 1}.
    const Case cases[] = {
        {"+000", "0", {0}, false},      {"-0", "0", {0}, false},  {"-12", "-12", {2, 1}, true},
        {"0", "0", {0}, false},         {"007", "7", {7}, false}, {"+42", "42", {2, 4}, false},
        {"-0010", "-10", {0, 1}, true},
    };
    for (const Case& c : cases) {
        const BigInt value(c.text);
        EXPECT_EQ(value.ToString(), c.value) << c.text;
        EXPECT_EQ(value.IsNegative(), c.negative) << c.text;
        // The length has to match before the loop below runs, since GetDigit past the last digit
        // raises a fatal fault of its own.
        ASSERT_EQ(value.Length(), c.digits.size()) << c.text;
        for (size_t i = 0; i < c.digits.size(); ++i)
            EXPECT_EQ(value.GetDigit(static_cast<uint32_t>(i)), c.digits[i]);
    }
    // The unsigned constructor is checked at both ends of the 32-bit range; 4294967295 is 2^32 -
    // 1.
    EXPECT_EQ(BigInt(0u).ToString(), "0");
    EXPECT_EQ(BigInt(4294967295u).ToString(), "4294967295");
}

TEST(BigIntTest, BadTextFromPeersIsReportedNotFatal) {
    struct Case {
        const char* text;
        BigInt::EParseResult result;
    };
    // A sign with nothing after it counts as empty. One leading sign is allowed, so the second one
    // in "--1" is a non-digit, as is a space in any position.
    const Case cases[] = {{"", BigInt::kEmpty},        {"+", BigInt::kEmpty},
                          {"-", BigInt::kEmpty},       {"12a", BigInt::kNotDigits},
                          {"1 2", BigInt::kNotDigits}, {"--1", BigInt::kNotDigits},
                          {" 1", BigInt::kNotDigits},  {"123", BigInt::kParsed}};
    FatalCapture capture;
    for (const Case& c : cases) {
        // The starting value 99 shows whether a refused text has changed the output argument.
        BigInt value(99u);
        EXPECT_EQ(BigInt::FromText(c.text, std::strlen(c.text), value), c.result) << c.text;
        // An accepted text is compared with its own spelling, so a new kParsed row must already be
        // in the printed form: "+5" or "007" would fail here.
        EXPECT_EQ(value.ToString(), c.result == BigInt::kParsed ? c.text : "99") << c.text;
    }
    EXPECT_TRUE(FatalCapture::Reports().empty());
}

TEST(BigIntTest, BadTextOfTheProgramIsFatal) {
    // While this object is alive a fatal fault is recorded and the faulting call returns, so the
    // lines below can check both the report and the value left behind.
    FatalCapture capture;
    BigInt empty("");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the report free.
    EXPECT_EQ(LastFatalText().rfind("Error BIGINT03: Input string empty.", 0), 0u);
    BigInt letters("12a");
    EXPECT_EQ(LastFatalText().rfind("Error BIGINT04: Input string contains characters other than digits.", 0),
              0u);
    // The good digits before the bad one are dropped as well: "12a" leaves 0, not 12.
    EXPECT_EQ(letters.ToString(), "0");
    // The only digit of 5 has index 0, so index 1 is the first one out of range. Each faulting
    // call must come before its report check, which looks at the newest report only.
    EXPECT_EQ(BigInt("5").GetDigit(1), 0);
    EXPECT_EQ(LastFatalText().rfind("Error BIGINT15: Index out of range.", 0), 0u);
    // A default-constructed BigInt is zero. Division and remainder report it under separate codes,
    // 11 and 12, and both yield 0.
    EXPECT_EQ((BigInt("5") / BigInt()).ToString(), "0");
    EXPECT_EQ(LastFatalText().rfind("Error BIGINT11: Attempt to divide by zero.", 0), 0u);
    EXPECT_EQ((BigInt("5") % BigInt()).ToString(), "0");
    EXPECT_EQ(LastFatalText().rfind("Error BIGINT12: Attempt to divide by zero.", 0), 0u);
}

TEST(BigIntTest, ComparisonFollowsSignedValue) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // The result is 0 for equal, 1 when the first is greater and 2 when the second is, not the
    // usual negative, zero or positive. With two negatives the longer number is the smaller: -5
    // against -100 gives 1.
    const Case cases[] = {{"5", "-100", 1},  {"-5", "-100", 1},  {"-100", "5", 2},  {"100", "99", 1},
                          {"99", "100", 2},  {"-99", "-100", 1}, {"123", "123", 0}, {"-0", "0", 0},
                          {"124", "123", 1}, {"-124", "-123", 2}};
    for (const Case& c : cases)
        EXPECT_EQ(BigInt::Compare(BigInt(c.a), BigInt(c.b)), c.result) << c.a << " " << c.b;
}

TEST(BigIntTest, ArithmeticEdgeCases) {
    struct Case {
        const char* a;
        char op;
        const char* b;
        const char* result;
    };
    // Division truncates toward zero and the remainder takes the dividend's sign, so a = q * b + r
    // holds: 7 / -2 is -3 and 7 - 6 leaves 1, while -7 / 2 is -3 and leaves -1. Zero results must
    // print without a sign, and 999 + 1 and 1000 - 1 change the digit count.
    const Case cases[] = {
        {"7", '/', "-2", "-3"},
        {"7", '%', "-2", "1"},
        {"-7", '/', "2", "-3"},
        {"-7", '%', "2", "-1"},
        {"999", '+', "1", "1000"},
        {"1000", '-', "1", "999"},
        {"5", '-', "5", "0"},
        {"-5", '+', "5", "0"},
        {"3", '-', "5", "-2"},
        {"-3", '-', "5", "-8"},
        {"-3", '-', "-5", "2"},
        {"0", '*', "-5", "0"},
        {"-4", '*', "25", "-100"},
        {"0", '/', "-5", "0"},
        {"5", '/', "-5", "-1"},
        {"-5", '%', "5", "0"},
        {"3", '/', "5", "0"},
        {"-3", '%', "5", "-3"},
        {"123456789012345678901234567890", '/', "987654321", "124999998873437499901"},
        {"123456789012345678901234567890", '%', "987654321", "574845669"},
    };
    for (const Case& c : cases) {
        const BigInt a(c.a), b(c.b);
        BigInt r;
        switch (c.op) {
            case '+':
                r = a + b;
                break;
            case '-':
                r = a - b;
                break;
            case '*':
                r = a * b;
                break;
            case '/':
                r = a / b;
                break;
            // Any character not listed above is taken as a remainder, so a row with a new operator
            // needs its own case.
            default:
                r = a % b;
                break;
        }
        EXPECT_EQ(r.ToString(), c.result) << c.a << " " << c.op << " " << c.b;
    }
    BigInt value("41");
    value += BigInt("-50");
    EXPECT_EQ(value.ToString(), "-9");
    // Decrementing a negative value raises its magnitude, here with a carry into a second digit.
    --value;
    EXPECT_EQ(value.ToString(), "-10");
    EXPECT_EQ(BigInt("-7").Negate().ToString(), "7");
    EXPECT_EQ(BigInt("0").Negate().ToString(), "0");
    EXPECT_EQ(BigInt("-7").Abs().ToString(), "7");
    BigInt shifted("12");
    // Shifting appends zeros at the low end, in place: 12 times 10^3.
    shifted.ShiftDigits(3);
    EXPECT_EQ(shifted.ToString(), "12000");
}

TEST(BigIntTest, StorageUsesInlineSlotsUpToTheirSize) {
    const BigInt small(std::string(300, '7'));
    EXPECT_TRUE(small.UsesInlineStorage());
    EXPECT_EQ(small.Capacity(), 481u);  // floor(1.6 x 300 + 1)
    // By the same rule 600 digits ask for 961 slots, so the two checks place the inline size
    // between 481 and 960 without fixing it.
    const BigInt large(std::string(600, '7'));
    EXPECT_FALSE(large.UsesInlineStorage());
    // The default capacity of 10 does not come from the growth rule, which would give a one-digit
    // number 2.
    EXPECT_EQ(BigInt().Capacity(), 10u);
    EXPECT_EQ(BigInt("12345").Capacity(), 9u);

    // Assignment keeps a capacity between n + 2 and 4n, else takes 1.6 n + 1 afresh.
    BigInt target(std::string(10, '1'));  // capacity 17
    target = BigInt("12345");             // n = 5: 17 is not within 7..20? it is: kept
    EXPECT_EQ(target.Capacity(), 17u);
    target = BigInt("12");  // n = 2: 17 > 8, taken afresh: 4
    EXPECT_EQ(target.Capacity(), 4u);
    target = BigInt(std::string(700, '3'));
    EXPECT_FALSE(target.UsesInlineStorage());
    EXPECT_EQ(target.ToString(), std::string(700, '3'));
    // The 700 digits are on the heap here, so an assignment that released its storage before
    // copying would lose them. The reference keeps the self-assignment from being an obvious one
    // that compilers warn about.
    const BigInt& alias = target;
    target = alias;  // self-assignment keeps the value
    EXPECT_EQ(target.ToString(), std::string(700, '3'));
}

TEST(BigIntTest, RandomArithmeticMatchesPython) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    // The fixed seed gives the same operands on every run, so a mismatch can be repeated.
    std::mt19937 generator(2024);
    std::ostringstream input;
    std::vector<std::string> ours;
    for (int i = 0; i < 300; ++i) {
        const std::string a = RandomDecimal(generator, i < 150 ? 30 : 320);
        // Every third divisor has at most 5 digits, which gives long quotients; the others are
        // close to the dividend's size or exceed it at times. The second half of the rounds uses
        // operands of up to 320 and 300 digits.
        std::string b = RandomDecimal(generator, i % 3 == 0 ? 5 : (i < 150 ? 25 : 300));
        const BigInt x(a), y(b);
        input << a << " " << b << "\n";
        // The six fields must keep the order and single spaces of the script's print call, because
        // whole lines are compared as text.
        ours.push_back((x + y).ToString() + " " + (x - y).ToString() + " " + (x * y).ToString() + " " +
                       (x / y).ToString() + " " + (x % y).ToString() + " " +
                       std::to_string(BigInt::Compare(x, y)));
    }
    // Python's // floors; the truncating quotient and the dividend-signed remainder are built from it.
    const std::string script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    a, b = map(int, line.split())\n"
        "    q = abs(a) // abs(b)\n"
        "    q = -q if (a < 0) != (b < 0) else q\n"
        "    c = 0 if a == b else (1 if a > b else 2)\n"
        "    print(a + b, a - b, a * b, q, a - q * b, c)\n";
    // The script is passed to the shell inside single quotes, so it must not contain a single
    // quote itself.
    const SShellResult result = RunShellWithInput("python3 -c '" + script + "'", input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    std::string line;
    for (const std::string& expected : ours) {
        // Stops when the output runs short, as the remaining comparisons would have no line of
        // their own.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(expected, line);
    }
}
