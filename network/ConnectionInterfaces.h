#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/Sticky.h"

// The connection interface chain. Every byte stream of the system (TCP connections, the packet
// stream over datagrams, secure wrappers, the USB wire, file connections) is reached through these
// interfaces; protocol code never sees a socket. Each interface extends the one before it:
// IDisconnectable ⊂ ILink ⊂ IConnection ⊂ IInternetConnection. `ISticky` is a virtual base, so an
// object that implements several of them (and ISocketTrafficHandler) has one reference count.

class INetworkConnectionsProvider;
class IConnectionProtocolManagement;

// Connection state (GetConnectionState).
enum EConnectionState : int32_t {
    csDisconnected = 1,  // also the state after construction
    csConnecting = 2,    // name lookup or TCP connect under way
    csConnected = 3,
};

// Read-queue state (GetReadQueueState).
enum EReadQueueState : int32_t {
    rqsNotOpen = 0,      // not open yet
    rqsClosed = 2,       // no more data will come
    rqsEmpty = 3,        // open, nothing to read
    rqsDataWaiting = 4,  // Receive returns data now
};

// Result of Reconnect.
enum EReconnectResult : int32_t {
    rrStarted = 0,      // a new connection attempt was started
    rrFailed = 1,       // the attempt failed at once
    rrNotPossible = 2,  // accepted connection, or no remote host or port: it cannot be re-established
};

// Connection events delivered to ManageConnectionProtocol.
enum EConnectionEvent : int32_t {
    ceConnected = 1,      // once per attempt, before any 2 or 3
    ceDataToRead = 2,     // Receive returns data now
    ceOutputDrained = 3,  // all queued output was handed over; the manager may Send more from here
    ceDisconnected = 4,   // at most once per attempt; nothing follows until the next Connect
};

// Result codes that connections hand to IDataTransportHandler::HandleTransportData (with the data
// pointer given to Send and the bytes sent), besides the system error codes (kErrorIoPending when the
// system completed the send later, or another socket error). Connections call it without their lock
// held, so the handler may call back into the connection; they ignore its result.
constexpr int32_t kTransportSent = 0;
constexpr int32_t kTransportDroppedOnClose = -787;  // the connection closed before the data went out
constexpr int32_t kTransportFileShrank = -788;      // a file range met the file's end before its length

// An open file whose ranges a connection may send straight from the file (SendFileRange). Counted:
// every queued range holds a reference, so the descriptor stays open until the last range is done
// even when its owner closed the file meanwhile. The descriptor never changes while the object lives.
class ISharedFile : public virtual ISticky {
public:
    // The open descriptor (readable, positioned reads only: the connection never moves its position).
    virtual int GetFileDescriptor() const = 0;
};

// Bytes that several connections send as they are (one message text for many peers, SendShared).
// Counted: every queued entry holds a reference, so the bytes stay until the last connection wrote
// them. The bytes and their length never change while the object lives. Giving back a reference
// (the last one too) calls nothing else: connections do it with their lock held. Any thread.
class ISharedBytes : public virtual ISticky {
  public:
    virtual const uint8_t* GetBytes() const = 0;
    virtual int32_t GetLength() const = 0;
};

// Anything that can be shut down: connections, listeners, datagram receivers and senders.
class IDisconnectable : public virtual ISticky {
public:
    // Shuts the object down. Calling it again, or on an object never connected, does nothing.
    virtual void Disconnect() = 0;
};

// A conversation that can be asked how much output it holds.
class ILink : public IDisconnectable {
public:
    // Bytes waiting in the output queue (an implementation may count its per-block overhead).
    virtual int32_t GetCurrentWriteQueueLength() = 0;
};

