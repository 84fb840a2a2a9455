// fuzz-links: qvx_network
// The DNS and NetBIOS answer parser on untrusted datagrams. The first input byte picks the kind (bit 0:
// NetBIOS) and whether the answer must match a query (bit 1: identifier 0x5A17 and the name
// "host.example" or "printer"); the rest is the datagram. Besides crashes and sanitizer reports, checks
// that the result is one of the parser's codes and that names stay within their limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/NameAnswerParser.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* datagram = data + 1;
    const size_t length = size - 1;
    const ENameAnswerKind kind = (mode & 1) != 0 ? ENameAnswerKind::kNetBios : ENameAnswerKind::kDns;
    SNameAnswerExpectation expected;
    expected.wIdentifier = 0x5A17;
    expected.wireName =
        kind == ENameAnswerKind::kNetBios ? NetBiosWireName("printer") : DnsWireName("host.example");

    SNameAnswer answer;
    const uint32_t result = ParseNameAnswer(datagram, length, kind, (mode & 2) != 0 ? &expected : nullptr,
                                            "fuzz", false, &answer);
    Check(result == answer.dwResult);
    Check(result == hrrResolved || result == hrrEmptyAnswer || result == hrrShortAnswer ||
          result == hrrUnexpectedAnswer || result == hrrNoAnswers || result == hrrMalformedAnswer);
    Check(result != hrrResolved || length >= kMinAnswerLength);
    Check(answer.szQuestionName.size() <= kMaxDnsNameLength &&
          answer.szAnswerName.size() <= kMaxDnsNameLength);

    // The name decoders by themselves, from the first name position.
    std::string text;
    SWireName name;
    if (DecodeDnsName(datagram, length, 12, &text, &name)) {
        Check(text.size() <= kMaxDnsNameLength && name.nextPos <= length && name.nextPos > 12);
    }
    if (DecodeNetBiosName(datagram, length, 12, &text, &name)) {
        Check(name.nextPos <= length && name.nextPos > 12);
    }
    return 0;
}
