// bench-links: qvx_foundation
// 1 GiB from one producer thread to one consumer thread, in 64-byte and 16 KiB writes, through the
// safe stream buffer (1 MiB ring, copying Write and blocking Read) and through a baseline of a
// std::mutex, a condition variable and a std::deque<uint8_t> bounded to the same 1 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"

namespace {

constexpr int64_t kTotalBytes = int64_t{1} << 30;
constexpr int32_t kRingBytes = 1 << 20;
constexpr int32_t kReadBytes = 64 * 1024;

class CDequeStream {
public:
    // Blocks while the queue holds the bound.
    void Write(const uint8_t* data, size_t length) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_notFull.wait(lock, [&] { return m_bytes.size() + length <= kRingBytes; });
        m_bytes.insert(m_bytes.end(), data, data + length);
        m_notEmpty.notify_one();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_notEmpty.notify_one();
    }
    // Waits for at least one byte or the end; returns the bytes read (0 at the end).
    size_t Read(uint8_t* buffer, size_t maximum) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_notEmpty.wait(lock, [&] { return !m_bytes.empty() || m_closed; });
        const size_t n = std::min(maximum, m_bytes.size());
        std::copy_n(m_bytes.begin(), n, buffer);
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
        m_notFull.notify_one();
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<uint8_t> m_bytes;
    bool m_closed = false;
};

void BM_SafeStreamBuffer_1GiB(benchmark::State& state) {
    const int32_t chunk = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> data(static_cast<size_t>(chunk), 0xA5);
    for (auto _ : state) {
        auto buffer = MakeSticky<CSafeStreamBuffer>();
        buffer->Reserve(kRingBytes);
        int64_t received = 0;
        std::thread consumer([&] {
            std::vector<uint8_t> in(kReadBytes);
            for (int32_t n; (n = buffer->Read(in.data(), 1, kReadBytes)) > 0;) received += n;
        });
        for (int64_t sent = 0; sent < kTotalBytes;) {
            int32_t offset = 0;
            while (offset < chunk) {
                const int32_t n = buffer->Write(data.data() + offset, chunk - offset);
                if (n == 0) std::this_thread::yield();  // full: Write never waits
                offset += n;
            }
            sent += chunk;
        }
        buffer->CloseWriter();
        consumer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_SafeStreamBuffer_1GiB)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MutexDeque_1GiB(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(chunk, 0xA5);
    for (auto _ : state) {
        CDequeStream stream;
        int64_t received = 0;
        std::thread consumer([&] {
            std::vector<uint8_t> in(kReadBytes);
            for (size_t n; (n = stream.Read(in.data(), kReadBytes)) > 0;) received += static_cast<int64_t>(n);
        });
        for (int64_t sent = 0; sent < kTotalBytes; sent += static_cast<int64_t>(chunk)) stream.Write(data.data(), chunk);
        stream.Close();
        consumer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_MutexDeque_1GiB)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
