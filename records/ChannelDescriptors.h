#pragma once
#include <cstdint>
#include <string>

#include "foundation/XMLElement.h"

// Channel descriptors: how a receiver decodes one audio or video channel of a device. They travel in
// the playback initialisation message, the description file of a recording and the stream set-up of
// the relay core. Plain values without virtual operations; copying copies every member. One thread at
// a time.

// The part both descriptors share.
struct SChannelInfo {
    std::u16string Name;               // child "qvx:Name"
    int32_t CompressionAlgorithm = 0;  // child "qvx:CompressionAlgorithm", as its name
    int32_t Index = -1;                // channel index, attribute "qvx:Index"
    int32_t Bitrate = 0;               // child "qvx:Bitrate"

    bool operator==(const SChannelInfo& other) const = default;
};

// An audio channel ("qvx:AudioChannel").
struct SAudioChannelInfo : SChannelInfo {
    int32_t SampleRate = 0;         // child "qvx:SampleRate"
    int32_t NumberOfChannels = 0;   // child "qvx:NumberOfChannels"
    int32_t ChannelSampleSize = 0;  // child "qvx:ChannelSampleSize"

    // Appends "qvx:AudioChannel" as the last child of `parent` and writes the descriptor into it
    // (a compression algorithm without a name writes no "qvx:CompressionAlgorithm").
    void ToXML(CXMLElementRef parent) const;
    // Reads from the first "qvx:AudioChannel" child of `parent`. False when there is none, and then
    // nothing changes; a missing child or attribute, or an unknown algorithm name, keeps its member.
    bool FromXML(CXMLElementRef parent);

    bool operator==(const SAudioChannelInfo& other) const = default;
};

// A video channel ("qvx:VideoChannel").
struct SVideoChannelInfo : SChannelInfo {
    int32_t Width = 0;         // attribute "qvx:Width" of child "qvx:ImageSize"
    int32_t Height = 0;        // attribute "qvx:Height" of child "qvx:ImageSize"
    int32_t FrameRate = 0;     // child "qvx:FrameRate"
    int32_t Rotation = 0;      // attribute "qvx:Rotation"
    bool Deinterlace = false;  // child "qvx:Deinterlace"

    // Appends "qvx:VideoChannel" as the last child of `parent` and writes the descriptor into it.
    void ToXML(CXMLElementRef parent) const;
    // Reads from the first "qvx:VideoChannel" child of `parent`; false (nothing changed) when there is
    // none. Missing parts keep their members, as for the audio descriptor.
    bool FromXML(CXMLElementRef parent);

    bool operator==(const SVideoChannelInfo& other) const = default;
};
