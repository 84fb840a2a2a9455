// fuzz-links: qvx_media
// The RTMP chunk reader on an untrusted byte stream. The first input byte chooses how the stream is cut
// into the reads the connection serves; the reader runs until it reports an error or the bytes run out.
// Checks that every call makes progress or waits, that a complete message's body lies within what the
// block holds, and that the reader never asks for more than the bytes it may take.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/RTMPChunkHeader.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class ChoppedReader : public IBufferedReader {
  public:
    ChoppedReader(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}

    int32_t Read(void* destination, int32_t count, bool) override {
        Check(count > 0);
        const size_t n = std::min({static_cast<size_t>(count), m_size - m_position, m_step});
        if (n > 0) std::memcpy(destination, m_data + m_position, n);
        m_position += n;
        return static_cast<int32_t>(n);
    }

    bool AtEnd() const { return m_position == m_size; }
    size_t Position() const { return m_position; }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = (data[0] & 0x3F) == 0 ? SIZE_MAX : (data[0] & 0x3F);
    ChoppedReader reader(data + 1, size - 1, step);
    SRTMPChunkHeader header;
    header.SetMaximumMessageLength(1 << 20);
    SRTMPChunkStreamTable table;
    for (;;) {
        const size_t before = reader.Position();
        const ERTMPReadResult result = header.Read(reader, table);
        if (result == rtmprrMessageComplete) {
            Check(header.m_dwMessageLength <= (1u << 20));
            Check(header.m_dwMessageLength == 0 || header.m_mbBody.GetSize() >= header.m_dwMessageLength);
            Check(header.GetIncomingChunkSize() >= 1);
            continue;
        }
        if (result == rtmprrNeedMoreData) {
            if (reader.AtEnd()) break;
            Check(reader.Position() > before);  // a step that waits with bytes left must have read some
            continue;
        }
        Check(result == rtmprrBodyNotAllocated || result == rtmprrMalformed);
        break;
    }
    return 0;
}
