/*
 * Feeds hand-built DNS and NetBIOS answer datagrams to ParseNameAnswer and checks the result code
 * and, where it matters, the stored address and names. A chained byte builder lays out header,
 * question and records exactly as told, wrong counts, lengths and pointers included, and small
 * wrappers pass its bytes on. The expectation, an identifier plus a wire-form name, decides
 * whether an answer belongs to the query; a null one skips that match. DecodeNetBiosName is also
 * driven directly on raw byte vectors. The tests share only constants, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/NameAnswerParser.h"
#include "platform/Socket.h"

namespace {

// Builds answer datagrams byte by byte.
class Answer {
public:
    // Each append returns the builder itself, so calls chain and their order is the order of the
    // bytes in the datagram.
    Answer& U8(uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    // High byte first, as both protocols need: 0x5A17 is written as 5A 17. The cast of the
    // unshifted value drops its upper half.
    Answer& U16(uint16_t value) {
        return U8(static_cast<uint8_t>(value >> 8)).U8(static_cast<uint8_t>(value));
    }
    Answer& U32(uint32_t value) {
        return U16(static_cast<uint16_t>(value >> 16)).U16(static_cast<uint16_t>(value));
    }
    // Appends the characters alone, with no length and no terminator, so a caller writing a name
    // has to add the zero byte.
    Answer& Raw(const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Six 16-bit fields make 12 bytes, which is why a question's name starts at offset 12. The
    // counts are written as given and never compared with what is appended later, so a test can
    // declare two questions and supply one.
    Answer& Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
        return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
    }
    // A name in wire form ending with its zero byte.
    Answer& Name(const std::string& dotted) { return Raw(DnsWireName(dotted)).U8(0); }
    // The two top bits mark a compression pointer and the low 14 hold an offset from the start of
    // the datagram: 12 becomes C0 0C. An offset above 0x3FFF would lose its upper bits in the
    // mark.
    Answer& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }
    Answer& Address(const char* dotted) {
        const uint32_t address = platform::ParseIpv4Address(dotted);
        // The bytes are copied as they lie in memory; going through U32 would reverse them on a
        // little-endian machine. Tests compare dwAddress with ParseIpv4Address of the same text,
        // so both sides share one representation.
        const auto* p = reinterpret_cast<const uint8_t*>(&address);
        return U8(p[0]).U8(p[1]).U8(p[2]).U8(p[3]);
    }
    // An A record at the question's name (pointer to offset 12).
    Answer& ARecord(const char* dotted) {
        // Takes 16 bytes: pointer 2, type 2, class 2, time to live 4, data length 2, address 4.
        // The pointer names the question only if that name directly follows the header.
        return Pointer(12).U16(kQueryTypeA).U16(kQueryClassIN).U32(300).U16(4).Address(dotted);
    }

    std::vector<uint8_t> bytes;
};

constexpr uint16_t kId = 0x5A17;
constexpr uint16_t kResponse = 0x8180;

// Holds the name as DnsWireName makes it, the form Name() writes into a question, but without the
// closing zero byte.
SNameAnswerExpectation DnsExpectation(const char* name, uint16_t id = kId) {
    return SNameAnswerExpectation{id, DnsWireName(name)};
}

// Fixes the address text and the flag, so a test varies only the bytes and the expectation.
uint32_t ParseDns(const Answer& answer, const SNameAnswerExpectation* expected, SNameAnswer* out) {
    return ParseNameAnswer(answer.bytes.data(), answer.bytes.size(), ENameAnswerKind::kDns, expected,
                           "10.0.0.53", false, out);
}

Answer GoodDnsAnswer(const char* address = "192.0.2.7") {
    Answer a;
    // The result is 46 bytes long: header 12, name 14, question type and class 4, record 16.
    a.Header(kId, kResponse, 1, 1).Name("host.example").U16(kQueryTypeA).U16(kQueryClassIN).ARecord(address);
    return a;
}

TEST(NameAnswerParserTest, AnARecordForTheQuestionGivesItsAddress) {
    const SNameAnswerExpectation expected = DnsExpectation("host.example");
    SNameAnswer out;
    EXPECT_EQ(hrrResolved, ParseDns(GoodDnsAnswer(), &expected, &out));
    EXPECT_EQ(platform::ParseIpv4Address("192.0.2.7"), out.dwAddress);
    EXPECT_EQ("host.example", out.szQuestionName);
    // Both names agree because the record's own name is a pointer back to the question.
    EXPECT_EQ("host.example", out.szAnswerName);
}

TEST(NameAnswerParserTest, TheQuestionIsComparedWithoutCaseAndAQueryWithATrailingDotMatches) {
    Answer a;
    a.Header(kId, kResponse, 1, 1).Name("HoSt.ExAmple").U16(1).U16(1).ARecord("192.0.2.8");
    const SNameAnswerExpectation expected = DnsExpectation("host.example.");
    SNameAnswer out;
    EXPECT_EQ(hrrResolved, ParseDns(a, &expected, &out));
}

TEST(NameAnswerParserTest, ACanonicalNameRecordIsSkippedForTheAddressBehindIt) {
    Answer a;
    a.Header(kId, kResponse, 1, 2).Name("www.example").U16(1).U16(1);
    // The alias data starts 12 bytes into the record, after pointer 2, type 2, class 2, time to
    // live 4 and length 2. Header 12, name 13 and question fields 4 put the record at 29, so the
    // data is at 41. This must be computed before the record is appended, as the size changes
    // then.
    const size_t cnameData = a.bytes.size() + 12;
    a.Pointer(12).U16(5).U16(1).U32(60).U16(13).Name("web.example");
    a.Pointer(static_cast<uint16_t>(cnameData)).U16(1).U16(1).U32(60).U16(4).Address("198.51.100.3");
    const SNameAnswerExpectation expected = DnsExpectation("www.example");
    SNameAnswer out;
    EXPECT_EQ(hrrResolved, ParseDns(a, &expected, &out));
    EXPECT_EQ(platform::ParseIpv4Address("198.51.100.3"), out.dwAddress);
    EXPECT_EQ("web.example", out.szAnswerName);
}

// The cases depart from a good answer in the header or the question and keep the A record in
// place, so an address taken in spite of the mismatch would show up in dwAddress.
TEST(NameAnswerParserTest, AnswersThatDoNotMatchTheQueryAreUnexpected) {
    const SNameAnswerExpectation expected = DnsExpectation("host.example");
    struct Case {
        const char* what;
        Answer answer;
    };
    std::vector<Case> cases;
    {
        Answer a;
        a.Header(kId + 1, kResponse, 1, 1).Name("host.example").U16(1).U16(1).ARecord("192.0.2.7");
        cases.push_back({"other identifier", a});
    }
    {
        Answer a;
        a.Header(kId, kResponse, 1, 1).Name("evil.example").U16(1).U16(1).ARecord("192.0.2.7");
        cases.push_back({"other question name", a});
    }
    {
        Answer a;
        a.Header(kId, kResponse, 1, 1).Name("host.example").U16(28).U16(1).ARecord("192.0.2.7");
        cases.push_back({"other question type", a});
    }
    {
        Answer a;
        a.Header(kId, kResponse, 1, 1).Name("host.example").U16(1).U16(3).ARecord("192.0.2.7");
        cases.push_back({"other question class", a});
    }
    {
        Answer a;
        // 0x0100 lacks the top bit, 0x8000, which marks a response and which kResponse has.
        a.Header(kId, 0x0100, 1, 1).Name("host.example").U16(1).U16(1).ARecord("192.0.2.7");
        cases.push_back({"a query, not a response", a});
    }
    {
        Answer a;
        // The 14 filler bytes stand where a name would be and bring the datagram to 42 bytes, well
        // above the 25 that are refused as short elsewhere, so the question count is what gets
        // tested.
        a.Header(kId, kResponse, 0, 1).Raw(std::string(14, 'x')).ARecord("192.0.2.7");
        cases.push_back({"no question", a});
    }
    {
        Answer a;
        a.Header(kId, kResponse, 2, 1).Name("host.example").U16(1).U16(1).ARecord("192.0.2.7");
        cases.push_back({"two questions", a});
    }
    for (const Case& c : cases) {
        SNameAnswer out;
        EXPECT_EQ(hrrUnexpectedAnswer, ParseDns(c.answer, &expected, &out)) << c.what;
        EXPECT_EQ(0u, out.dwAddress) << c.what;
    }
}

TEST(NameAnswerParserTest, WithoutAnExpectationAnyWellFormedAnswerIsRead) {
    Answer a;
    // Neither the identifier nor the name fits the other tests' query; with a null expectation
    // there is nothing to compare them with.
    a.Header(0x0001, kResponse, 1, 1).Name("other.example").U16(1).U16(1).ARecord("192.0.2.9");
    SNameAnswer out;
    EXPECT_EQ(hrrResolved, ParseDns(a, nullptr, &out));
}

TEST(NameAnswerParserTest, ShortEmptyAndRecordlessAnswersHaveTheirOwnCodes) {
    SNameAnswer out;
    EXPECT_EQ(hrrEmptyAnswer, ParseNameAnswer(nullptr, 0, ENameAnswerKind::kDns, nullptr, "", false, &out));
    Answer shortOne;
    // Header 12 plus 13 characters gives 25 bytes, a size that is reported as short although the
    // header itself is complete.
    shortOne.Header(kId, kResponse, 1, 1).Raw("abcdefghijklm");
    ASSERT_EQ(25u, shortOne.bytes.size());
    EXPECT_EQ(hrrShortAnswer, ParseDns(shortOne, nullptr, &out));
    Answer none;
    // The answer count is zero while one authority record is declared. The filler is no readable
    // record, yet the expected code is the one for no answers, not the one for malformed data.
    none.Header(kId, 0x8183, 1, 0, 1, 0).Name("host.example").U16(1).U16(1).Raw(std::string(20, 'z'));
    const SNameAnswerExpectation expected = DnsExpectation("host.example");
    EXPECT_EQ(hrrNoAnswers, ParseDns(none, &expected, &out));
}

TEST(NameAnswerParserTest, MalformedNamesAndRecordsEndAsMalformedWithoutReadingPastTheEnd) {
    const SNameAnswerExpectation expected = DnsExpectation("host.example");
    struct Case {
        const char* what;
        Answer answer;
        uint32_t result;
    };
    std::vector<Case> cases;
    {
        Answer a;  // the question's name is a pointer to itself
        // The name sits at offset 12 and points to 12, so following it without a limit would never
        // end. The zeros bring the datagram to 34 bytes, past the short size.
        a.Header(kId, kResponse, 1, 1).Pointer(12).U16(1).U16(1).Raw(std::string(16, '\0'));
        cases.push_back({"pointer to itself", a, hrrMalformedAnswer});
    }
    {
        Answer a;  // two pointers pointing at each other
        a.Header(kId, kResponse, 1, 1).Pointer(14).Pointer(12).U16(1).U16(1).Raw(std::string(16, '\0'));
        cases.push_back({"pointer loop", a, hrrMalformedAnswer});
    }
    {
        Answer a;
        // 0x3FFF is the largest offset a pointer can hold, 16383, in a datagram of 34 bytes.
        a.Header(kId, kResponse, 1, 1).Pointer(0x3FFF).U16(1).U16(1).Raw(std::string(16, '\0'));
        cases.push_back({"pointer past the end", a, hrrMalformedAnswer});
    }
    {
        Answer a;
        // The top bits of 0x40 are 01, which is neither a plain label length (00) nor a pointer
        // (11).
        a.Header(kId, kResponse, 1, 1).U8(0x40).U8(1).U8(0).U16(1).U16(1).Raw(std::string(16, '\0'));
        cases.push_back({"reserved label type", a, hrrMalformedAnswer});
    }
    {
        Answer a;
        a.Header(kId, kResponse, 1, 1).U8(60).Raw(std::string(20, 'a'));
        cases.push_back({"label past the end", a, hrrMalformedAnswer});
    }
    {
        Answer a;  // the answer's fixed fields are cut
        // Only two of the four time-to-live bytes are there, and the data length is missing
        // altogether.
        a.Header(kId, kResponse, 1, 1).Name("host.example").U16(1).U16(1).Pointer(12).U16(1).U16(1).U16(0);
        cases.push_back({"cut record", a, hrrMalformedAnswer});
    }
    {
        Answer a;  // the data length runs past the end
        a.Header(kId, kResponse, 1, 1).Name("host.example").U16(1).U16(1);
        a.Pointer(12).U16(1).U16(1).U32(1).U16(400).Address("192.0.2.1");
        cases.push_back({"data past the end", a, hrrMalformedAnswer});
    }
    {
        Answer a;  // only a name alias, ending the datagram
        a.Header(kId, kResponse, 1, 1).Name("host.example").U16(1).U16(1);
        // The code for an alias without an address depends on what follows it: as the last bytes
        // of the datagram it gives malformed, and with another record behind it, as in the next
        // case, unexpected.
        a.Pointer(12).U16(5).U16(1).U32(1).U16(2).Pointer(12);
        cases.push_back({"alias only, at the end", a, hrrMalformedAnswer});
    }
    {
        Answer a;  // the same with an authority section behind it
        a.Header(kId, kResponse, 1, 1, 1).Name("host.example").U16(1).U16(1);
        a.Pointer(12).U16(5).U16(1).U32(1).U16(2).Pointer(12);
        a.Pointer(12).U16(2).U16(1).U32(1).U16(2).Pointer(12);
        cases.push_back({"alias only, authority behind", a, hrrUnexpectedAnswer});
    }
    {
        Answer a;  // an address record of the wrong length
        a.Header(kId, kResponse, 1, 1, 1).Name("host.example").U16(1).U16(1);
        // An IPv4 address takes four bytes, so a type A record of five must not be read as one.
        // The zeros keep this record from ending the datagram, which changes the code for an
        // alias.
        a.Pointer(12).U16(1).U16(1).U32(1).U16(5).Raw("abcde").Raw(std::string(8, '\0'));
        cases.push_back({"address of five bytes", a, hrrUnexpectedAnswer});
    }
    for (const Case& c : cases) {
        SNameAnswer out;
        EXPECT_EQ(c.result, ParseDns(c.answer, &expected, &out)) << c.what;
        // Every prefix of the datagram parses to a result too, never past its end.
        for (size_t cut = 0; cut < c.answer.bytes.size(); ++cut) {
            // The copy holds just the cut bytes, so a memory checker can notice a read past them.
            // Passing a smaller length over the full array would hide such a read, since the bytes
            // behind would still be valid memory.
            const std::vector<uint8_t> prefix(c.answer.bytes.begin(),
                                              c.answer.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            ParseNameAnswer(prefix.data(), prefix.size(), ENameAnswerKind::kDns, &expected, "", false, &out);
            // Reads the code from the output structure, not the return value, so the parser has to
            // store it there on failure as well.
            EXPECT_NE(hrrResolved, out.dwResult) << c.what << " cut at " << cut;
        }
    }
}

TEST(NameAnswerParserTest, ANameLongerThan255CharactersIsMalformed) {
    Answer a;
    a.Header(kId, kResponse, 1, 1);
    // Each label of 60 is within the limit of 63, so only the total length can make the name
    // malformed.
    for (int i = 0; i < 5; ++i) a.U8(60).Raw(std::string(60, 'a' + i));  // 5 x 61 = 305 characters
    a.U8(0).U16(1).U16(1).ARecord("192.0.2.1");
    SNameAnswer out;
    EXPECT_EQ(hrrMalformedAnswer, ParseDns(a, nullptr, &out));
}

TEST(NameAnswerParserTest, CompressionJumpsAreBoundedEvenWhenEachPointsBackwards) {
    // A chain of pointers, each to the one before it, longer than the bound.
    Answer a;
    a.Header(kId, kResponse, 1, 1).Name("host.example").U16(1).U16(1);
    size_t previous = 12;
    for (int i = 0; i < kMaxDnsNameJumps + 2; ++i) {
        const size_t here = a.bytes.size();
        a.Pointer(static_cast<uint16_t>(previous));
        previous = here;
    }
    a.Pointer(static_cast<uint16_t>(previous)).U16(1).U16(1).U32(1).U16(4).Address("192.0.2.1");
    SNameAnswer out;
    EXPECT_EQ(hrrMalformedAnswer, ParseDns(a, nullptr, &out));
}

// NetBIOS answers: no question, one NB record named like the query.
Answer NetBiosAnswer(const char* name, uint16_t dataLength, const char* address, uint16_t id = kId) {
    Answer a;
    a.Header(id, 0x8500, 0, 1)
        .Raw(NetBiosWireName(name))
        .U8(0)
        .U16(kQueryTypeNB)
        .U16(kQueryClassIN)
        .U32(300000);
    a.U16(dataLength);
    // One entry is two flag bytes and a four-byte address: length 6 writes 60 00 and the address
    // once, length 12 writes them twice. A length that is not a multiple of six would declare more
    // data than is written.
    for (uint16_t i = 0; i < dataLength / 6; ++i) a.U16(0x6000).Address(address);
    return a;
}

uint32_t ParseNetBios(const Answer& answer, const SNameAnswerExpectation* expected, SNameAnswer* out) {
    return ParseNameAnswer(answer.bytes.data(), answer.bytes.size(), ENameAnswerKind::kNetBios, expected,
                           "10.9.0.2", false, out);
}

TEST(NameAnswerParserTest, ANetBiosAnswerGivesTheAddressBehindTheFlags) {
    // The query name is in lower case and the answer's in upper case; they match because NetBIOS
    // names are put in upper case when encoded.
    const SNameAnswerExpectation expected{kId, NetBiosWireName("printer")};
    for (uint16_t length : {6, 12}) {
        SNameAnswer out;
        EXPECT_EQ(hrrResolved, ParseNetBios(NetBiosAnswer("PRINTER", length, "10.9.0.2"), &expected, &out))
            << length;
        EXPECT_EQ(platform::ParseIpv4Address("10.9.0.2"), out.dwAddress);
        EXPECT_EQ("PRINTER", out.szAnswerName);
    }
}

TEST(NameAnswerParserTest, ANetBiosAnswerForAnotherNameOrIdentifierGivesNoAddress) {
    const SNameAnswerExpectation expected{kId, NetBiosWireName("printer")};
    SNameAnswer out;
    // Only the refusal is fixed for another name, not its code. The identifier check below does
    // fix the code; kId ^ 1 flips the lowest bit, giving 0x5A16.
    EXPECT_NE(hrrResolved, ParseNetBios(NetBiosAnswer("SCANNER", 6, "10.9.0.3"), &expected, &out));
    EXPECT_EQ(hrrUnexpectedAnswer,
              ParseNetBios(NetBiosAnswer("PRINTER", 6, "10.9.0.3", kId ^ 1), &expected, &out));
    // A DNS address record in a NetBIOS answer is not taken.
    Answer a;
    a.Header(kId, 0x8500, 0, 1, 1).Raw(NetBiosWireName("printer")).U8(0).U16(1).U16(1).U32(1).U16(4);
    a.Address("10.9.0.3").Raw(std::string(10, '\0'));
    EXPECT_EQ(hrrUnexpectedAnswer, ParseNetBios(a, &expected, &out));
}

TEST(NameAnswerParserTest, NetBiosNamesDecodeWithSuffixScopeAndBoundedPointers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // the name starts at offset 2
        bool ok;
        std::string text;
    };
    // Builds a first label from raw bytes, each becoming two letters from A to P, one per half:
    // 'H' is 0x48 and gives "EI". The length byte is always 32, so the input must be exactly 16
    // bytes.
    auto encoded = [](const std::string& raw16) {
        std::vector<uint8_t> out{32};
        for (unsigned char c : raw16) {
            out.push_back(static_cast<uint8_t>('A' + (c >> 4)));
            out.push_back(static_cast<uint8_t>('A' + (c & 15)));
        }
        return out;
    };
    // Puts two bytes in front so that the name starts at offset 2, then adds the tail, whose zero
    // ends the name. Pointer offsets in the table count those two bytes.
    auto with = [](std::vector<uint8_t> a, std::initializer_list<uint8_t> tail) {
        a.insert(a.begin(), {0xAA, 0xBB});
        a.insert(a.end(), tail);
        return a;
    };
    const std::vector<uint8_t> host = encoded(std::string("HOST           ") + '\x20');
    // "EIEP" decodes to "HO", two letters per character, so three letters cannot pair up, and 'Z'
    // and lower case lie outside A to P. For the full-length host, padding and suffix byte are
    // left out of the text.
    std::vector<Case> cases = {
        {"plain", with(host, {0, 0, 0}), true, "HOST"},
        {"scope", with(host, {3, 'n', 'e', 't', 2, 'i', 'o', 0, 0, 0}), true, "HOST.net.io"},
        {"short name", with({4, 'E', 'I', 'E', 'P'}, {0, 0, 0}), true, "HO"},
        {"odd length", with({3, 'E', 'I', 'E'}, {0, 0, 0}), false, ""},
        {"letter beyond P", with({2, 'E', 'Z'}, {0, 0, 0}), false, ""},
        {"lower case", with({2, 'e', 'i'}, {0, 0, 0}), false, ""},
        {"empty first label", with({}, {0, 0, 0}), false, ""},
        {"pointer to itself", {0xAA, 0xBB, 0xC0, 0x02, 0, 0, 0}, false, ""},
        {"pointer into the last two bytes", {0xAA, 0xBB, 0xC0, 0x05, 0, 0, 0}, false, ""},
    };
    std::vector<uint8_t> manyScopes = host;
    // One scope label more than the bound, each well formed and the name properly ended, so the
    // count is the only reason to refuse it.
    for (int i = 0; i < kMaxNetBiosScopeLabels + 1; ++i) manyScopes.insert(manyScopes.end(), {1, 'x'});
    cases.push_back({"eleven scope labels", with(manyScopes, {0, 0, 0}), false, ""});
    for (const Case& c : cases) {
        std::string text;
        SWireName name;
        EXPECT_EQ(c.ok, DecodeNetBiosName(c.bytes.data(), c.bytes.size(), 2, &text, &name)) << c.what;
        // The text is compared only on success; what a failed decode leaves in it is not fixed
        // here.
        if (c.ok) {
            EXPECT_EQ(c.text, text) << c.what;
        }
    }
}

}  // namespace

namespace {

// Unlike the malformed cases, this datagram resolves when whole, so each cut removes something
// needed. The last one, 45 of 46 bytes, lacks only the final byte of the address.
TEST(NameAnswerParserTest, NoCutOfAGoodAnswerResolves) {
    const SNameAnswerExpectation expected = DnsExpectation("host.example");
    const Answer good = GoodDnsAnswer();
    for (size_t cut = 0; cut < good.bytes.size(); ++cut) {
        const std::vector<uint8_t> prefix(good.bytes.begin(),
                                          good.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        SNameAnswer out;
        EXPECT_NE(hrrResolved, ParseNameAnswer(prefix.data(), prefix.size(), ENameAnswerKind::kDns, &expected,
                                               "", false, &out))
            << cut;
    }
}

}  // namespace
