// The binary packet path: datagram intake, packet routes, media relay, the reserved media map,
// tracker reports, file blocks and playback. Only taking packets from the pool and giving them back
// is built; every route does what a released manager does: it keeps nothing, so the caller's
// return-to-pool flag stays set and the packet goes back to the pool.
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInterfaces.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"

