#pragma once
#include <cstdint>
#include <vector>

// One consumer of a media stream: (kind, identity). Kind 0: a target reached through no connection
// context (a local handler); 1: a monitor on a connection of the system's XML or binary messaging
// protocol; 2: a monitor on an RTMP, HTTP or RTSP connection. Identity: the requesting monitor's id.
// Ordered by kind, then identity.
struct SMediaStreamTarget {
    int32_t Kind = 0;
    int32_t Identity = 0;

    friend auto operator<=>(const SMediaStreamTarget&, const SMediaStreamTarget&) = default;
};

// Travels with each delivery of a stream's packet to the relay server core's distribution: counters
// the core fills (zero at construction) and the stream's targets, first-set targets first. A plain
// value; one thread at a time.
struct SMediaStreamStatistics {
    SMediaStreamStatistics() { Targets.reserve(3); }

    uint32_t dwTargetsReached = 0;  // targets the core handed the packet to
    uint32_t dwTargetsBusy = 0;     // targets that could not take it now
    uint32_t dwTargetsFailed = 0;   // targets whose hand-over failed
    std::vector<SMediaStreamTarget> Targets;

    // Counts the listed targets of kind 0, 1 and 2 into the three outputs (each may be null); other
    // kinds are not counted.
    void CountTargetsByKind(int32_t* pKind0, int32_t* pKind1, int32_t* pKind2) const {
        int32_t counts[3] = {0, 0, 0};
        for (const SMediaStreamTarget& target : Targets)
            if (target.Kind >= 0 && target.Kind <= 2) ++counts[target.Kind];
        if (pKind0) *pKind0 = counts[0];
        if (pKind1) *pKind1 = counts[1];
        if (pKind2) *pKind2 = counts[2];
    }
};
