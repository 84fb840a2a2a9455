// fuzz-links: qvx_network
// The SNTP reply check on untrusted datagrams. Besides crashes and sanitizer reports, checks that an
// accepted reply satisfies every rule the check promises, and that the midpoint lies between (or, for
// a transmit time before the receive time, mirrors) the two timestamps.
#include <cstddef>
#include <cstdint>

#include "network/SntpPacket.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The nonce the reply must echo: the originate field itself for half the inputs (so acceptance is
    // reached), a fixed value for the other half.
    uint64_t nonce = 0x0123456789ABCDEFull;
    if (size >= 32 && (data[0] & 0x80) != 0) nonce = ReadNtpTimestamp(data + 24);
    SSntpReply reply;
    const ESntpReplyCheck check = ParseSntpReply(data, size, nonce, reply);
    if (check == srcAccepted) {
        Check(size >= kSntpPacketSize);
        Check(reply.Mode == 4 || reply.Mode == 5);
        Check(reply.Stratum != 0 && reply.Transmit != 0 && reply.Originate == nonce);
        const uint64_t mid = NtpMidpoint(reply.Receive, reply.Transmit);
        const uint64_t fromReceive = mid - reply.Receive;
        const uint64_t span = reply.Transmit - reply.Receive;
        // Half of the signed span, counted from the receive time.
        Check(static_cast<int64_t>(fromReceive) == static_cast<int64_t>(span) / 2);
        (void)NtpSecondsToUnix(reply.Transmit);
    }
    return 0;
}
