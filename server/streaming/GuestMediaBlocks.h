#pragma once
// How one whole frame of RTMP or HTTP-FLV guest media reaches the guest's send buffer: its wire form
// (an RTMP media message with compact chunk headers, or an FLV tag in an HTTP chunk), and the
// interleaving of audio and video by time through the guest's pending list.
#include <cstdint>
#include <limits>
#include <memory>

#include "foundation/XMLLogger.h"
#include "media/GuestMonitorChannel.h"

// The number of the frame the distribution is handing to guests on this thread: advanced once per
// distributed packet, so that what is built from a frame once (its FLV body) is used for every guest
// of that frame and never for another. (The body itself is numbered process-wide: see qwShareKey.)
inline uint64_t& GuestFrameNumber() {
    thread_local uint64_t qwNumber = 0;
    return qwNumber;
}

// One FLV-style tag body (body header and payload) of one frame.
struct SGuestMediaBlock {
    bool bVideo = true;
    bool bFullHeader = false;  // RTMP: written with a format 0 header (a key frame, or no reference yet)
    int64_t llTimeUs = 0;      // the packet time
    const uint8_t* pBody = nullptr;
    int32_t iLength = 0;
    // Nonzero when the body past its first kGuestOwnBodyBytes bytes is the same for every guest of the
    // frame: the number of that body, unique in the process (no two bodies ever get the same number,
    // on any thread), so that it names the same bytes wherever the block is written, from the pending
    // list too. Its wire form is then laid out once per dispatch and shared by the guests.
    uint64_t qwShareKey = 0;
    // When set (a keyed block out of a pending list, whose body is shared with the frame's other
    // guests), the body's first kGuestOwnBodyBytes bytes are these and not those at pBody.
    const uint8_t* pOwnBytes = nullptr;
};

// The leading bytes of a shared video body that are each guest's own (the body header up to its
// composition time).
constexpr int32_t kGuestOwnBodyBytes = 5;

// Longest time one track waits in the pending list for the other: a track that goes quiet does not
// hold the other one back (or fill its pending list) for longer than this.
constexpr int64_t kGuestInterleaveSpanUs = 1'000'000;
// A pending list that has not grown for this long is drained by the guests' housekeeping (the end of
// a stream, or both tracks stopped).
constexpr int64_t kGuestPendingIdleUs = 200'000;

// Writes `block` in the guest's wire form into its send buffer, at the guest's relative time of the
// block. False when it could not be written (the frame is lost for this guest; video of an RTMP or
// HTTP-FLV guest then waits for the next start point). The guest's media lock is held.
bool WriteGuestMediaBlock(CGuestMonitorChannel* pChannel, const SGuestMediaBlock& block, IXMLLogger* pLogger);

// The distribution's hand-over of one block: straight to the send buffer when the guest does not
// interleave (and audio while the guest's video waits for a start point), else in time order with the
// other track through the pending list (see the .cpp); a pending video block names the frame's body
// shared by its guests instead of holding a copy.
// False when the block was dropped. The guest's media lock is held.
bool QueueGuestMediaBlock(CGuestMonitorChannel* pChannel, const SGuestMediaBlock& block, IXMLLogger* pLogger);

// Moves pending blocks, oldest first, into the send buffer while their time is not after
// `llUpToTimeUs`. Returns the number moved. The guest's media lock is held.
int32_t MoveGuestPendingBlocks(CGuestMonitorChannel* pChannel, IXMLLogger* pLogger,
                               int64_t llUpToTimeUs = std::numeric_limits<int64_t>::max());
