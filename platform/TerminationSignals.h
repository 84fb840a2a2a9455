#pragma once
// Termination requests (SIGTERM, SIGINT, and SIGHUP when the terminal closes) delivered as readable
// data on a descriptor (signalfd), so the program's own loop notices them and shuts down in order; no
// work runs in a signal handler.

namespace platform {

// Owns the signal descriptor. One per process, made by the entry.
class TerminationSignals {
  public:
    TerminationSignals() = default;
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Blocks SIGTERM, SIGINT and SIGHUP for the calling thread, opens the descriptor that receives them,
    // and ignores SIGPIPE (a write to a closed pipe then fails with EPIPE instead of ending the process).
    // Call on the main thread before any other thread starts: threads inherit the blocked mask, so the
    // three signals reach only the descriptor. Returns false (with `*error` set to the errno) when the
    // descriptor cannot be opened; the mask is then restored.
    bool Open(int* error);

    // The descriptor to wait on for readability (poll, a GLib source); -1 before Open.
    int GetDescriptor() const { return m_fd; }

    // Takes one pending signal without waiting: its number, or 0 when none is pending (or not open).
    int TakePending();

    // Waits at most `timeoutMs` (-1: no limit) for a signal and takes it: its number, or 0 on time-out.
    int Wait(int timeoutMs);

    // Closes the descriptor and unblocks the three signals for the calling thread. Safe to call twice.
    void Close();

  private:
    int m_fd = -1;
};

}  // namespace platform