// A byte stream.
class IConnection : public ILink {
public:
    // Copies `iLength` bytes into the output queue. Returns `iLength` when accepted, 0 when refused
    // (not connected, or no room). When accepted and `pHandler` is not null, the handler is told
    // exactly once, when the data has been handed to the network or dropped (with `pData` as given
    // here; the connection never touches the caller's buffer after Send returns). Any thread.
    virtual int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) = 0;
    // The pieces `ppData`/`piLength` (`iCount` of them, at most 16) as one send, without a handler,
    // only when nothing is queued before them: returns their total when they were sent or queued
    // whole, 0 when refused (output queued, not connected, no room). A connection on a socket writes
    // them with one gathered system call and queues only what the socket did not take; this default
    // joins them and calls Send when the output is empty.
    virtual int32_t SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    // Reads at most `iLength` bytes that are available now. Returns the bytes read, 0 when none.
    virtual int32_t Receive(void* pBuffer, int32_t iLength) = 0;
    // Reads what is available now into `iRoom` bytes of `pBuffer`: the reads of a buffered reader.
    // Returns the bytes read, 0 when none. Unlike Receive, it never acts on the end of the stream
    // itself (the owner learns it from its own readiness report), so a reader may call it from inside
    // the connection's data event. This default asks GetAvailableReadQueueLength first and receives at
    // most that; a connection that can learn what is there from the receive itself overrides it.
    virtual int32_t ReceiveAvailable(void* pBuffer, int32_t iRoom);
    // An EConnectionState value.
    virtual int32_t GetConnectionState() = 0;
    // Closes and, for an outgoing connection, connects again to the same peer (EReconnectResult).
    virtual int32_t Reconnect() = 0;
    // An EReadQueueState value.
    virtual int32_t GetReadQueueState() = 0;
    // Bytes that Receive can return at once; 0 when none or not connected.
    virtual int32_t GetAvailableReadQueueLength() = 0;
    // The largest Send length that would be accepted now.
    virtual int32_t GetAvailableWriteQueueLength() = 0;
    // The largest Send length that can ever be accepted.
    virtual int32_t GetMaximalWriteQueueLength() = 0;
    // How long the data now being sent has waited since it was queued, 0 when nothing is in flight.
    // The unit is the implementation's own; compare values of one connection only.
    virtual int64_t GetOutputQueueDelayTime() = 0;
};

inline int32_t IConnection::SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength,
                                                 int32_t iCount) {
    if (iCount < 1 || iCount > 16 || GetCurrentWriteQueueLength() > 0) return 0;
    thread_local std::vector<uint8_t> joined;
    joined.clear();
    for (int32_t i = 0; i < iCount; ++i) {
        if (piLength[i] < 0 || (piLength[i] > 0 && ppData[i] == nullptr)) return 0;
        const auto* p = static_cast<const uint8_t*>(ppData[i]);
        joined.insert(joined.end(), p, p + piLength[i]);
    }
    const int32_t iTotal = static_cast<int32_t>(joined.size());
    if (iTotal < 1 || iTotal > GetAvailableWriteQueueLength()) return 0;
    return Send(joined.data(), iTotal, nullptr) == iTotal ? iTotal : 0;
}

inline int32_t IConnection::ReceiveAvailable(void* pBuffer, int32_t iRoom) {
    if (iRoom < 1 || pBuffer == nullptr) return 0;
    const int32_t iAvailable = GetAvailableReadQueueLength();
    if (iAvailable < 1) return 0;
    return Receive(pBuffer, iAvailable < iRoom ? iAvailable : iRoom);
}

