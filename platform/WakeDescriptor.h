#pragma once
// A descriptor that one thread makes readable to wake another thread's poll (an eventfd).

namespace platform {

class WakeDescriptor {
  public:
    // Opens the descriptor; IsValid tells whether that worked.
    WakeDescriptor();
    ~WakeDescriptor();
    WakeDescriptor(const WakeDescriptor&) = delete;
    WakeDescriptor& operator=(const WakeDescriptor&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    // The descriptor to poll for readability.
    int GetDescriptor() const { return m_fd; }
    // Makes the descriptor readable. Any thread; never blocks.
    void Wake();
    // Makes it unreadable again (consumes every pending wake). Never blocks.
    void Drain();

  private:
    int m_fd = -1;
};

// Waits at most `timeoutMs` (-1: no limit) until one of the `count` descriptors is readable (or hung
// up). Returns the bit set of the readable ones (bit i for descriptor i; at most 32), 0 on time-out or
// interruption. A negative descriptor is skipped.
unsigned WaitReadable(const int* fds, int count, int timeoutMs);

}  // namespace platform
