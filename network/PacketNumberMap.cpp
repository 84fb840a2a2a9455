/*
 * Writes a packet map to the log in ascending number order, taking no lock itself, so the caller
 * must hold the stream's.
 */
#include "network/PacketNumberMap.h"

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketTypes.h"

void CPacketNumberMap::Dump(int32_t level) {
    TRACE_FRAME("PNM::Dump");
    if (!IsLogLevelEnabled(m_pLogger, level)) return;
    for (const auto& [number, entry] : m_map) {
        CXMLLogMessage message(u"Output packet");
        // Keeps the low 32 bits, the wire number: 0x100000005 is logged as 5.
        message.AddParameter(u"Index", static_cast<uint32_t>(number));
        message.AddParameter(u"Status", GetBinaryPacketStatusName(entry.bSending ? ebpsSendReserved : ebpsReserved));
        message.AddParameter(u"Timestamp", entry.llSentUs);
        message.AddParameter(u"SentCount", entry.dwSendCount);
        message.Log(m_pLogger, level);
    }
}
