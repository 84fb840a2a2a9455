// bench-links: qvx_server
// HTTP download of one stored file from the relay server (an upload agent in HTTP mode streaming
// "/SoftwareUpdates/<name>") against nginx serving the same file from the same folder, both on
// loopback, with curl as the reader of both. Each iteration downloads the whole file once; the bytes
// per second of the two benchmarks give the ratio. nginx must be installed (scripts/packages.txt);
// without it the comparison reports an error and is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "foundation/Utf8.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int64_t kFileBytes = 64ll * 1024 * 1024;  // one download

// The folder with the file, the relay server and nginx, made once for both benchmarks.
struct SServers {
    SServers() {
        char szTemplate[] = "/tmp/qvx-bench-http-XXXXXX";
        const char* szDirectory = mkdtemp(szTemplate);
        if (szDirectory == nullptr) return;
        directory = szDirectory;
        std::ofstream file(directory + "/file.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::string block(1 << 20, '\0');
        for (int64_t written = 0; written < kFileBytes; written += static_cast<int64_t>(block.size())) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(&block[i], &value, 8);
            }
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        file.close();

        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);
        manager->SetFileTransferRoots(UTF8ToWide(directory), UTF8ToWide(directory), UTF8ToWide(directory));
        manager->StartPolling(&traffic, 2);
        if (manager->StartServers(&provider, "127.0.0.1", 0, 0))
            ourUrl = "http://127.0.0.1:" + std::to_string(manager->GetListeningTCPPort()) +
                     "/SoftwareUpdates/file.bin";

        // nginx on a port of its own choosing is not possible: take one from the relay server's + 1000.
        nginxPort = static_cast<int>(manager->GetListeningTCPPort() % 20000) + 30000;
        std::ofstream conf(directory + "/nginx.conf");
        conf << "daemon on;\nworker_processes 1;\npid " << directory << "/nginx.pid;\nerror_log " << directory
             << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n"
             << " client_body_temp_path " << directory << ";\n proxy_temp_path " << directory << ";\n"
             << " fastcgi_temp_path " << directory << ";\n uwsgi_temp_path " << directory << ";\n"
             << " scgi_temp_path " << directory << ";\n server {\n  listen 127.0.0.1:" << nginxPort
             << ";\n  root " << directory << ";\n }\n}\n";
        conf.close();
        if (std::system(("nginx -p " + directory + " -c " + directory + "/nginx.conf 2>/dev/null").c_str()) ==
            0)
            nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/file.bin";
    }
    ~SServers() {
        if (!nginxUrl.empty())
            std::system(
                ("nginx -p " + directory + " -c " + directory + "/nginx.conf -s stop 2>/dev/null").c_str());
        if (manager) {
            manager->DisconnectEverything();
            manager->ReleaseAllResources();
        }
        if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
    }

    std::string directory;
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    std::string ourUrl;
    std::string nginxUrl;
    int nginxPort = 0;
};

SServers& Servers() {
    static SServers servers;
    return servers;
}

// One whole download with curl; false when curl failed or the size differs.
bool Download(const std::string& strUrl) {
    FILE* pipe = popen(("curl -s --max-time 60 -o /dev/null -w '%{size_download}' " + strUrl).c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[64] = {};
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    const int status = pclose(pipe);
    return status == 0 && length > 0 && std::atoll(buffer) == kFileBytes;
}

void RunDownloads(benchmark::State& state, const std::string& strUrl) {
    if (strUrl.empty()) {
        state.SkipWithError("server not running");
        return;
    }
    for (auto _ : state) {
        if (!Download(strUrl)) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_RelayServerHTTPDownload(benchmark::State& state) {
    RunDownloads(state, Servers().ourUrl);
}
BENCHMARK(BM_RelayServerHTTPDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_NginxHTTPDownload(benchmark::State& state) {
    RunDownloads(state, Servers().nginxUrl);
}
BENCHMARK(BM_NginxHTTPDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
