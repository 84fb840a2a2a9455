// fuzz-links: qvx_connection
// Message packets from a hostile peer into a datagram conversation's message-packet layer: the input
// is cut into datagrams (a u16 little-endian length before each); each one that parses as a binary
// packet of type 18 goes to the layer, which may also have a message of ours in flight. Properties:
// no crash, no unbounded collection (the layer's cap), every delivered message within the cap, and
// ticks and acknowledgements never send a packet that does not parse back.

#include <cstdint>
#include <cstdlib>

#include "connection/context/MessagePacketLayer.h"
#include "records/BinaryPacketFields.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class Sink : public IMessagePacketSink {
  public:
    bool SendMessagePacket(const SBinaryPacketFields& packet) override {
        SBinaryPacketFields copy;
        Check(copy.Parse(packet.m_pBuffer, packet.m_iPacketLength) == bpprValid);
        return true;
    }
    void DeliverMessage(const uint8_t* pText, uint32_t dwLength) override {
        Check(pText != nullptr || dwLength == 0);
        Check(dwLength <= CMessagePacketLayer::kMaxMessageBytes);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    Sink sink;
    CMessagePacketLayer layer(&sink, nullptr);
    if (size > 0) {
        layer.SetFragmenting((pData[0] & 1) != 0);
        layer.SetMaxFragmentSize(1 + pData[0]);
        static const char kText[] = "<qvx:Message><qvx:MaintenanceMessage/></qvx:Message>";
        if (pData[0] & 2) layer.QueueMessage(kText, sizeof(kText) - 1, 1);
    }
    size_t position = size > 0 ? 1 : 0;
    for (int32_t datagrams = 0; position + 2 <= size && datagrams < 256; ++datagrams) {
        size_t length = pData[position] | (static_cast<size_t>(pData[position + 1]) << 8);
        position += 2;
        if (length > size - position) length = size - position;
        SBinaryPacketFields packet;
        if (packet.Parse(pData + position, static_cast<uint32_t>(length)) == bpprValid &&
            packet.m_bptPacketType == bptContextMessage)
            layer.HandleContextPacket(packet);
        position += length;
        layer.Tick();
    }
    layer.SendAckIfOwed();
    return 0;
}
