/*
 * Holds the table that pairs Windows codes with their Linux values, and turns error numbers into
 * text. The text functions do not consult the table: they expect Linux errno values, such as
 * LastError returns. ErrorTextW only widens what ErrorText gives.
 */
#include "platform/ErrorCodes.h"

#include <cstring>
#include <iterator>

namespace platform {
namespace {

// Neither number is a unique key: Windows value 2 is both ERROR_FILE_NOT_FOUND and POLLHUP, and
// ETIMEDOUT stands for both 258 and 10060. Only the name tells entries apart.
constexpr SystemCodeMapping kTable[] = {
    {"ERROR_FILE_NOT_FOUND", 2, kErrorFileNotFound},
    {"ERROR_PATH_NOT_FOUND", 3, kErrorPathNotFound},
    {"ERROR_ACCESS_DENIED", 5, kErrorAccessDenied},
    {"ERROR_NOT_ENOUGH_MEMORY", 8, kErrorNotEnoughMemory},
    {"ERROR_INVALID_PARAMETER", 87, kErrorInvalidParameter},
    {"ERROR_BUFFER_OVERFLOW", 111, kErrorBufferOverflow},
    {"ERROR_ALREADY_EXISTS", 183, kErrorAlreadyExists},
    {"ERROR_IO_PENDING", 997, kErrorIoPending},
    {"ERROR_DEVICE_NOT_CONNECTED", 1167, kErrorDeviceNotConnected},
    {"WAIT_TIMEOUT", 258, kWaitTimeout},
    {"WSAEINTR", 10004, kErrorInterrupted},
    {"WSAEWOULDBLOCK", 10035, kErrorWouldBlock},
    {"WSAEINPROGRESS", 10036, kErrorInProgress},
    {"WSAEMSGSIZE", 10040, kErrorMessageSize},
    {"WSAEADDRINUSE", 10048, kErrorAddressInUse},
    {"WSAEADDRNOTAVAIL", 10049, kErrorAddressNotAvailable},
    {"WSAENETUNREACH", 10051, kErrorNetworkUnreachable},
    {"WSAECONNABORTED", 10053, kErrorConnectionAborted},
    {"WSAECONNRESET", 10054, kErrorConnectionReset},
    {"WSAENOTCONN", 10057, kErrorNotConnected},
    {"WSAETIMEDOUT", 10060, kErrorTimedOut},
    {"WSAECONNREFUSED", 10061, kErrorConnectionRefused},
    {"WSAEHOSTUNREACH", 10065, kErrorHostUnreachable},
    {"POLLRDNORM", 256, kPollReadNormal},
    {"POLLWRNORM", 16, kPollWriteNormal},
    {"POLLHUP", 2, kPollHangUp},
    {"POLLERR", 1, kPollError},
};

}  // namespace

const SystemCodeMapping* SystemCodeTable(size_t* count) {
    if (count) *count = std::size(kTable);
    return kTable;
}

// Later library calls may overwrite errno, so call this straight after the failure.
int LastError() { return errno; }

std::string ErrorText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    // Copied into a string here because text may point into buffer, which ends with this call.
    return text ? std::string(text) : std::string("Unknown error");
}

std::u16string ErrorTextW(int code) {
    const std::string text = ErrorText(code);
    std::u16string wide;
    wide.reserve(text.size());
    // Reading the bytes as unsigned stops sign extension: 0xE9 becomes 0x00E9, not 0xFFE9. Each
    // byte gives one char16_t, with no UTF-8 decoding.
    for (const unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
    return wide;
}

}  // namespace platform
