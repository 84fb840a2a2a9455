#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// Output held back while a polling thread dispatches one socket's input, so that the messages the
// dispatch produces for one connection leave in one gathered write at its end instead of one system
// call each.
//
// A connection that holds a send back registers itself with Hold; when the outermost scope on the
// thread ends, every registered connection's WriteHeldOutput is called, in the order they were held.
// Sends made while that runs (from completion handlers or events) are not held back. The held output
// never outlives the scope, so it never waits past the end of the dispatch.
class IHeldOutput : public virtual ISticky {
public:
    // Writes what was held back for the batch now ending. Called on the batch's thread, with no lock of
    // the gathering held; the connection may deliver its events from here.
    virtual void WriteHeldOutput() = 0;
};

// Output a sender keeps back during the batch to send it in fewer, larger pieces (a device's statuses
// to its monitors, once per batch). It runs before the held output is written, while the batch is still
// open, so what it sends is held and gathered like the rest; or earlier, through SendDeferred, when
// something that must not overtake it is about to be handled or sent.
class IDeferredOutput : public virtual ISticky {
public:
    // Sends what was kept back; the output is no longer registered when this is called. Called on the
    // batch's thread, with no lock of the gathering held.
    virtual void SendDeferredOutput() = 0;
};

// Opens the calling thread's batch for its lifetime unless one is open already (then it does
// nothing). Not copyable; one thread only.
class COutputGatheringScope {
public:
    COutputGatheringScope();
    // Closes the batch this scope opened and writes the held output.
    ~COutputGatheringScope();
    COutputGatheringScope(const COutputGatheringScope&) = delete;
    COutputGatheringScope& operator=(const COutputGatheringScope&) = delete;

    // The batch open on the calling thread, unique among every batch of the process; 0 when none.
    static uint64_t CurrentBatch();
    // Registers `pOutput` (counted until it has written) with the calling thread's open batch. False,
    // with nothing registered, when no batch is open.
    static bool Hold(IHeldOutput* pOutput);
    // Registers `pOutput` (counted until it has sent) to send at the end of the calling thread's open
    // batch, before the held output is written. False, with nothing registered, when no batch is open.
    static bool Defer(IDeferredOutput* pOutput);
    // Sends every deferred output of the calling thread's batch now, in the order they were deferred
    // (outputs deferred meanwhile too); nothing without a batch. For a dispatch about to handle input
    // whose output must not overtake what was deferred.
    static void SendDeferred();

private:
    bool m_bOpened = false;
};
