#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/HttpResponse.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WireConnection.h"

// Test-owned doubles of the sensor pages: AddRef/Release count holders but never delete.

// A wire that only tells its state (csConnected unless the test says otherwise); nothing travels.
class StateWire final : public IWireConnection {
  public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void Disconnect() override {}
    int32_t Send(const void*, int32_t length) override { return length; }
    int32_t Receive(void*, int32_t) override { return -1; }
    int32_t GetConnectionState() override { return m_state.load(); }
    int32_t Reconnect() override { return kReconnected; }
    void SetState(int32_t state) { m_state.store(state); }

  private:
    std::atomic<int32_t> m_state{csConnected};
    std::atomic<int32_t> m_refs{0};
};

// Collects the bytes of one HTTP response.
class CapturedReply final : public IHttpResponseSink {
  public:
    int Send(const uint8_t* data, int length) override {
        if (m_bRefuse) return 0;
        m_bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    void Refuse() { m_bRefuse = true; }
    const std::string& Bytes() const { return m_bytes; }
    // The status line, e.g. "HTTP/1.1 200 OK".
    std::string Status() const { return m_bytes.substr(0, m_bytes.find("\r\n")); }
    // The value of header `name`, empty when absent.
    std::string Header(const std::string& name) const;
    std::string Body() const;

  private:
    std::string m_bytes;
    bool m_bRefuse = false;
};

// The control extension with SendToWire recorded instead of written to a wire.
class RecordingWebExtension : public CWSControlWebExtension {
  public:
    struct SFrame {
        uint8_t Command;
        uint8_t Index;
        uint16_t Address;
        std::vector<uint8_t> Data;
        bool operator==(const SFrame& other) const = default;
    };
    bool SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                    const uint8_t* data) override;
    std::vector<SFrame> Frames();
    void ClearFrames();

  private:
    std::mutex m_mutex;
    std::vector<SFrame> m_frames;
};
