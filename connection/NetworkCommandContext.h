#pragma once
#include <cstdint>

// The command context of a conversation: what a local capture device is handed, with every command
// that came through a conversation, to answer through that conversation's side of the network. A
// command of the relay server itself comes with none (null).
//
// Not counted: the pointer is valid for the duration of the call that hands it over; a device that
// needs the conversation's identity later keeps the id, never the pointer.
class INetworkCommandContext {
  public:
    // The command context id: the connections provider through which the conversation's connection
    // was made, as an opaque value (0 when the conversation has none). Datagrams and conversations of
    // the same provider share the id; the relay server maps it back to a provider it knows before it
    // uses one (a client stream a command starts leaves through it). Any thread.
    virtual uintptr_t GetCommandContextID() = 0;

  protected:
    ~INetworkCommandContext() = default;
};
