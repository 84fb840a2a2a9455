#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "network/TransportInterfaces.h"

class CGuestMonitorChannel;
class CMessagingConnectionContext;

// The UDP side of one RTSP track of a guest: its RTP sender, made through the conversation's network
// provider. The track gets a port pair: RTP on an even port (the sender sends from it) and RTCP on the
// next one, both listening (players send their receiver reports to the RTCP port and may punch holes
// to both); the pair becomes the track's ports in the guest's RTCP session. The last of a few tries
// takes an odd RTP port too. Without a pair (no listener can be made) a sender with a socket of its
// own carries the RTP and the track sends no reports over UDP. Null when the conversation has no
// provider. Called on the conversation's or the distribution's thread; takes no lock of the guest
// but its RTCP session's.
CStickyPtr<IPacketsSender> MakeRTSPTrackSender(CMessagingConnectionContext* pContext,
                                               CGuestMonitorChannel* pChannel, int32_t iTrack);

// Gives the track of `pChannel` its RTP sender (MakeRTSPTrackSender) unless it has one. A track
// that goes over UDP needs it; a track interleaved on the conversation never does.
void EnsureRTSPTrackSender(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel,
                           int32_t iTrack);
