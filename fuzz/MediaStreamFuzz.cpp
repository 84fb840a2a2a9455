// fuzz-links: qvx_media
// Media packets as a device may send them, fed to a media stream over a relay core double with a real
// packet pool. Input: byte 0 chooses the codec of elementary stream 0 (low 2 bits: none, H.264, AAC)
// and whether the source sends plain datagrams (bit 2); then operations, each led by one byte:
//   0-2  packet: index step (signed byte), time step (signed 16-bit LE, milliseconds), flags, payload
//        length, payload (fewer bytes when the input ends)
//   3    packet at an absolute index (u32 LE) and time (u32 LE, milliseconds), flags, no payload
//   4    the scheduler runs its queued missing-packet requests
//   5    a viewer asks for packets again: first (u32 LE), count (u32 LE)
//   6    the core changes its mind: next byte bit 0 refuses to keep packets, bits 1-7 the packet rate
//        (the store is re-sized); then a byte: bit 0 the viewer's readiness, bit 1 the stream's
//        monitor target leaves (else it joins; a guest target stays throughout)
//   7    the core reclaims the kept packet at the last index minus the next byte
// Besides crashes and sanitizer reports, checks after every step that the store never holds more
// than its capacity, that every kept packet is in the core's reserved map and no pool packet leaks,
// and that queued requests stay bounded; at the end, that every reference and packet came back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "media/MediaStream.h"
#include "tests/media/doubles/FakeMediaConnection.h"
#include "tests/media/doubles/FakeMediaRelayCore.h"
#include "tests/media/doubles/ManualScheduler.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
        return v;
    }
    std::string Bytes(size_t n) {
        const size_t take = n < m_size - m_at ? n : m_size - m_at;
        std::string out(reinterpret_cast<const char*>(m_data + m_at), take);
        m_at += take;
        return out;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    FakeMediaRelayCore core(600);  // the largest store (500) and a request packet fit
    ManualScheduler scheduler;
    FakeMediaConnection source, viewer;
    core.m_pScheduler = &scheduler;
    const uint8_t setup = in.Byte();
    const int32_t codecs[4] = {0, CMediaStream::kCodecH264, CMediaStream::kCodecAAC, 0};
    core.m_iCodec0 = codecs[setup & 3];
    source.m_bPlainDatagrams = (setup & 4) != 0;
    core.m_iDeviceChannels = (setup & 8) ? 2 : 1;
    core.m_iPacketRate = 20;
    {
        CStickyPtr<CMediaStream> stream = MakeSticky<CMediaStream>();
        stream->SetOwner(&core);
        stream->SetScheduler(&scheduler);
        stream->SetKey({7, 1, 0});
        stream->LookupCodecs();
        stream->UpdatePacketsManager();
        bool bFlag = false;
        stream->AddTarget({1, 5}, &bFlag);
        stream->AddTarget({2, 6}, &bFlag);

        uint32_t index = 0;
        uint64_t timeUs = 1'000'000'000;
        for (int steps = 0; !in.Empty() && steps < 4096; ++steps) {
            const uint8_t op = in.Byte() & 7;
            switch (op) {
                case 0:
                case 1:
                case 2: {
                    index += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(in.Byte())));
                    const auto step = static_cast<int16_t>(in.Byte() | (in.Byte() << 8));
                    timeUs += static_cast<uint64_t>(int64_t{step} * 1000);
                    const uint8_t flags = in.Byte();
                    const std::string payload = in.Bytes(in.Byte());
                    core.Feed(*stream, index, timeUs, flags, payload, &source);
                    break;
                }
                case 3: {
                    index = in.U32();
                    timeUs = uint64_t{in.U32()} * 1000;
                    core.Feed(*stream, index, timeUs, in.Byte(), "", &source);
                    break;
                }
                case 4:
                    scheduler.RunAll();
                    break;
                case 5: {
                    const uint32_t first = in.U32();
                    stream->ResendRequestedPackets(first, in.U32(), &viewer);
                    break;
                }
                case 6: {
                    const uint8_t b = in.Byte();
                    core.m_bRefuseStore = (b & 1) != 0;
                    core.m_iPacketRate = (b >> 1) * 3;
                    stream->UpdatePacketsManager();
                    const uint8_t c = in.Byte();
                    viewer.m_bCanSend = (c & 1) == 0;
                    // The monitor leaves or comes back: the store's limit falls to the guest's or
                    // rises to the whole capacity.
                    if (c & 2)
                        stream->RemoveTarget({1, 5}, &bFlag);
                    else
                        stream->AddTarget({1, 5}, &bFlag);
                    break;
                }
                case 7: {
                    const uint32_t target = index - in.Byte();
                    SBinaryPacketFields* pPacket = core.Reserved(target);
                    if (pPacket) {
                        stream->RemovePacketFromMap(target);
                        SMediaPacketInfo info;
                        if (pPacket->GetMediaPacketInfo(info))
                            core.FreeDeviceMediaPacketFromReservedMap(info);
                    }
                    break;
                }
            }
            const uint32_t capacity = stream->GetStoreCapacity();
            Check(stream->GetKeptPacketCount() <= capacity);
            Check(core.ReservedCount() == stream->GetKeptPacketCount());
            Check(core.Pool().GetUsedCount() == static_cast<int32_t>(core.ReservedCount()));
            Check(stream->GetPendingRequestCount() <= CMediaStream::kMaxPendingRequests);
            Check(scheduler.GetQueueLength() <= CMediaStream::kMaxPendingRequests);
            CMemBlockPtr header;
            const uint32_t headerLength = stream->CopyElementaryStreamHeader(0, header);
            Check(headerLength <= 2 * CMediaStream::kMaxParameterSetBytes + 11);
        }
        stream->ReleaseResources();
    }
    scheduler.AbortAll();
    Check(source.m_iRefs == 0);
    Check(core.ReservedCount() == 0);
    Check(core.Pool().GetUsedCount() == 0);
    return 0;
}
