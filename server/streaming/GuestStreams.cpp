// The guests' place among the media streams' targets.
#include "foundation/TraceFrame.h"
#include "server/streaming/GuestState.h"

bool JoinGuestStreams(CMessagingProtocolManagement* pManager, CGuestMonitorChannel* pChannel, bool bStart) {
    (void)pManager;
    (void)pChannel;
    (void)bStart;
    return false;
}

CMediaStreamsMap* GetGuestMediaStreams(CMessagingProtocolManagement* pManager) {
    (void)pManager;
    return nullptr;
}

int32_t PayloadTypeOfCodec(int32_t iCodec, bool bAudio) {
    switch (iCodec) {
        case 1:
            return 8;
        case 2:
            return 0;
        case 4:
            return 10;
        case 5:
            return 96;
        case 6:
            return 26;
        case 7:
            return 97;
        case 8:
            return 98;
        case 9:
            return 99;
        case 10:
            return 100;
        default:
            return bAudio ? 96 : 97;
    }
}
