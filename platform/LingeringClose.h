#pragma once
#include <cstddef>

#include "platform/Socket.h"

// The close of a TCP connection that this side ends while the peer may still send.
//
// A socket closed while input is unread (or closed before input that is on its way arrives) makes the
// kernel reset the connection, and the reset throws away what this side wrote and the peer has not
// received yet: a player that acknowledges what it reads loses the end of the stream it was sent, and
// reads "connection reset" instead of the end. So the sending side is shut instead (the peer reads
// everything written, then the end), and the socket stays open, its input read and dropped, until the
// peer closes too, an error or hang-up, or kLingerMs have passed; then it is closed.
//
// Thread-safe. One background thread, made at the first use, holds the lingering sockets; at most
// kMaxLingering at once: past that (or while EndLingering runs), a socket's unread input is read and it
// is closed at once.

namespace platform {

constexpr int kLingerMs = 10'000;
constexpr size_t kMaxLingering = 512;

// Takes `socket` over and closes it as above. A socket set to reset on close (SO_LINGER with 0
// seconds), one whose sending side cannot be shut (not connected, or broken) and kInvalidSocket are
// closed at once (kInvalidSocket: nothing).
void CloseLingering(SocketHandle socket);

// The sockets lingering now (for tests and status).
size_t LingeringCount();

// Closes every lingering socket now (its unread input read first) and ends the background thread,
// waiting for it; a later CloseLingering starts it again. For a process about to fork whose child must
// start with no other thread running (ThreadSanitizer refuses new threads in such a child).
void EndLingering();

}  // namespace platform
