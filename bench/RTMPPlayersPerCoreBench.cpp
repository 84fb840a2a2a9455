// bench-links: qvx_server
// Players per core: N players watch one live stream (a nominal 2 Mbit/s H.264 video, 25 frames per
// second of 10000 bytes, a key frame each second), pushed one stream second per iteration as fast as
// every player can read it. Rows:
//  - RelayServerRTMPGuests / RelayServerHTTPFLVGuests: RTMP players ("rtmp://.../live/<name>") and
//    HTTP-FLV players ("GET /stream/<name>.flv") of the relay server, served the way ffmpeg or VLC are
//    served: each player is a guest monitor of the device's media stream, and the device sends its
//    frames as its own media packets (1000-byte fragments) over its conversation.
//  - RelayServerRTMPLiveViewers: RTMP players served by the live distribution instead (the relay
//    server's live-viewer option), fed frames directly.
//  - NginxRTMPPlayers: RTMP players of nginx's RTMP module (libnginx-mod-rtmp, started here on
//    loopback), fed by the relay server's own client stream. Debian's module has no HTTP-FLV output,
//    so it is also the peer of the HTTP-FLV row.
// Counters: players_per_core = players x stream seconds / CPU seconds of the serving side;
// cpu_us_per_player_media_s = its inverse in microseconds. The relay server's share is the process's
// CPU minus the players' reading thread and, on the guest rows, minus the benchmark's thread that
// plays the device. nginx's share is its process's CPU (which includes taking in the published
// stream). Memory per player, in KiB: rss_kb_per_player (the serving process's resident set growth
// from before the players came to the end of the run, / N; for the relay server only meaningful when
// the row runs alone in a fresh process with QVX_BENCH_FIXED_MMAP=1, since freed memory stays
// resident otherwise) and, for the relay server,
// heap_kb_per_player (malloc bytes in use, same growth, / N). Socket buffers are kernel memory and are
// in neither figure, for either server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/RelayPlayersSupport.h"

namespace {

using namespace players;

// The relay server's memory probes, their names as counters.
std::vector<std::pair<std::string, std::function<double()>>> OwnMemory() {
    return {{"rss_kb_per_player", [] { return ResidentBytes(); }},
            {"heap_kb_per_player", [] { return HeapInUseBytes(); }}};
}

std::vector<double> Sample(const std::vector<std::pair<std::string, std::function<double()>>>& memory) {
    std::vector<double> values;
    for (const auto& m : memory) values.push_back(m.second());
    return values;
}

void RelayServerGuests(benchmark::State& state, Protocol protocol) {
    Server server;
    if (!server.Start(false)) {
        state.SkipWithError("server did not start");
        return;
    }
    int64_t index = 0;
    const int32_t self = static_cast<int32_t>(::gettid());
    // The device's stream is live before the players come, so the stream's own buffers are not
    // counted as theirs.
    if (!server.FeedDeviceSecond(&index)) {
        state.SkipWithError("device lost");
        return;
    }
    ::usleep(200'000);
    const auto memory = OwnMemory();
    const std::vector<double> memoryBase = Sample(memory);
    PlayerSet players;
    for (int i = 0; i < state.range(0); ++i) {
        if (!players.Add(protocol, server.port, protocol == Protocol::kRTMP ? "live" : "stream",
                         kStreamName)) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    if (!WaitFor([&] { return server.GuestsPlaying() == players.Size(); })) {
        state.SkipWithError("players not playing");
        return;
    }
    Run(
        state, [&](int64_t* at) { return server.FeedDeviceSecond(at); }, players, &index,
        [&] { return ProcessCPUSeconds() - players.CPUSeconds() - ThreadCPUSeconds(self); }, memory,
        memoryBase);
    players.Stop();
}

void BM_RelayServerRTMPGuests(benchmark::State& state) {
    RelayServerGuests(state, Protocol::kRTMP);
}
void BM_RelayServerHTTPFLVGuests(benchmark::State& state) {
    RelayServerGuests(state, Protocol::kHTTPFLV);
}

void BM_RelayServerRTMPLiveViewers(benchmark::State& state) {
    Server server;
    if (!server.Start(true)) {
        state.SkipWithError("server did not start");
        return;
    }
    int64_t index = 0;
    server.FeedLiveSecond(&index);
    const auto memory = OwnMemory();
    const std::vector<double> memoryBase = Sample(memory);
    PlayerSet players;
    for (int i = 0; i < state.range(0); ++i) {
        if (!players.Add(Protocol::kRTMP, server.port, "live", kStreamName)) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    if (!WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == players.Size(); })) {
        state.SkipWithError("players not playing");
        return;
    }
    // The benchmark's thread does the server's distribution work here: only the players' thread is
    // taken off.
    Run(
        state,
        [&](int64_t* at) {
            server.FeedLiveSecond(at);
            return true;
        },
        players, &index, [&] { return ProcessCPUSeconds() - players.CPUSeconds(); }, memory, memoryBase);
    players.Stop();
}

void BM_NginxRTMPPlayers(benchmark::State& state) {
    Nginx nginx;
    Server server;
    int64_t index = 0;
    if (!StartNginxFedByClientStream(state, nginx, server, &index)) return;
    const pid_t pid = nginx.pid;
    const std::vector<std::pair<std::string, std::function<double()>>> memory = {
        {"rss_kb_per_player", [pid] { return ResidentBytes(pid); }}};
    const std::vector<double> memoryBase = Sample(memory);
    PlayerSet players;
    for (int i = 0; i < state.range(0); ++i) {
        if (!players.Add(Protocol::kRTMP, nginx.port, "live", "bench")) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    Run(
        state,
        [&](int64_t* at) {
            server.FeedLiveSecond(at);
            return true;
        },
        players, &index, [pid] { return OtherProcessCPUSeconds(pid); }, memory, memoryBase);
    players.Stop();
}

#define PLAYER_ROWS(bm) BENCHMARK(bm)->Arg(10)->Arg(100)->Arg(500)->UseRealTime()->MinTime(3.0)
PLAYER_ROWS(BM_RelayServerRTMPGuests);
PLAYER_ROWS(BM_RelayServerHTTPFLVGuests);
PLAYER_ROWS(BM_RelayServerRTMPLiveViewers);
PLAYER_ROWS(BM_NginxRTMPPlayers);

// Before any benchmark runs (memory runs only: see FixMmapThresholdIfAsked).
const bool kMmapThresholdFixed = players::FixMmapThresholdIfAsked();

}  // namespace

BENCHMARK_MAIN();
