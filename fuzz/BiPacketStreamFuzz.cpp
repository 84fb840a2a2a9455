// fuzz-links: qvx_network
// Feeds arbitrary datagrams to the receiving side of a connected packet stream, as its owner would:
// each one parsed into a pooled packet and handed to the handler of its type, with the stream's tasks
// run in between and its ordered bytes read. Nothing may crash, hang or leak: at the end every pool
// packet must be back.
//
// Input: byte 0 flags (bit 0: the stream is a client, else a server; bit 1: the peer announced its
// features; bit 2: the session byte of every datagram is set to the stream's; bits 3-4: the window,
// 4 << (2 × value)), byte 1 the session a server adopts, then datagrams, each a little-endian u16
// length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/network/doubles/PoolPacketSource.h"
#include "tests/network/doubles/QueueSender.h"
#include "tests/network/doubles/StreamDispatcher.h"

namespace {

std::vector<uint8_t> Control(uint32_t type, uint8_t session, uint32_t window, uint32_t flags) {
    SBinaryPacketFields p;
    p.m_bptPacketType = type;
    p.Session = session;
    p.PlaybackValue2 = window;
    p.FrameSize = 1100;
    p.Flags = flags;
    if (!p.CreatePacketFromInfo()) return {};
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

void Feed(CBiPacketStream* stream, PoolPacketSource& source, const std::vector<uint8_t>& d) {
    if (!d.empty()) DispatchDatagram(stream, source, d.data(), d.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const bool client = flags & 1;
    const bool features = flags & 2;
    const bool patchSession = flags & 4;
    const uint32_t window = 4u << (2 * ((flags >> 3) & 3));  // 4, 16, 64, 256

    QueueSender sender;
    PoolPacketSource source(96);
    {
        CStickyPtr<CBiPacketStream> stream = MakeSticky<CBiPacketStream>();
        stream->SetDatagramSender(&sender);
        stream->SetPacketPool(&source);
        stream->AllocatePacketMaps(window);
        if (client) {
            stream->Connect("127.0.0.1", false, 1, nullptr);
            Feed(stream.Get(), source, Control(48, stream->GetSession(), 8, 0));
        } else {
            Feed(stream.Get(), source, Control(47, data[1], 8, 0));
        }
        if (features) Feed(stream.Get(), source, Control(54, stream->GetSession(), 0, 3));
        // Something in flight, so that acknowledgements find packets.
        static const uint8_t kOut[3000] = {};
        stream->Send(kOut, sizeof kOut, nullptr);
        source.RunDueTasks();
        sender.Take();

        std::vector<uint8_t> datagram;
        uint8_t readBuffer[2048];
        size_t pos = 2;
        for (int count = 0; pos + 2 <= size && count < 512; ++count) {
            const size_t length = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
            pos += 2;
            const size_t n = length < size - pos ? length : size - pos;
            datagram.assign(data + pos, data + pos + n);
            pos += n;
            if (patchSession && datagram.size() > 5) datagram[5] = stream->GetSession();
            Feed(stream.Get(), source, datagram);
            source.RunDueTasks();
            sender.Take();
            while (stream->Receive(readBuffer, sizeof readBuffer) > 0) {
            }
            stream->GetAvailableReadQueueLength();
            stream->GetReadQueueState();
            stream->GetAvailableWriteQueueLength();
            if (count % 16 == 0) stream->SendAlivePacket();
        }
        stream->Disconnect();
        source.scheduler->AbortAll();
    }
    if (source.GetNumberOfFreePackets() != source.pool.GetSlotCount()) __builtin_trap();
    return 0;
}
