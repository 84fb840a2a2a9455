#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace sntp_test {

// Writes the 64-bit NTP timestamp `value` big-endian at `offset` of `packet`.
inline void PutTimestamp(std::vector<uint8_t>& packet, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) packet[offset + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// A stratum-3 server's answer to the 48-byte `request`: the request's transmit time as its originate
// time, received at `t2`, sent at `t3`.
inline std::vector<uint8_t> ReplyTo(const std::vector<uint8_t>& request, uint64_t t2, uint64_t t3) {
    std::vector<uint8_t> reply(48, 0);
    reply[0] = 0x24;
    reply[1] = 3;
    std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
    PutTimestamp(reply, 32, t2);
    PutTimestamp(reply, 40, t3);
    return reply;
}

}  // namespace sntp_test
