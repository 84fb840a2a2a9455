#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/DateTime.h"

class CMediaRecorderConfiguration;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

// Cuts a section out of a stored recording into a new recording file set in the same folder, for the
// server's "Clone media section" command (101).
//
// The command names the device (DeviceID), the channels (VideoChannel, AudioChannel; -1: any), the
// storage purpose (StorageSource), optionally the folder below the purpose's root (Directory) and one
// recording (Name), the section's start as local time "YYYY/MM/DD hh:mm:ss" (TimeText) and its length
// in seconds (TimeValue). Without a directory the folder is the recordings folder of the start time.
// Without a start time the section begins at the recording's start; a length of 0 or less runs to the
// recording's end.
//
// The section is named "Section_%02d_%02d_%02d_%04d_%d" (start hour, minute, second, device id,
// channel number from 1) and holds a ".mfd" description (the source's, with the section's start), a
// ".mif" index (version 2; positions point into the new data file, times count from the section's
// first unit, closed by an End Of Stream entry) and the data file with the source's extension (the
// container's file header, when the source has one before its first unit, then the copied units).
// A section with video starts at a key frame (or, for a data file without a container header, at the
// parameter sets that precede one) so that it decodes on its own.
class CMediaSectionExtractor {
  public:
    // `configuration` gives the storage roots and the folder layout (copied; RootDirectory must be
    // set for recordings). `pLogger` may be null and is not counted.
    CMediaSectionExtractor(const CMediaRecorderConfiguration& configuration, IXMLLogger* pLogger);
    ~CMediaSectionExtractor();

    // Extracts the section the command asks for. On success fills `message` as a "Media Files List"
    // (type 8) of the command's directory holding one entry, the new section, and returns true. False
    // (logged at level 2, `message` unchanged) when the names are unsafe, no recording covers the
    // start, the source cannot be read or the section cannot be written; a section set that failed
    // halfway is deleted again. The command's directory and name are checked here too: a directory
    // with a ".." component or a name holding a separator is refused. `allowDevice`, when set, is asked
    // for the device of each candidate recording; a recording of a device it refuses is not used. Any
    // single thread; the files are the caller's to serialise against writers.
    bool Extract(const SCaptureDeviceCommand& command, SMonitorMessage& message,
                 const std::function<bool(int32_t)>& allowDevice = {});

    // The section's base name for a start time, device and channel index (from 0).
    static std::u16string BuildSectionName(const SDateTime& start, int32_t deviceId, int32_t channelIndex);

  private:
    struct SSource;
    bool FindSource(const SCaptureDeviceCommand& command, const std::u16string& folder, bool hasStart,
                    const SDateTime& start, const std::function<bool(int32_t)>& allowDevice,
                    SSource* pSource);
    bool CopySection(const SSource& source, const std::u16string& folder, const std::u16string& name,
                     int64_t llOffsetUs, int64_t llLengthUs, SDateTime* pSectionStart);
    void Log(const char16_t* text, const std::u16string& detail) const;

    CMediaRecorderConfiguration* m_pConfiguration;
    IXMLLogger* m_pLogger;
};
