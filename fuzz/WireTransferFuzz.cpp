// fuzz-links: qvx_sensors
// Arbitrary transfers from the coordinator through a fake read pipe, the USB wire connection and the
// wire link thread's receive loop (partial headers and data, zero-length and over-long transfers, bad
// CRCs, recovery and reconnects) into a sensor devices map. Input: a sequence of transfers, each one
// length byte and that many bytes; the length byte 255 stands for a transfer over 64 KiB. Besides
// crashes and sanitizer reports, checks that the connection never serves more bytes than asked.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Sticky.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WinUSBWireConnection.h"
#include "sensors/WirePipes.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

struct SScript {
    std::mutex Mutex;
    std::vector<std::vector<uint8_t>> Transfers;
    size_t Next = 0;
    std::atomic<bool> Exhausted{false};
};

class FakePipe final : public IWirePipe {
  public:
    FakePipe(SScript& script, EWirePipe which) : m_script(script), m_which(which) {}
    SWirePipeResult Write(const uint8_t*, size_t length, int32_t) override {
        SWirePipeResult result;
        result.Status = m_interrupted ? EWirePipeStatus::kInterrupted : EWirePipeStatus::kDone;
        result.Bytes = m_interrupted ? 0 : length;
        return result;
    }
    SWirePipeResult Read(uint8_t* buffer, size_t capacity) override {
        Check(m_which == EWirePipe::kRead);
        SWirePipeResult result;
        std::lock_guard<std::mutex> lock(m_script.Mutex);
        if (m_interrupted) {
            result.Status = EWirePipeStatus::kInterrupted;
            return result;
        }
        if (m_script.Next >= m_script.Transfers.size()) {
            m_script.Exhausted = true;
            result.Error = 19;
            return result;
        }
        const std::vector<uint8_t>& transfer = m_script.Transfers[m_script.Next++];
        if (transfer.size() > capacity) {
            result.Error = 90;
            return result;
        }
        std::copy(transfer.begin(), transfer.end(), buffer);
        result.Status = EWirePipeStatus::kDone;
        result.Bytes = transfer.size();
        return result;
    }
    void Interrupt() override { m_interrupted = true; }

  private:
    SScript& m_script;
    EWirePipe m_which;
    std::atomic<bool> m_interrupted{false};
};

class FakeBus final : public IWireBus {
  public:
    explicit FakeBus(SScript& script) : m_script(script) {}
    int32_t CountCoordinators() override { return m_script.Exhausted ? 0 : 1; }
    std::unique_ptr<IWirePipe> OpenPipe(int32_t, EWirePipe which) override {
        return std::make_unique<FakePipe>(m_script, which);
    }

  private:
    SScript& m_script;
};

// The receive loop without its waits: recovery and back-off run at once.
class FastExtension : public CWSControlWebExtension {
  protected:
    bool WaitForStop(uint32_t) override { return CWSControlWebExtension::WaitForStop(0); }
};

// Checks that Receive never serves more than asked.
class CheckedWire final : public IWireConnection {
  public:
    explicit CheckedWire(IWireConnection* inner) : m_inner(inner) {}
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void Disconnect() override { m_inner->Disconnect(); }
    int32_t Send(const void* data, int32_t length) override { return m_inner->Send(data, length); }
    int32_t Receive(void* buffer, int32_t length) override {
        const int32_t got = m_inner->Receive(buffer, length);
        Check(got <= length);
        return got;
    }
    int32_t GetConnectionState() override { return m_inner->GetConnectionState(); }
    int32_t Reconnect() override { return m_inner->Reconnect(); }

  private:
    CStickyPtr<IWireConnection> m_inner;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SScript script;
    for (size_t at = 0; at < size && script.Transfers.size() < 64;) {
        const size_t length = data[at++];
        if (length == 255) {
            script.Transfers.emplace_back(CWinUSBWireConnection::kMaxTransferSize + 1, 0);
            continue;
        }
        const size_t take = std::min(length, size - at);
        script.Transfers.emplace_back(data + at, data + at + take);
        at += take;
    }
    CStickyPtr<CWinUSBWireConnection> connection =
        MakeSticky<CWinUSBWireConnection>(std::make_unique<FakeBus>(script));
    Check(connection->Connect());
    CheckedWire wire(connection.Get());
    CStickyPtr<FastExtension> extension = MakeSticky<FastExtension>();
    extension->SetWireConnection(&wire);
    extension->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!script.Exhausted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    extension->Stop();
    return 0;
}
