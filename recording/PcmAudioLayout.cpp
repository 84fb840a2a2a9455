/*
 * Turns a channel's coding, channel count and sample size into the figures a container writer
 * needs; a coding other than the three tested returns the default layout, with sizes of 0.
 */
#include "recording/PcmAudioLayout.h"

#include "recording/FileFormatStreamWriter.h"

SPcmAudioLayout PcmAudioLayoutOf(const SAudioChannelInfo& audio) {
    SPcmAudioLayout layout;
    const int32_t compression = audio.CompressionAlgorithm;
    if (compression != kCompressionPCM && compression != kCompressionPCMA && compression != kCompressionPCMU)
        return layout;
    layout.known = true;
    // A count above 255 also becomes mono, so the cast to 16 bits cannot cut a value short.
    layout.channels = static_cast<uint16_t>(
        audio.NumberOfChannels >= 1 && audio.NumberOfChannels <= 255 ? audio.NumberOfChannels : 1);
    if (compression == kCompressionPCMA) {
        layout.waveFormat = 6;
        layout.mp4Type = "alaw";
        layout.bytesPerSample = 1;
    } else if (compression == kCompressionPCMU) {
        layout.waveFormat = 7;
        layout.mp4Type = "ulaw";
        layout.bytesPerSample = 1;
    } else {
        const int32_t size = audio.ChannelSampleSize;
        if (size >= 1 && size <= 4)
            layout.bytesPerSample = static_cast<uint16_t>(size);
        else if (size == 8 || size == 16 || size == 24 || size == 32)
            layout.bytesPerSample = static_cast<uint16_t>(size / 8);
        else
            layout.bytesPerSample = 2;
        layout.waveFormat = 1;
        layout.mp4Type = layout.bytesPerSample == 1 ? "raw " : "sowt";
    }
    // Stereo with a sample size of 16: 16 / 8 = 2 bytes per sample, times 2 channels, gives frames
    // of 4 bytes.
    layout.frameBytes = static_cast<uint32_t>(layout.channels) * layout.bytesPerSample;
    return layout;
}
