#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// Where an external messaging conversation (connection format 13) hands what it sends: compressed
// message bodies and binary packet bodies, each as one message of the outside channel that carries
// the conversation. Counted; the conversation holds a reference while it may send.
class IExternalMessagingInterface : public virtual ISticky {
  public:
    // Sends `iLength` bytes as one message. True when the channel took them. Any thread; the bytes
    // are the caller's again when the call returns.
    virtual bool SendExternalMessage(const void* pData, int32_t iLength) = 0;
};
