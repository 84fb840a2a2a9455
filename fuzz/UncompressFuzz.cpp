// fuzz-links: qvx_foundation
// Inflation of compressed message bodies from peers: any input must give a clean result within the
// output limit, and whatever inflates must survive a compression round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/Compression.h"
#include "foundation/MemBlock.h"

namespace {
constexpr uint32_t kLimit = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    CMemBlockPtr block;
    uint32_t length = 0;
    const int rc = UncompressToMemBlock(data, static_cast<uint32_t>(size), block, &length, kLimit);
    if (rc != 0) {
        if (length != 0) std::abort();
        return 0;
    }
    if (length > kLimit || length > block.GetSize()) std::abort();

    // Round trip of what came out.
    std::vector<uint8_t> packed(length + length / 100 + 64);
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    if (CompressBuffer(packed.data(), &packedLength, block.GetData(), length) != 0) std::abort();
    CMemBlockPtr again;
    uint32_t againLength = 0;
    if (UncompressToMemBlock(packed.data(), packedLength, again, &againLength, length) != 0) std::abort();
    if (againLength != length || (length && std::memcmp(again.GetData(), block.GetData(), length) != 0)) std::abort();
    return 0;
}
