/*
 * Records what a device asks of its modem, diagnostic channels and camera engines, so that tests
 * can compare the requests as plain values or text. The camera factory hands out engines that all
 * write to its one journal and return its one result. The records are plain containers without a
 * lock, so calls must not overlap between threads.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/CameraEngine.h"
#include "device/DeviceModem.h"

// A modem that records the switches it was given. Owned by the test (the count never deletes).
class CRecordingModem : public IDeviceModem {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    bool Enable(bool enable) override {
        switches.push_back(enable);
        return true;
    }
    std::atomic<int32_t> refs{0};
    std::vector<bool> switches;
};

// A diagnostic channel that records "start <i>" and "stop <i>". Owned by the test.
class CRecordingDiagnosticChannel : public IDiagnosticChannel {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Start(int32_t index) override { calls.push_back("start " + std::to_string(index)); }
    void Stop(int32_t index) override { calls.push_back("stop " + std::to_string(index)); }
    std::atomic<int32_t> refs{0};
    std::vector<std::string> calls;
};

// Camera engines that record every request as text ("move 7 up right 70 70 500", "recall 7 3", ...)
// into one journal shared by all of them, and answer `result`.
class CRecordingCameraEngineFactory : public ICameraEngineFactory {
  public:
    class CEngine : public ICameraEngineProtocol {
      public:
        // Holds the factory by reference, so the factory must outlive every engine it made.
        CEngine(CRecordingCameraEngineFactory& owner, int32_t kind) : m_owner(owner), m_kind(kind) {}

        uint32_t Move(const SCameraMoveParameters& p) override {
            // The protocol name comes first, so a full entry reads "pelco move 7 up right 70 70
            // 500": address, directions, pan speed, tilt speed, duration.
            std::string text = Prefix() + "move " + std::to_string(p.uiCameraAddress);
            // Each direction is tested on its own and in fixed order, so opposite flags set
            // together would both show up.
            if (p.bUp) text += " up";
            if (p.bDown) text += " down";
            if (p.bLeft) text += " left";
            if (p.bRight) text += " right";
            text += " " + std::to_string(p.uiPanSpeed) + " " + std::to_string(p.uiTiltSpeed) + " " +
                    std::to_string(p.iDurationMs);
            return Record(text);
        }
        uint32_t Zoom(const SCameraLensParameters& p) override {
            return Record(Prefix() + "zoom " + Lens(p));
        }
        uint32_t Focus(const SCameraLensParameters& p) override {
            return Record(Prefix() + "focus " + Lens(p));
        }
        uint32_t SetIris(const SCameraLensParameters& p) override {
            return Record(Prefix() + "iris " + Lens(p));
        }
        uint32_t SavePreset(uint8_t a, uint8_t n) override { return Record(Prefix() + "save " + Pair(a, n)); }
        uint32_t RecallPreset(uint8_t a, uint8_t n) override {
            return Record(Prefix() + "recall " + Pair(a, n));
        }
        uint32_t OpenMenu(uint8_t a) override { return Record(Prefix() + "menu " + std::to_string(a)); }
        uint32_t GoToPreset(uint8_t a, uint8_t n) override {
            return Record(Prefix() + "preset " + Pair(a, n));
        }

      private:
        // Any kind other than Pelco is labelled "visca ".
        std::string Prefix() const { return m_kind == kPtzProtocolPelco ? "pelco " : "visca "; }
        static std::string Lens(const SCameraLensParameters& p) {
            return std::to_string(p.uiCameraAddress) + " " + std::to_string(p.uiMode) + " " +
                   std::to_string(p.iDurationMs);
        }
        // std::to_string promotes the bytes to int, so they appear as numbers and not as
        // characters.
        static std::string Pair(uint8_t a, uint8_t n) { return std::to_string(a) + " " + std::to_string(n); }
        uint32_t Record(const std::string& text) {
            // Recorded whatever the result is, so a request answered with an error still appears
            // in the journal.
            m_owner.journal.push_back(text);
            // Read at each call, so changing `result` also affects engines created earlier.
            return m_owner.result;
        }
        CRecordingCameraEngineFactory& m_owner;
        int32_t m_kind;
    };

    // The sender and scheduler are ignored: an engine sends no bytes and queues no runs, it only
    // writes text.
    std::unique_ptr<ICameraEngineProtocol> CreateEngine(int32_t kind, ICameraEngineBufferSender*,
                                                        IScheduler*) override {
        return std::make_unique<CEngine>(*this, kind);
    }

    // Entries of all engines are mixed in call order; only the prefix tells the protocols apart.
    std::vector<std::string> journal;
    uint32_t result = kCameraResultDone;
};
