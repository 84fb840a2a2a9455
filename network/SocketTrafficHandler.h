#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "platform/Socket.h"

// The owner of a socket that the polling thread serves. The socket handlers manager asks it what it
// wants when it is registered, after each time it is served, after UpdateHandler, and, while it wants
// nothing, at least every 100 ms besides (see CSocketHandlersManager), and calls it when its socket is
// ready. A handler whose wishes change at another time calls UpdateHandler so that they count at once
// (an idle polling loop may otherwise ask it only a second later). All calls but
// GetSocket and GetWantedEvents come without the manager's lock held, so a handler may register and
// remove handlers (its own included) from inside them.
class ISocketTrafficHandler : public virtual ISticky {
public:
    // Bits of GetWantedEvents.
    static constexpr uint32_t kWantInput = 1;   // readable
    static constexpr uint32_t kWantOutput = 2;  // writable
    // With kWantInput: serve the input at the next wait even when the socket is not readable (the
    // handler holds input of its own that it stopped handling to let the other sockets have a turn).
    // That wait does not block; the handler takes its place among the ready sockets (served longest
    // ago first).
    static constexpr uint32_t kInputPending = 4;

    // What to wait for now: kWantInput | kWantOutput (kInputPending besides), or 0 not to be waited
    // on. Called with the manager's lock held: it must not block or call into the manager.
    virtual uint32_t GetWantedEvents() = 0;
    // The socket; it must not change while the handler is registered.
    virtual platform::SocketHandle GetSocket() = 0;
    // Called right before HandleInput, from the thread that then calls it, with the poll bits of the
    // readiness report that made the input ready (kPollReadHangUp among them when the peer shut its
    // sending side), or 0 when the input is served without a report (kInputPending). Lets a handler
    // know that bytes waited when the report was taken (still there unless the handler read them since)
    // without asking the socket. The default ignores it.
    virtual void NoteInputReport(short events) { (void)events; }
    // The socket is readable (or it ended: the read will tell). Returns work to hand to ProcessInput,
    // or null.
    virtual void* HandleInput() = 0;
    // Called right after HandleInput with its result, once the socket is free to be waited on again.
    virtual void ProcessInput(void* pWork) = 0;
    // The socket is writable.
    virtual void HandleOutput() = 0;
    // The socket reported an error or a hang-up without being readable.
    virtual void HandleError() = 0;
};

// The readiness loop as the rest of the system holds it.
class ISocketTrafficListener {
public:
    // Result codes of Wait.
    static constexpr int32_t kWaitHandled = 1;        // ready sockets were handled
    static constexpr int32_t kWaitTimedOut = 2;       // the lock was busy for the timeout, or nothing became ready
    static constexpr int32_t kWaitNothingToWait = 4;  // no registered socket, or none wants an event
    static constexpr int32_t kWaitFailed = 5;         // the system wait failed (see the last socket error)

    // Waits at most `timeoutMs` milliseconds (INFINITE: no limit) for the registered sockets and
    // serves the ready ones. Returns one of the codes above. Any number of threads may wait at once.
    virtual int32_t Wait(uint32_t timeoutMs) = 0;
    // Clock ticks spent blocked in the system wait since the last call; resets the count. Any thread.
    virtual int64_t GetAndResetIdleTime() = 0;
    // Registers `pHandler` (counted) for its socket. A socket already registered keeps its first
    // handler. Any thread.
    virtual void AddHandler(ISocketTrafficHandler* pHandler) = 0;
    // Unregisters the handler of `pHandler`'s socket; a running wait that holds it still calls it in
    // its current cycle. Null does nothing. Any thread.
    virtual void RemoveHandler(ISocketTrafficHandler* pHandler) = 0;
    // RemoveHandler for a socket its owner closes right after this returns (before it lets go of the
    // descriptor number): the close takes the socket out of every readiness poller by itself, so it
    // is not taken out first. (A socket another descriptor still refers to, in a child process between
    // its start and its exec, stays in the poller until that one closes too.) A report that still
    // comes for it is not served, as after RemoveHandler. The default is RemoveHandler.
    virtual void RemoveHandlerBeforeClose(ISocketTrafficHandler* pHandler) { RemoveHandler(pHandler); }
    // The events `pHandler` wants have changed while a thread may be waiting on its socket (a send
    // that must wait for room, input of its own to serve): re-arms the socket for them at once, or
    // wakes a waiting thread to ask it, instead of leaving it to the next wait's time-out.
    // Registered handlers only; others, and null, are ignored. Any thread; the default does nothing.
    virtual void UpdateHandler(ISocketTrafficHandler* pHandler) { (void)pHandler; }
    // Ends every wait running now: each returns at once, after serving what was ready then (timed out
    // when nothing was). A thread about to wait may instead find its next wait ending at once. Any
    // thread, also while holding other locks; the default does nothing.
    virtual void WakeWaiters() {}

protected:
    virtual ~ISocketTrafficListener() = default;
};
