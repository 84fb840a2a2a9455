// Playback packets and playback location lists that arrive on a device's conversation, on their way
// to the monitor first in their list.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kModeLocalHandler = 1;    // the list's first id is a local monitor handler's position
constexpr int32_t kModeMonitorChannel = 2;  // the list's first id is a monitor channel's id

}  // namespace

void CMessagingProtocolManagement::RouteDevicePlaybackPacket(CMessagingConnectionContext* pContext,
                                                             SBinaryPacketFields* pPacket,
                                                             bool& bReturnToPool) {
    TRACE_FRAME("MPM::RDPP");
    bReturnToPool = true;
    if (pContext == nullptr || pPacket == nullptr) return;
    // The delivery mode is not on the wire (type 32 has no field for it): it follows from who sends.
    // A packet naming the conversation's own id goes to a monitor channel; one naming a device must
    // come from that device's own conversation and goes to a local monitor handler.
    const bool bOwnId = pPacket->DeviceID == pContext->GetContextId();
    if (!bOwnId && !VerifyContextForDevice(static_cast<int32_t>(pPacket->DeviceID), pContext)) return;
    const int32_t iMode = bOwnId ? kModeMonitorChannel : kModeLocalHandler;
    // The information read below points into the packet's bytes and its monitor list, from which the
    // packet is rebuilt for the monitor: the bytes must be the packet's own (not a reader's buffer),
    // the rebuild moves a payload that lies in them, and the send copies the list before rebuilding.
    if (!pPacket->MakeBufferOwned()) return;
    if (pPacket->m_bptPacketType == bptPlaybackLocation) {
        SPlaybackLocationInfo info;
        if (pPacket->GetPlaybackLocationInfo(info)) SendPlaybackList(info, iMode, pPacket, bReturnToPool);
        return;
    }
    SPlaybackPacketInfo info;
    if (pPacket->GetPlaybackPacketInfo(info)) SendPlaybackPacket(info, iMode, pPacket, bReturnToPool);
}
