#pragma once
#include <cstdint>
#include <string>

// Receives the answer to a file publication (the server's "File Published" reply to a "Publish File"
// request): the address under which the file can be fetched, or the server's error code. The
// requester's publishing map calls it under its lock: it must not call back into the map.
class IFilePublisherCB {
  public:
    virtual void OnSuccess(uint32_t dwCookie, const std::u16string& wstrAddress) = 0;
    virtual void OnFailure(uint32_t dwCookie, int32_t iError) = 0;

  protected:
    ~IFilePublisherCB() = default;
};
