// fuzz-links: qvx_media
// Media fragments as a peer may send them. The input is a series of fragments, each
//   [0] flags (0x01 first, 0x02 last), [1] sequence step (signed byte, added to the last sequence),
//   [2..3] payload length (little-endian), then that many payload bytes (fewer when the input ends).
// The fragments go to three assemblers: one without sinks, one with a stream sink and one with a
// callback sink, each limited to 4096 bytes per frame. Besides crashes and sanitizer reports, checks
// that no frame ever passes the limit, that a frame is the concatenation of the payloads taken since
// its first fragment (tracked here independently), and that a held frame keeps its bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/PacketAssembler.h"

namespace {

constexpr uint32_t kLimit = 4096;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class CheckingStreamSink : public IStreamWriter {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int32_t Write(const void* data, int32_t length) override {
        Check(length >= 0 && static_cast<uint32_t>(length) <= kLimit);
        m_last.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        ++m_iFrames;
        return length;
    }
    void CloseWriter() override {}
    std::string m_last;
    int m_iFrames = 0;
};

class CheckingCallbackSink : public IAssembledPacketSink {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    bool HandleAssembledPacket(const uint8_t* data, uint32_t size, uint64_t) override {
        Check(size <= kLimit);
        m_last.assign(reinterpret_cast<const char*>(data), size);
        ++m_iFrames;
        return (size & 1) == 0;
    }
    void CloseSink() override {}
    std::string m_last;
    int m_iFrames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckingStreamSink streamSink;  // declared first: the assemblers release them when they go
    CheckingCallbackSink callbackSink;
    CPacketAssembler held(kLimit), streamed(kLimit), called(kLimit);
    streamed.SetStreamSink(&streamSink);
    called.SetCallbackSink(&callbackSink);

    std::string expected;  // what the frame under way holds, tracked from the sink-less assembler
    uint32_t sequence = 0;
    uint64_t timestamp = 0;
    size_t pos = 0;
    while (pos + 4 <= size) {
        SMediaPacketInfo info;
        info.m_dwFlags = data[pos];
        sequence += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[pos + 1])));
        info.m_dwIndex = sequence;
        const size_t declared = data[pos + 2] | (static_cast<size_t>(data[pos + 3]) << 8);
        pos += 4;
        const size_t available = declared < size - pos ? declared : size - pos;
        info.m_pPayload = data + pos;
        info.m_dwPayloadLength = static_cast<uint32_t>(available);
        info.m_qwTimestamp = ++timestamp;
        pos += available;

        const std::string payload(reinterpret_cast<const char*>(info.m_pPayload), available);
        const uint32_t before = held.GetAssembledLength();
        const bool taken = held.Add(info);
        if (taken) {
            if (info.m_dwFlags & 0x01)
                expected = payload;
            else
                expected += payload;
            Check(held.GetAssembledLength() == expected.size());
            Check(expected.size() <= kLimit);
        } else if (!(info.m_dwFlags & 0x01)) {
            // A dropped continuation leaves the assembly as it was, or (too large) ends it.
            Check(held.GetAssembledLength() == before || held.GetAssembledLength() == 0);
        }
        const uint8_t* frame = nullptr;
        uint32_t length = 0;
        if (held.GetPacket(&frame, &length)) {
            Check(length == expected.size());
            Check(length == 0 || std::string(reinterpret_cast<const char*>(frame), length) == expected);
        }

        const int streamedBefore = streamSink.m_iFrames;
        const bool streamTaken = streamed.Add(info);
        if (streamSink.m_iFrames != streamedBefore) {
            Check(streamTaken);
            Check(streamSink.m_last == expected);  // the sink-less assembler completed the same frame
        }
        const int calledBefore = callbackSink.m_iFrames;
        called.Add(info);
        if (callbackSink.m_iFrames != calledBefore) Check(callbackSink.m_last == expected);
        Check(streamed.GetAssembledLength() <= kLimit && called.GetAssembledLength() <= kLimit);
    }
    streamed.CloseSinks();
    called.CloseSinks();
    return 0;
}
