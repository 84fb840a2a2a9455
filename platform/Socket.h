#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The IPv4 socket layer. Every socket it opens is non-blocking and close-on-exec; stream sends never
// raise SIGPIPE (MSG_NOSIGNAL); datagrams are read with MSG_TRUNC so that the caller sees the full
// length of an over-long datagram and can drop it rather than take a cut one.
//
// Errors are values: operations return 0 or an errno value (compare with the names of
// platform/ErrorCodes.h). Nothing here logs or throws. All functions are thread-safe in the sense of
// the underlying system calls; a socket's owner serialises what it does with one socket.

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// INADDR_ANY and INADDR_NONE in network byte order (both are byte-order independent).
constexpr uint32_t kIpv4Any = 0x00000000u;
constexpr uint32_t kIpv4None = 0xFFFFFFFFu;

// An IPv4 endpoint: the address in network byte order (as stored in sockaddr_in) and the port in
// host byte order.
struct Ipv4Endpoint {
    uint32_t address = kIpv4Any;
    uint16_t port = 0;
};

// The loopback address 127.0.0.1 in network byte order.
uint32_t Ipv4LoopbackAddress();

// Parses an address the way inet_addr does (dotted quad, also the short and hexadecimal/octal forms
// "127.1", "0x7f.1"). Returns the address in network byte order, or kIpv4None for text that is not
// an address (note that "255.255.255.255" also gives kIpv4None). Null gives kIpv4None.
uint32_t ParseIpv4Address(const char* text);

// Parses a strict dotted quad ("a.b.c.d", each part 0-255 in decimal). False for anything else.
bool ParseDottedQuad(const char* text, uint32_t* addressOut);

// Formats an address (network byte order) as a dotted quad, as inet_ntoa does.
std::string FormatIpv4Address(uint32_t address);

enum class SocketKind { kStream, kDatagram };

// Opens an IPv4 TCP (kStream) or UDP (kDatagram) socket, non-blocking and close-on-exec. Returns the
// handle, or kInvalidSocket with the errno in `*error` (when not null).
SocketHandle OpenSocket(SocketKind kind, int* error = nullptr);

// Closes the handle. Returns 0 or the errno. Closing kInvalidSocket does nothing and returns 0.
int CloseSocket(SocketHandle socket);

// Switches blocking mode (sockets start non-blocking). Returns 0 or the errno.
int SetNonBlocking(SocketHandle socket, bool nonBlocking);

int Bind(SocketHandle socket, const Ipv4Endpoint& local);
int Listen(SocketHandle socket, int backlog);
// The largest backlog the system takes (SOMAXCONN); the kernel lowers it further to net.core.somaxconn.
extern const int kMaxListenBacklog;

// Accepts one pending connection; the new socket is non-blocking and close-on-exec. Returns it, or
// kInvalidSocket with the errno in `*error` (kErrorWouldBlock when none is pending). `peer` may be null.
SocketHandle Accept(SocketHandle listener, Ipv4Endpoint* peer, int* error);
// Whether an Accept error means the process or the system ran out of descriptors or buffers (the
// pending connection stays queued, and the listener stays readable until some are given back).
bool IsAcceptResourceShortage(int error);

// Starts a connection. Returns 0 when it completed at once, kErrorIoPending (EINPROGRESS) when it is
// under way (the socket becomes writable when it ends; read the outcome with GetPendingError), or
// another errno when it failed.
int Connect(SocketHandle socket, const Ipv4Endpoint& remote);

int GetLocalEndpoint(SocketHandle socket, Ipv4Endpoint* local);
int GetPeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer);

// Reads and clears the socket's pending error (SO_ERROR) into `*pendingError`. Returns 0 or the errno
// of the query itself.
int GetPendingError(SocketHandle socket, int* pendingError);

// Socket options. Each returns 0 or the errno.
int SetReuseAddress(SocketHandle socket, bool enable);
int SetBroadcast(SocketHandle socket, bool enable);
int SetNoDelay(SocketHandle socket, bool enable);
int SetKeepAlive(SocketHandle socket, bool enable);
int SetReceiveBufferSize(SocketHandle socket, int bytes);
int SetSendBufferSize(SocketHandle socket, int bytes);
// TCP_QUICKACK off: the socket acknowledges received data the delayed way (every second full segment,
// or after the delayed-acknowledgement timeout) instead of after each read that empties it. The system
// takes this as a hint only and returns to immediate acknowledgements on its own (a delayed
// acknowledgement that timed out, say), so a caller that wants it kept repeats it now and then.
int SetDelayedAcknowledgement(SocketHandle socket);
// SO_LINGER. Enabled with 0 seconds, closing the socket resets the connection instead of ending it.
int SetLinger(SocketHandle socket, bool enable, int seconds);
// Joins the multicast `group` on the interface with address `interfaceAddress` (both network order;
// kIpv4Any lets the system choose).
int JoinMulticastGroup(SocketHandle socket, uint32_t group, uint32_t interfaceAddress);

