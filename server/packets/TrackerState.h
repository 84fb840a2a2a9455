#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "server/MessagingProtocolManagement.h"

class IFileBlockAgents;
class ITrackerInformationRetriever;

// The manager's state of the tracker, file block and playback routes (packets/Tracker*.cpp,
// packets/FileBlock*.cpp). Made by InitializeTrackerPackets (or the first setter), kept until the
// manager is destroyed.
struct CMessagingProtocolManagement::STrackerState {
    // Serialises tracker admission (the limit check, the new device channel and the count) and the
    // creation of tracker datagram conversations, so that racing reports of one tracker make one
    // channel and one conversation. Taken before the device channels map's and the connections set's
    // own locks, never the other way round.
    CMutualExclusion mutexAdmission;
    std::atomic<ITrackerInformationRetriever*> pRetriever{nullptr};
    std::atomic<IFileBlockAgents*> pFileAgents{nullptr};
    std::atomic<int64_t> llRefusedTrackerTexts{0};
    std::atomic<int64_t> llCorruptFileBlocks{0};
};
