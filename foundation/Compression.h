#pragma once
#include <cstdint>

class CMemBlockPtr;

// One-shot zlib compression and inflation (zlib stream format, RFC 1950), for the compressed message
// bodies of binary-framed connections. zlib's own result codes pass through: 0 (Z_OK) is success.
// Reentrant: each call has its own stream.

// Result of CompressBuffer when the destination cannot hold the whole compressed stream.
constexpr int kCompressDestinationTooSmall = 1;
// Result of UncompressToMemBlock when the block cannot grow.
constexpr int kUncompressNoMemory = -1;

// Compresses `sourceLength` bytes of `source` at level 1 into `destination`, which holds
// `*destinationLength` bytes. On 0, `*destinationLength` is the compressed length. Returns 1 when
// the destination is too small (a destination of 0 bytes included), else zlib's error code. The
// stream is ended on every path. Its window (512 bytes to 32 KiB) is the smallest that reaches over
// the whole source; its header states 32 KiB whatever the window, so its first byte is always 0x78,
// by which receivers know a compressed body. Its working memory (up to about 268 KB of address
// space) is the calling thread's, kept for the thread's next calls: a thread keeps resident what
// one call touches, until ReleaseIdleCompressionMemory gives it back.
int CompressBuffer(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength);

// Gives back to the system the working memory CompressBuffer keeps for each thread that has not
// compressed for `llIdleUs` microseconds (a thread compressing at that moment is passed over); its next
// call takes fresh pages. Returns the number of threads' memories given back. Thread-safe; call it
// now and then (a pass locks every such thread's memory in turn).
int32_t ReleaseIdleCompressionMemory(int64_t llIdleUs);

// Inflates the whole stream in `source` into `block`, growing it by doubling from the larger of its
// size and `sourceLength`, but never past `maxOutputLength` bytes of output (a compressed body from a
// peer must not exhaust memory). On 0, `*outputLength` is the number of bytes produced at the start
// of the block (the block may be larger). Results:
//  0  the stream ended properly (bytes after its end are ignored);
// -3  (Z_DATA_ERROR) the stream is corrupt, truncated (its input ends before the stream does), or
//     needs a preset dictionary;
// -5  (Z_BUF_ERROR) the output would exceed `maxOutputLength`;
// -1  the block could not grow; other negative values are zlib's own.
// On failure `*outputLength` is 0 and the block holds nothing the caller should use. The stream is
// ended on every path.
int UncompressToMemBlock(const void* source, uint32_t sourceLength, CMemBlockPtr& block, uint32_t* outputLength,
                         uint32_t maxOutputLength);

// Inflates the start of a zlib stream that may not have arrived whole: as much of the text as the
// `sourceLength` bytes at hand give, into `destination` (`capacity` bytes); `*outputLength` is what
// was produced (also when a fault stopped it). 0 when the bytes read as a stream so far (it may end,
// be cut, or go on beyond the room), else zlib's error code (-3 for bytes that are no stream). The
// stream is ended on every path.
int InflatePrefix(const void* source, uint32_t sourceLength, void* destination, uint32_t capacity,
                  uint32_t* outputLength);
