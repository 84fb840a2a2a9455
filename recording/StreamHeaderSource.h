#pragma once
#include <cstdint>

#include "foundation/MemBlock.h"
#include "foundation/Sticky.h"

// What the recording file writers need of the relay server core: the decoder configuration of a
// device channel's stream, as the live streams learned it. The messaging protocol manager implements
// it; tests use doubles.
class IStreamHeaderSource : public virtual ISticky {
  public:
    // Copies the decoder configuration of the stream {`deviceId`, `channelType` (1 video, 2 audio),
    // `channelIndex`}, elementary stream `streamIndex`, into `header` (resized to it). For H.264 video
    // it is an AVC decoder configuration record; for AAC audio its first two bytes are the audio
    // specific configuration. Returns its length; 0 or less when it is not known yet (`header` is then
    // left as it was). `headerKnown` is the caller's own memory of the last answer: the source may
    // update it and log the change. Any thread.
    virtual int32_t GetMP4StreamHeader(int32_t deviceId, int32_t channelType, int32_t channelIndex,
                                       int32_t streamIndex, CMemBlockPtr& header, bool& headerKnown) = 0;
};
