#pragma once
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace platform {

// The one table of the Windows codes the system reports or compares, and the Linux value used in
// their place. Code compares against these names only; the table below lists every pair so a reader
// (and a test) can see the whole mapping at once. The system's own result codes (-787, -789 ...)
// are not here: they stay as they are.
constexpr int kErrorFileNotFound = ENOENT;        // 2    ERROR_FILE_NOT_FOUND
constexpr int kErrorPathNotFound = ENOTDIR;       // 3    ERROR_PATH_NOT_FOUND
constexpr int kErrorAccessDenied = EACCES;        // 5    ERROR_ACCESS_DENIED
constexpr int kErrorNotEnoughMemory = ENOMEM;     // 8    ERROR_NOT_ENOUGH_MEMORY
constexpr int kErrorInvalidParameter = EINVAL;    // 87   ERROR_INVALID_PARAMETER
constexpr int kErrorBufferOverflow = ENOBUFS;     // 111  ERROR_BUFFER_OVERFLOW
constexpr int kErrorAlreadyExists = EEXIST;       // 183  ERROR_ALREADY_EXISTS
constexpr int kErrorIoPending = EINPROGRESS;      // 997  ERROR_IO_PENDING
constexpr int kErrorDeviceNotConnected = ENODEV;  // 1167 ERROR_DEVICE_NOT_CONNECTED
constexpr int kWaitTimeout = ETIMEDOUT;           // 258  WAIT_TIMEOUT (a wait result)
constexpr int kErrorInterrupted = EINTR;          // 10004 WSAEINTR
constexpr int kErrorWouldBlock = EWOULDBLOCK;     // 10035 WSAEWOULDBLOCK
constexpr int kErrorInProgress = EALREADY;        // 10036 WSAEINPROGRESS (an operation already under way)
constexpr int kErrorMessageSize = EMSGSIZE;       // 10040 WSAEMSGSIZE
constexpr int kErrorAddressInUse = EADDRINUSE;    // 10048 WSAEADDRINUSE
constexpr int kErrorAddressNotAvailable = EADDRNOTAVAIL;  // 10049 WSAEADDRNOTAVAIL
constexpr int kErrorNetworkUnreachable = ENETUNREACH;     // 10051 WSAENETUNREACH
constexpr int kErrorConnectionAborted = ECONNABORTED;     // 10053 WSAECONNABORTED
constexpr int kErrorConnectionReset = ECONNRESET;         // 10054 WSAECONNRESET
constexpr int kErrorNotConnected = ENOTCONN;              // 10057 WSAENOTCONN
constexpr int kErrorTimedOut = ETIMEDOUT;                 // 10060 WSAETIMEDOUT
constexpr int kErrorConnectionRefused = ECONNREFUSED;     // 10061 WSAECONNREFUSED
constexpr int kErrorHostUnreachable = EHOSTUNREACH;       // 10065 WSAEHOSTUNREACH

constexpr short kPollReadNormal = POLLIN;   // 256 POLLRDNORM
constexpr short kPollWriteNormal = POLLOUT; // 16  POLLWRNORM
constexpr short kPollHangUp = POLLHUP;      // 2   POLLHUP
constexpr short kPollError = POLLERR;       // 1   POLLERR
// The peer shut its sending side (its FIN came): reported with readable input, never alone.
// No Windows counterpart.
constexpr short kPollReadHangUp = POLLRDHUP;

struct SystemCodeMapping {
    const char* name;   // the Windows name
    int windowsValue;   // the value the design was written against
    int linuxValue;     // what this build uses in its place
};

// Every pair above. `count` receives the number of entries.
const SystemCodeMapping* SystemCodeTable(size_t* count);

// The calling thread's last system error (errno).
int LastError();

// The system's text for an error code, without a trailing newline ("No such file or directory").
std::string ErrorText(int code);
std::u16string ErrorTextW(int code);

}  // namespace platform