// A network byte stream with addresses and an outgoing connect.
class IInternetConnection : public IConnection {
public:
    // The local IPv4 address in dotted form. Valid until the connection changes it; copy at once.
    virtual const char* GetLocalAddress() = 0;
    virtual uint32_t GetLocalPort() = 0;
    // The local address to bind to before connecting; null stores an empty text.
    virtual void SetLocalAddress(const char* szAddress) = 0;
    // The local interface whose name lookups are to be used; null stores an empty text.
    virtual void SetLocalInterfaceName(const char16_t* wszName) = 0;
    // Starts an outgoing connection to `szHost` (a dotted address, or a name when `bAllowNameLookup`).
    // `pManager` receives the connection's events. False when it failed at once.
    virtual bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                         IConnectionProtocolManagement* pManager) = 0;
    // True when the connection's activity stopwatch has run strictly longer than `llMicroseconds`
    // (a value ≤ 0 counts as elapsed).
    virtual bool HasElapsed(int64_t llMicroseconds) = 0;
    // Asks for one more data event (2) at the polling thread's next turn, whether or not new bytes
    // arrive: the reader stopped with input it has not handled yet (its share of one turn was used up),
    // which may lie where socket readiness cannot see it (its buffer, a secure layer). The other ready
    // connections are served before that event. True when the event will come; false (the default)
    // when the connection cannot promise it, and the caller must go on with what it holds now.
    // The thread that handles the connection's events.
    virtual bool RequestInputTurn() { return false; }
    // Asks a TCP connection to acknowledge what it receives the delayed way (every second full segment)
    // rather than once per read, for a conversation that receives a steady stream: when it sends
    // nothing back to carry them, each read would otherwise cost a segment of its own. The
    // system keeps this for a while only; the caller repeats it while the stream lasts. Nothing (the
    // default) for every other kind of connection. Any thread.
    virtual void DelayAcknowledgements() {}
    // Whether SendFileRange can take ranges now: only a connection that writes the file's bytes
    // unchanged on a plain socket can. False (the default) for every layer that changes the bytes
    // (TLS and the like): their owners read the file and Send the bytes.
    virtual bool AcceptsFileRanges() { return false; }
    // Queues `iLength` bytes of `pFile` from `llOffset` as one entry of the output, in order with
    // the blocks sent before and after it; the connection holds a reference to the file until the
    // entry is done. The entry counts in GetCurrentWriteQueueLength with its whole length until it is
    // done, and is refused (0) while that length would exceed what the queue holds at most (unless
    // nothing is queued). When accepted and `pHandler` is not null, the handler is told exactly once,
    // with `pFile` as the data pointer, the bytes that went and 0, a system error,
    // kTransportFileShrank (the file ended before the range: the connection then closes as after a
    // failed send) or kTransportDroppedOnClose. Returns `iLength` when queued, 0 when refused for now
    // (not connected, no room), kFileRangesRefused when the connection never takes ranges (the
    // default). Any thread.
    static constexpr int32_t kFileRangesRefused = -1;
    virtual int32_t SendFileRange(ISharedFile* /*pFile*/, int64_t /*llOffset*/, int32_t /*iLength*/,
                                  IDataTransportHandler* /*pHandler*/) {
        return kFileRangesRefused;
    }
    // Queues the bytes of `pBytes` as one entry of the output, in order with the blocks sent before and
    // after it, without copying them: the connection holds a reference to `pBytes` until the entry is
    // done. The entry counts in GetCurrentWriteQueueLength as a block of the same bytes does, and is
    // refused (0) when a copy of them would be (no room, not connected). When accepted and `pHandler`
    // is not null, the handler is told exactly once, with `pBytes` as the data pointer, as for a block.
    // Returns the length when queued, 0 when refused for now, kSharedBytesRefused when the connection
    // never takes shared bytes (the default: every layer that changes the bytes; its owner Sends a
    // copy). Any thread.
    static constexpr int32_t kSharedBytesRefused = -1;
    virtual int32_t SendShared(ISharedBytes* /*pBytes*/, IDataTransportHandler* /*pHandler*/) {
        return kSharedBytesRefused;
    }
};

// Receives the events of network connections (relay core, port-forwarding agent, push client, UART
// bridge). Events come on the socket polling thread, except event 1 of a connect that completes at
// once, which comes on the thread that called Connect. No lock of the connection is held during an
// event, so the manager may Send, Receive or Disconnect from inside it. The texts are valid only
// during the call. A manager that keeps the connection takes its own reference.
class IConnectionProtocolManagement {
public:
    // `bAccepted`: accepted by a connections server. `szRemoteHost`: the name given to Connect, or the
    // peer's dotted address for an accepted connection. `iEvent`: an EConnectionEvent value.
    // `pProvider`: the connections provider that made the connection, or null. The result is not used.
    virtual int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                             uint32_t dwRemotePort, const char* szLocalAddress,
                                             uint32_t dwLocalPort, IInternetConnection* pConnection,
                                             int32_t iEvent, INetworkConnectionsProvider* pProvider) = 0;
    // A connections server stopped accepting for `iPauseMs` because the process ran out of
    // descriptors (`iSystemError`, the errno of the failed accept); told once when such a pause
    // begins after connections were accepted, not for every pause that follows. Polling thread.
    virtual void HandleAcceptPaused(int32_t /*iSystemError*/, int32_t /*iPauseMs*/) {}

protected:
    virtual ~IConnectionProtocolManagement() = default;
};
