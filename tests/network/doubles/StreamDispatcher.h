#pragma once
#include <cstdint>
#include <cstring>

#include "network/BiPacketStream.h"
#include "network/BinaryPacketSource.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"

// What the owner of a packet stream did with one datagram.
struct SDispatchResult {
    int32_t parse = -1;     // EBinaryPacketParseResult, -1 when no packet could be had
    uint32_t type = 0;
    bool handled = false;   // the handler's result
    bool inOrder = false;   // a data packet that is the next expected one
    bool stored = false;
    bool reset = false;     // a reset of the current session: the owner closes
    bool began = false;     // a start packet that began (server) or connected (client) a session
};

// Stands in for the connection context (the owner of a packet stream): hands one parsed packet to the
// stream's handler for its type and gives it back to its pool unless the stream kept it.
inline SDispatchResult DispatchStreamPacket(CBiPacketStream* stream, SBinaryPacketFields* p, int32_t parse) {
    SDispatchResult r;
    r.parse = parse;
    r.type = p->m_bptPacketType;
    bool mayReturn = true;
    if (parse == 0) {
        bool all = false, acked = false, room = false;
        switch (p->m_bptPacketType) {
            case bptStreamData: r.handled = stream->HandleDataPacket(p, &mayReturn, &r.stored, &r.inOrder); break;
            case bptStreamAck: r.handled = stream->HandleAckPacket(p, &all, &acked, &room); break;
            case bptStreamMultiAck: r.handled = stream->HandleMultiAckPacket(p, &all, &acked, &room); break;
            case bptStreamReset: r.handled = r.reset = stream->IsCurrentSession(p->Session); break;
            case bptStreamClientStart: r.handled = stream->HandleClientStartPacket(p, &r.began); break;
            case bptStreamServerStart: r.handled = stream->HandleServerStartPacket(p, &r.began); break;
            case bptStreamEnd: r.handled = stream->HandleEndPacket(p); break;
            case bptStreamFeatures: r.handled = stream->HandleFeaturesPacket(p); break;
            case bptStreamAlive: r.handled = stream->HandleAlivePacket(p, &mayReturn); break;
            default: break;
        }
    }
    if (mayReturn) p->ReturnToPool();
    return r;
}

// Copies one datagram into a packet of `source` (as the listener receives into a pooled packet),
// parses it and dispatches it. A datagram that does not fit a packet is dropped.
inline SDispatchResult DispatchDatagram(CBiPacketStream* stream, IBinaryPacketSource& source, const uint8_t* data,
                                        size_t length) {
    SBinaryPacketFields* p = source.AllocateBinaryPacket(56);
    if (!p) return SDispatchResult();
    uint8_t* memory = p->m_mbMemory.GetData();
    if (!memory || length == 0 || length > p->m_mbMemory.GetSize()) {
        p->ReturnToPool();
        return SDispatchResult();
    }
    std::memcpy(memory, data, length);
    const int32_t parse = p->Parse(memory, static_cast<uint32_t>(length));
    return DispatchStreamPacket(stream, p, parse);
}