enum class ShutdownHow { kReceive, kSend, kBoth };
int Shutdown(SocketHandle socket, ShutdownHow how);

// Bytes that can be read at once (FIONREAD): for a datagram socket, the size of the next datagram.
int GetAvailableBytes(SocketHandle socket, int* bytes);

// The outcome of one send or receive: `bytes` ≥ 0 on success (0 from Receive means the peer closed),
// -1 on failure with `error` set (kErrorWouldBlock when the operation would have to wait).
struct IoResult {
    int64_t bytes = -1;
    int error = 0;
};

// Sends on a connected socket without raising SIGPIPE. May send fewer bytes than asked.
IoResult Send(SocketHandle socket, const void* data, size_t length);
// One piece of a gathered send.
struct SendPart {
    const void* data = nullptr;
    size_t length = 0;
};
// Sends the pieces in order with one system call (sendmsg, no SIGPIPE); at most 64 pieces are
// looked at. May send fewer bytes than asked.
IoResult SendGathered(SocketHandle socket, const SendPart* parts, size_t count);
// Sends up to `length` bytes of the open file `fileDescriptor` from `offset` (sendfile: the file's
// own position does not move). May send fewer bytes than asked; 0 bytes for a `length` above 0 means
// the file ends at `offset`. The system call has no flag against SIGPIPE, so the first call makes the
// process ignore SIGPIPE when it still has the default action (a peer gone is the EPIPE error).
IoResult SendFile(SocketHandle socket, int fileDescriptor, int64_t offset, size_t length);
// Reads at most `size` bytes.
IoResult Receive(SocketHandle socket, void* buffer, size_t size);
// Sends one datagram to `remote`.
IoResult SendTo(SocketHandle socket, const void* data, size_t length, const Ipv4Endpoint& remote);

// One datagram read: `bytes` is the datagram's full length even when it did not fit (MSG_TRUNC);
// `truncated` tells that the buffer holds only its first `size` bytes and the datagram should be
// dropped. `from` is the sender (port and address 0 when the sender is not IPv4).
struct DatagramResult {
    int64_t bytes = -1;
    int error = 0;
    bool truncated = false;
    Ipv4Endpoint from;
};
DatagramResult ReceiveFrom(SocketHandle socket, void* buffer, size_t size);
// As ReceiveFrom, but never waits: when no datagram is queued, `bytes` is -1 with `error` EAGAIN (or
// EWOULDBLOCK), whether the socket blocks or not.
DatagramResult ReceiveFromNow(SocketHandle socket, void* buffer, size_t size);

// Owns one socket and closes it on destruction. Move-only; not thread-safe.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle socket) : m_socket(socket) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : m_socket(other.Release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    SocketHandle Get() const { return m_socket; }
    bool IsValid() const { return m_socket != kInvalidSocket; }
    // Gives up ownership without closing.
    SocketHandle Release() {
        const SocketHandle socket = m_socket;
        m_socket = kInvalidSocket;
        return socket;
    }
    // Closes what it holds and takes `socket`.
    void Reset(SocketHandle socket = kInvalidSocket) {
        if (m_socket != kInvalidSocket) CloseSocket(m_socket);
        m_socket = socket;
    }

private:
    SocketHandle m_socket = kInvalidSocket;
};

// Raises the soft limit of open descriptors of the process to at least `count`, as far as the hard
// limit allows. Returns the soft limit in force afterwards, or -1 when it cannot be read.
int64_t RaiseOpenDescriptorLimit(int64_t count);

// What a stream socket holds now, told by one peek of one byte that consumes nothing and never waits.
enum class StreamPeek {
    kData,     // bytes wait to be read
    kNothing,  // nothing yet (a read would block)
    kEnd,      // the peer closed and everything it sent was read (end of stream)
    kFailed,   // the socket failed: the errno is in `*error`
};
StreamPeek PeekStream(SocketHandle socket, int* error);
// How many PeekStream calls the calling thread made (each is one system call).
uint64_t StreamPeekCount();

}  // namespace platform
