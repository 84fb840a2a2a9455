#pragma once
#include <cstdint>

// Told when one send completes. Transports call it with the data pointer that was given to their send
// operation (it identifies the sender's own buffer; the transport never touches it afterwards), the
// number of bytes sent and a result code (0 sent; a system error code; or one of the system's own
// negative codes). Returns true when the handler is done with the data (the meaning of false is the
// implementer's: a packet returns false while other sends of it are still pending).
// Called from the transport's thread; implementations say what they need of thread-safety.
class IDataTransportHandler {
public:
    virtual bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) = 0;

protected:
    virtual ~IDataTransportHandler() = default;
};
