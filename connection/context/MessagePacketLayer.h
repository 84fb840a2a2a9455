#pragma once
#include <cstdint>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"

struct SBinaryPacketFields;

// What the message-packet layer needs of its conversation: a way to put one built packet on the
// datagram path (the bytes are copied), and the receiver of every whole message that arrived.
class IMessagePacketSink {
  public:
    // Sends the wire form of a built packet. False when it was not taken.
    virtual bool SendMessagePacket(const SBinaryPacketFields& packet) = 0;
    // A whole message text arrived (inflated); valid during the call only.
    virtual void DeliverMessage(const uint8_t* pText, uint32_t dwLength) = 0;

  protected:
    virtual ~IMessagePacketSink() = default;
};

// The message-packet layer of a datagram conversation: XML message texts travel deflated, cut into
// fragments, each fragment in a type-18 context packet with a packet number and an acknowledgement
// number. One message is in flight at a time, one fragment of it at a time; a fragment is sent again
// on the fifth resend tick without its acknowledgement (the conversation ticks once per round-trip
// time). Received fragments are acknowledged, a repeated serial is acknowledged but not processed
// twice, and fragments are collected until the last one, then inflated and delivered. Serial numbers
// of one peer only grow (one message is in flight at a time): a serial that is not newer than the
// last one received is a late duplicate, acknowledged but never processed again (logged at the detail
// level: an acknowledgement riding on a fragment in flight sends that fragment again, so copies are
// part of every busy conversation). The same layer
// checks the conversation's ping and pong tokens.
//
// Flags of a context packet: 0x4 serial (numbered fragment, to acknowledge), 0x8 ack (the
// acknowledge number is valid), 0x20 more fragments follow.
//
// Every length and number of a received packet is untrusted: a collection never grows past
// kMaxMessageBytes and inflation stops at the same cap.
//
// Thread-safety: every operation takes the layer's lock; the sink is called with it held (the sink
// must only queue output and must not call back into the layer).
class CMessagePacketLayer {
  public:
    static constexpr int32_t kQueueEntries = 20;  // messages queued at once
    static constexpr int32_t kResendTicks = 5;    // ticks without acknowledgement before a resend
    static constexpr int32_t kDefaultFragmentSize = 1000;
    static constexpr uint32_t kMaxMessageBytes = 0x100000;  // a collected or inflated message
    static constexpr uint32_t kFlagSerial = 0x4;
    static constexpr uint32_t kFlagAck = 0x8;
    static constexpr uint32_t kFlagMore = 0x20;
    static constexpr uint32_t kPingWrapDistance = 0x70000001;

    CMessagePacketLayer(IMessagePacketSink* pSink, IXMLLogger* pLogger);
    ~CMessagePacketLayer();
    CMessagePacketLayer(const CMessagePacketLayer&) = delete;
    CMessagePacketLayer& operator=(const CMessagePacketLayer&) = delete;

    // Fragmenting on: fragments of at most the maximum fragment size; off: a whole message per packet.
    void SetFragmenting(bool bOn);
    void SetMaxFragmentSize(int32_t iBytes);

    // Deflates `pText` and queues it; when nothing is in flight its first fragment goes out now.
    // False ("Message Queue Full" when 20 are queued; "Packet compression failure") when not queued.
    bool QueueMessage(const void* pText, int32_t iLength, uint32_t dwFlags);
    // A received type-18 packet. False only when a fragment collection would pass the cap.
    bool HandleContextPacket(const SBinaryPacketFields& packet);
    // One resend tick (the conversation calls it once per round-trip time while a message is in
    // flight): the fifth tick without an acknowledgement sends the fragment in flight again.
    void Tick();
    // Sends a pure acknowledgement when one is owed (after a received fragment when no message of
    // ours can carry it). False when none is owed or it could not be sent.
    bool SendAckIfOwed();

    // Ping tokens: the next token to send, and the checks of a received ping and pong.
    uint32_t NextPingToken();
    bool HandlePing(uint32_t dwToken);
    bool HandlePong(uint32_t dwToken);

    int32_t GetQueuedMessages();
    // The compressed bytes of the queued messages (each counted whole until its last fragment is
    // acknowledged): the write queue of a conversation without a connection.
    int32_t GetQueuedBytes();
    uint32_t GetLastPacketNumber();
    uint32_t GetLastSerialReceived();
    bool IsAckOwed();
    int32_t GetTransmissions();
    // Whether a fragment is out and not acknowledged yet (the resend ticks matter only then).
    bool HasFragmentInFlight();
    // The last round-trip time in microseconds, measured from fragments acknowledged after exactly
    // one transmission; kDefaultRoundTripUs until the first such acknowledgement.
    int64_t GetRoundTripTime();
    // A new session with the same peer: the queue, the collection, the numbers and the tokens start
    // again; with `bKeepOwnNumbers` this side's packet numbers go on from the last one.
    void Reset(bool bKeepOwnNumbers = false);

    static constexpr int64_t kDefaultRoundTripUs = 1'000'000;

  private:
    struct SEntry {
        std::vector<uint8_t> compressed;
        uint32_t dwFlags = 0;
        uint32_t dwPosition = 0;      // first byte not acknowledged
        uint32_t dwFragment = 0;      // bytes in flight; 0 when the next fragment is not cut yet
        uint32_t dwPacketNumber = 0;  // number of the fragment in flight
    };

    // Lock held: builds and sends the head entry's current fragment.
    bool SendCurrentLocked();
    void LogLevel(int32_t iLevel, const char16_t* wszText, const char16_t* wszName, int64_t value);

    IMessagePacketSink* m_pSink;
    IXMLLogger* m_pLogger;
    CMutualExclusion m_lock;
    std::vector<SEntry> m_queue;  // head first
    std::vector<uint8_t> m_collected;
    uint32_t m_dwLastPacketNumber = 0;
    uint32_t m_dwLastSerialReceived = 0;
    bool m_bSerialSeen = false;
    bool m_bAckOwed = false;
    bool m_bFragmenting = true;
    int32_t m_iMaxFragment = kDefaultFragmentSize;
    int32_t m_iTransmissions = 0;
    int32_t m_iTicks = 0;
    uint32_t m_dwLastPingSent = 0;
    uint32_t m_dwLastPingReceived = 0;
    bool m_bPingReceived = false;
    CStopwatch m_swRoundTrip;  // started when a fragment goes out for the first time
    int64_t m_llRoundTripUs = kDefaultRoundTripUs;
};
