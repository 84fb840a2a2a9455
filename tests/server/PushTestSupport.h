#pragma once
// The stand-in push service (tests/tools/xmpp_push_server.py) run by the push client tests: a TLS 1.0
// XMPP endpoint on loopback with a certificate made by openssl for the test, steered through a control
// directory and reporting through an events file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/WaitUntil.h"

namespace push_test {

constexpr int kServiceTimeLimitSeconds = 120;  // the stand-in ends by itself after this

inline std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A certificate and key made by openssl, with the certificate's DER form (the pin).
class TestCertificate {
  public:
    explicit TestCertificate(const TempDirectory& directory, const std::string& name) {
        m_cert = directory.Join(name + ".pem");
        m_key = directory.Join(name + ".key");
        const std::string der = directory.Join(name + ".der");
        const SShellResult made = RunShellWithInput(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=push.test -keyout '" + m_key +
                "' -out '" + m_cert + "' 2>/dev/null && openssl x509 -in '" + m_cert +
                "' -outform DER -out '" + der + "'",
            "", 60);
        EXPECT_EQ(0, made.exitCode) << "openssl must be installed (scripts/packages-test.txt)";
        const std::string bytes = ReadAll(der);
        m_der.assign(bytes.begin(), bytes.end());
    }
    const std::string& Cert() const { return m_cert; }
    const std::string& Key() const { return m_key; }
    const std::vector<uint8_t>& Der() const { return m_der; }

  private:
    std::string m_cert;
    std::string m_key;
    std::vector<uint8_t> m_der;
};

// One run of the stand-in. Start() launches it in the background (its process id is kept, and only
// that process is ended by Stop and the destructor).
class FakePushService {
  public:
    FakePushService(const TempDirectory& directory, const TestCertificate& certificate, std::string identity,
                    std::string serverKey)
        : m_directory(directory),
          m_certificate(certificate),
          m_identity(std::move(identity)),
          m_serverKey(std::move(serverKey)) {
        m_control = directory.Join("control");
        RunShellWithInput("mkdir -p '" + m_control + "'", "", 10);
    }
    ~FakePushService() { Stop(); }

    // Starts the stand-in on `port` (0: the system chooses) and waits until it listens.
    bool Start(uint32_t port = 0) {
        const std::string portFile = m_directory.Join("port");
        std::remove(portFile.c_str());
        const SShellResult started = RunShellWithInput(
            "python3 '" + SourcePath("tests/tools/xmpp_push_server.py") + "' --port " + std::to_string(port) +
                " --port-file '" + portFile + "' --cert '" + m_certificate.Cert() + "' --key '" +
                m_certificate.Key() + "' --events '" + Events() + "' --control '" + m_control +
                "' --identity '" + m_identity + "' --server-key '" + m_serverKey + "' --time-limit " +
                std::to_string(kServiceTimeLimitSeconds) + " >>'" + m_directory.Join("service.log") +
                "' 2>&1 </dev/null & echo $!",
            "", 10);
        m_pid = std::atoi(started.output.c_str());
        if (m_pid <= 0) return false;
        const bool listening = test_support::WaitUntil([&] { return !ReadAll(portFile).empty(); }, 30'000);
        if (listening) m_port = static_cast<uint32_t>(std::atoi(ReadAll(portFile).c_str()));
        return listening;
    }
    // Ends the stand-in (by its process id) and waits for it to be gone.
    void Stop() {
        if (m_pid <= 0) return;
        const std::string pid = std::to_string(m_pid);
        RunShellWithInput("kill " + pid + " 2>/dev/null", "", 10);
        test_support::WaitUntil(
            [&] { return RunShellWithInput("kill -0 " + pid + " 2>/dev/null", "", 10).exitCode != 0; },
            10'000);
        m_pid = -1;
    }
    uint32_t Port() const { return m_port; }
    std::string Events() const { return m_directory.Join("events.jsonl"); }
    std::string EventsText() const { return ReadAll(Events()); }
    // Number of events of `kind` so far.
    int Count(const std::string& kind) const {
        const std::string needle = "\"event\": \"" + kind + "\"";
        const std::string text = EventsText();
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }
    bool WaitForCount(const std::string& kind, int count, int timeoutMs = 20'000) const {
        return test_support::WaitUntil([&] { return Count(kind) >= count; }, timeoutMs);
    }
    // Sends `text` to the connected client as it is.
    void Inject(const std::string& text) {
        char name[32];
        std::snprintf(name, sizeof(name), "%06d.xml", ++m_injected);  // sent in name order
        const std::string temporary = m_directory.Join("inject.tmp");
        std::ofstream(temporary, std::ios::binary) << text;
        std::rename(temporary.c_str(), (m_control + "/" + std::string(name)).c_str());
    }
    // Drops the client's connection without a stream tail.
    void DropClient() { std::ofstream(m_control + "/close") << "close"; }

  private:
    const TempDirectory& m_directory;
    const TestCertificate& m_certificate;
    std::string m_identity;
    std::string m_serverKey;
    std::string m_control;
    int m_pid = -1;
    uint32_t m_port = 0;
    int m_injected = 0;
};

}  // namespace push_test
