#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/SecureSessionHandler.h"
#include "records/BinaryPacketInterfaces.h"

// Framing of the older secure packets, as far as a carrier needs it to cut a byte stream into whole
// packets: every packet starts with an 8-byte prefix whose bytes 3 to 6 hold the packet's total length,
// big-endian, header included.
//   0  magic 0xCE   1  magic 0xED   2  version   3  total length (4)   7 ...
constexpr uint32_t kSecurePacketPrefixSize = 8;       // bytes a carrier reads before it knows the length
constexpr uint32_t kSecurePacketLengthOffset = 3;     // offset of the 32-bit big-endian total length
constexpr uint32_t kSecurePacketHeaderSize = 16;      // bytes before the payload
constexpr uint32_t kSecurePacketOverhead = 17;        // header and the final byte: the shortest packet
constexpr uint32_t kSecurePacketBufferSize = 131072;  // the longest packet a session builds

// The older secure packet session as its carrier drives it. The session knows nothing of sockets: the
// carrier feeds it whole received packets and application data, and receives encoded packets,
// plaintext and status texts through the ISecureSessionHandler it sets.
//
// The session takes no lock of its own: its carrier serialises every call below. Only the reference
// count is shared with other threads (the carrier's transport completes packets from its own thread).
class ISecureSession : public virtual ISticky {
public:
    // The carrier's handler (not counted; null: nothing is sent or reported). Set after creation and
    // cleared before the carrier's last release.
    virtual void SetHandler(ISecureSessionHandler* pHandler) = 0;
    // An optional logger for chatter; not counted, cleared by the carrier before it lets go.
    virtual void SetLogger(IXMLLogger* pLogger) = 0;

    // Back to the initial state (positions, held data and the outstanding request cleared), so that the
    // next send starts a new key exchange.
    virtual void Reset() = 0;

    // Sends application data (`dwLength` bytes, then the buffers of `pProvider` when given). Once the
    // exchange is complete: one encoded packet through SendEncrypted. Before that the data is held and
    // the exchange is started, or its last packet sent again. More than kSecurePacketBufferSize − 17
    // bytes in all: "SendSecurePacket - buffer overflow" through OnSessionError, nothing sent.
    virtual void SendSecurePacket(const uint8_t* pData, uint32_t dwLength, ITrailingBuffersProvider* pProvider) = 0;

    // Handles one whole received packet of `dwLength` bytes (its total length, header included): key
    // packets are answered through SendEncrypted, data is decoded and handed to DeliverPlaintext,
    // anything invalid is reported.
    virtual void ReceiveSecurePacket(const uint8_t* pPacket, uint32_t dwLength) = 0;

    // True once the key exchange is complete and data is sent at once.
    virtual bool IsEstablished() const = 0;
    // True while this side's connection request has been sent and the exchange has not completed.
    virtual bool IsConnectionRequestOutstanding() const = 0;
    // True when the data held for after the exchange has reached its limit, so that holding one more
    // packet would drop the ones held before it.
    virtual bool IsPendingQueueFull() const = 0;
};
