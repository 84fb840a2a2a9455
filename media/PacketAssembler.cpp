#include "media/PacketAssembler.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/TraceFrame.h"

namespace {

constexpr uint32_t kFirstFragment = 0x01;
constexpr uint32_t kLastFragment = 0x02;
// The block grows by doubling from this size, so a frame of n fragments costs O(log n) reallocations.
constexpr uint32_t kInitialBlockBytes = 4096;
// Stream sinks take an int32_t length.
constexpr uint32_t kMaxSinkWrite = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

}  // namespace

CPacketAssembler::CPacketAssembler(uint32_t maxFrameBytes)
    : m_dwMaxFrameBytes(std::min(maxFrameBytes, kMaxSinkWrite)) {}

CPacketAssembler::~CPacketAssembler() = default;

void CPacketAssembler::SetStreamSink(IStreamWriter* sink) {
    m_pStreamSink = sink;
}

void CPacketAssembler::SetCallbackSink(IAssembledPacketSink* sink) {
    m_pCallbackSink = sink;
}

void CPacketAssembler::ResetAssembly() {
    m_dwLength = 0;
    m_bAssembling = false;
    m_bWholePacket = false;
}

bool CPacketAssembler::Append(const uint8_t* data, uint32_t size) {
    if (size == 0) return true;
    if (data == nullptr) return false;
    const uint64_t needed = static_cast<uint64_t>(m_dwLength) + size;
    if (needed > m_dwMaxFrameBytes) return false;
    if (needed > m_block.GetSize()) {
        const uint64_t doubled = std::max<uint64_t>(2ull * m_block.GetSize(), kInitialBlockBytes);
        const uint64_t target = std::max<uint64_t>(needed, std::min<uint64_t>(doubled, m_dwMaxFrameBytes));
        if (m_block.EnsureSize(static_cast<uint32_t>(target)) == nullptr) return false;
    }
    std::memcpy(m_block.GetData() + m_dwLength, data, size);
    m_dwLength = static_cast<uint32_t>(needed);
    return true;
}

bool CPacketAssembler::Deliver(const uint8_t* data, uint32_t size, uint64_t timestamp) {
    if (m_pStreamSink) {
        const int32_t length = static_cast<int32_t>(size);
        return m_pStreamSink->Write(data, length) == length;
    }
    return m_pCallbackSink->HandleAssembledPacket(data, size, timestamp);
}

bool CPacketAssembler::Add(const SMediaPacketInfo& packet) {
    TRACE_FRAME("PA::Add");
    const uint8_t* data = packet.m_pPayload;
    const uint32_t size = packet.m_dwPayloadLength;
    if (size > 0 && data == nullptr) return false;

    if (packet.m_dwFlags & kFirstFragment) {
        // A new frame ends whatever was under way or held.
        ResetAssembly();
        m_dwLastSequence = packet.m_dwIndex;
        if (packet.m_dwFlags & kLastFragment) {
            // The whole frame in one packet: a sink takes it straight from the packet, within the
            // same limit as an assembled frame.
            if (HasSink()) return size <= m_dwMaxFrameBytes && Deliver(data, size, packet.m_qwTimestamp);
            if (!Append(data, size)) return false;
            m_bWholePacket = true;
            return true;
        }
        if (!Append(data, size)) return false;
        m_bAssembling = true;
        return true;
    }

    // A continuation belongs only to a frame under way whose last fragment it directly follows. A
    // frame already completed takes nothing more: a lost first fragment must not glue the next frame's
    // tail onto it.
    if (!m_bAssembling || m_dwLength == 0) return false;
    if (packet.m_dwIndex != m_dwLastSequence + 1u) return false;  // the assembly waits for the gap
    if (!Append(data, size)) {
        ResetAssembly();
        return false;
    }
    m_dwLastSequence = packet.m_dwIndex;
    if (!(packet.m_dwFlags & kLastFragment)) return true;

    m_bAssembling = false;
    if (HasSink()) {
        const bool taken = Deliver(m_block.GetData(), m_dwLength, packet.m_qwTimestamp);
        m_dwLength = 0;
        return taken;
    }
    m_bWholePacket = true;
    return true;
}

bool CPacketAssembler::GetPacket(const uint8_t** data, uint32_t* length) const {
    TRACE_FRAME("PA::GP");
    if (!m_bWholePacket) return false;
    if (data) *data = m_block.GetData();
    if (length) *length = m_dwLength;
    return true;
}

void CPacketAssembler::CloseSinks() {
    TRACE_FRAME("PA::CS");
    if (m_pStreamSink) m_pStreamSink->CloseWriter();
    if (m_pCallbackSink) m_pCallbackSink->CloseSink();
    ResetAssembly();
}
