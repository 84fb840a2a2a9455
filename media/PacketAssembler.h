#pragma once
#include <cstdint>

#include "foundation/MemBlock.h"
#include "foundation/Sticky.h"
#include "foundation/StreamInterfaces.h"
#include "records/BinaryPacketInfo.h"

// Receives each whole frame that a CPacketAssembler has joined, with the timestamp of the packet that
// completed it.
class IAssembledPacketSink : public virtual ISticky {
  public:
    // Takes one whole frame: `size` bytes at `data`, valid only during the call. Returns whether the
    // frame was taken; the assembler hands this result back to its caller.
    virtual bool HandleAssembledPacket(const uint8_t* data, uint32_t size, uint64_t timestamp) = 0;
    // Ends the sink: no frame follows.
    virtual void CloseSink() = 0;
};

// Frames at most this large are assembled by default; a frame that would grow beyond its assembler's
// limit is dropped. Media frames of the system are far smaller (a key frame of a 4K stream is a few
// MiB), and a peer must not be able to make one assembly take unbounded memory.
constexpr uint32_t kDefaultMaxAssembledFrameBytes = 16u * 1024 * 1024;

// Joins the fragments of one media frame, which arrive in consecutive media packets (flag 0x01 begins
// a frame, 0x02 ends it, packet sequence numbers count up by one), into one whole frame. A whole frame
// goes to the stream sink when one is set, else to the callback sink when one is set, else it is kept
// and read back with GetPacket.
//
// Every field of a fragment comes from the network: fragments out of sequence, continuations without a
// beginning and frames larger than the limit are dropped (Add returns false), never joined into a wrong
// frame. Not thread-safe: its owner (a media recorder, a media stream) calls it under its own lock.
class CPacketAssembler {
  public:
    // An empty assembler with no sinks. `maxFrameBytes` bounds the bytes one frame may collect.
    explicit CPacketAssembler(uint32_t maxFrameBytes = kDefaultMaxAssembledFrameBytes);
    // Releases the block and the sinks (without closing them; see CloseSinks).
    ~CPacketAssembler();
    CPacketAssembler(const CPacketAssembler&) = delete;
    CPacketAssembler& operator=(const CPacketAssembler&) = delete;

    // Sets the stream sink (a counted reference is kept; null removes it). Whole frames are written to
    // it with one Write call each.
    void SetStreamSink(IStreamWriter* sink);
    // Sets the callback sink (a counted reference is kept; null removes it). Used when no stream sink
    // is set.
    void SetCallbackSink(IAssembledPacketSink* sink);

    // Takes one fragment: its flags, sequence number, timestamp and payload (read during the call
    // only). True when the fragment was taken: kept for its frame, or it completed a frame that a sink
    // took or that is now held for GetPacket. False when it was dropped (a continuation that does not
    // follow the fragment taken last, one without a frame begun, a frame over the limit, memory
    // exhausted) or when a sink did not take the whole frame.
    bool Add(const SMediaPacketInfo& packet);

    // True while a whole frame is held (assembled without sinks and no new frame begun since); then
    // gives its bytes (owned by the assembler, valid until the next Add or CloseSinks) and length.
    // False otherwise, and the outputs are left as they were.
    bool GetPacket(const uint8_t** data, uint32_t* length) const;

    // Closes the sinks that are set (CloseWriter, CloseSink), keeps their references, and drops the
    // bytes assembled so far.
    void CloseSinks();

    // The bytes assembled so far (of the frame under way, or of the frame held).
    uint32_t GetAssembledLength() const { return m_dwLength; }

  private:
    // Appends `size` bytes to the assembly; false when the frame would pass the limit or the block
    // cannot grow (the assembly is then left unchanged).
    bool Append(const uint8_t* data, uint32_t size);
    // Hands the whole frame at `data` to the sink; returns the sink's verdict. Requires a sink.
    bool Deliver(const uint8_t* data, uint32_t size, uint64_t timestamp);
    bool HasSink() const { return m_pStreamSink || m_pCallbackSink; }
    void ResetAssembly();

    CMemBlockPtr m_block;
    uint32_t m_dwLength = 0;        // bytes assembled
    uint32_t m_dwLastSequence = 0;  // sequence number of the fragment taken last
    uint32_t m_dwMaxFrameBytes;
    bool m_bAssembling = false;   // a frame has begun and has not ended or failed
    bool m_bWholePacket = false;  // a whole frame is held for GetPacket
    CStickyPtr<IStreamWriter> m_pStreamSink;
    CStickyPtr<IAssembledPacketSink> m_pCallbackSink;
};
