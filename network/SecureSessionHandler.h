#pragma once
#include <cstdint>

#include "foundation/DataTransportHandler.h"

// What the older secure packet session needs of its owner (the secure connection wrapper): a carrier
// for encoded packets, a sink for decoded bytes, and two status channels. The session calls these while
// its owner serialises it (see ISecureSession); none of them may call back into the session except
// through the transport handler given to SendEncrypted.
class ISecureSessionHandler {
  public:
    // Hands one encoded packet (`dwLength` bytes at `pData`, valid during the call only) to the carrier.
    // `iFlag` is 1 for handshake packets and packets flushed after the handshake, 0 for data sent at
    // once. Returns the bytes the carrier took: `dwLength` when it accepted the packet, and then it calls
    // `pTransportHandler->HandleTransportData` exactly once when the packet has been sent or dropped;
    // any other value when it refused the packet, and then it never calls the transport handler.
    virtual int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength,
                                  IDataTransportHandler* pTransportHandler, int32_t iFlag) = 0;
    // Decoded application bytes of one data packet (`dwLength` may be 0 for a dropped packet). The bytes
    // stay valid until the next call into the session.
    virtual void DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) = 0;
    // A progress or drop notice ("Secure session connection confirmed", "Checksum failed - droping packet").
    virtual void OnSessionInfo(const char16_t* wszText) = 0;
    // A failure of the session or of the peer's packets; the owner treats the session as failed.
    virtual void OnSessionError(const char16_t* wszText) = 0;

  protected:
    virtual ~ISecureSessionHandler() = default;
};
