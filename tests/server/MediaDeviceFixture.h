// A real manager on loopback with one Python media device (tests/server/scripts/media_device.py): the
// device logs in, announces one camera and one microphone, and sends its frames when the test writes
// "go" into the handshake folder. The fixture tells the device to finish (which ends any wait of the
// device at once) and waits for it at the end; when the test failed, it prints what the device did.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace media_device_test {

using live_samples::FramesFile;

// Waits (at most `timeoutMs`) until the manager knows the status device `iDeviceId` sends after its
// media ("Media device sent"): read behind the media on the same conversation, it means every packet
// the device sent has been handled. When it gives up, it prints the status the manager knows.
inline bool DeviceSentItsMedia(manager_test::RunningManager& server, int32_t iDeviceId, int timeoutMs) {
    CCaptureDeviceStatus status;
    const bool bSent = manager_test::WaitFor(
        [&] {
            return server.manager->GetLastDeviceStatus(iDeviceId, &status) &&
                   status.Name == u"Media device sent";
        },
        timeoutMs);
    if (!bSent) {
        const std::string name = WideToUTF8(status.Name);
        std::fprintf(stderr,
                     "The manager knows the status \"%s\" of device %d, not the one sent after its media.\n",
                     name.c_str(), iDeviceId);
    }
    return bSent;
}

class MediaDeviceFixture : public manager_test::ManagerLoopbackFixture {
  protected:
    ~MediaDeviceFixture() override {
        WriteBytesToFile(m_handshake + "/go", "1");
        WriteBytesToFile(m_handshake + "/finish", "1");
        if (!m_device.valid()) return;
        const std::string output = m_device.get();
        if (HasFailure()) std::fprintf(stderr, "The media device printed:\n%s", output.c_str());
    }

    // Starts device `iDeviceId` with `samples` and waits (bounded) until the manager knows its status:
    // one H.264 camera and one microphone. `strConfigExtra`, `strStatusExtra` and `strSentStatusExtra`
    // are XML put inside the device's configuration, its first status and the status it sends after its
    // media (input ports, their values ...).
    void ConnectDevice(manager_test::RunningManager& server, const live_samples::SSamples& samples,
                       int32_t iDeviceId, const std::string& strConfigExtra = "",
                       const std::string& strStatusExtra = "", const std::string& strSentStatusExtra = "") {
        std::filesystem::create_directory(m_handshake);
        const std::string frames = m_dir.File("frames.bin");
        ASSERT_TRUE(WriteBytesToFile(frames, FramesFile(samples)));
        std::string extras;
        if (!strConfigExtra.empty() || !strStatusExtra.empty() || !strSentStatusExtra.empty()) {
            const std::string files[3] = {m_dir.File("config_extra.xml"), m_dir.File("status_extra.xml"),
                                          m_dir.File("sent_status_extra.xml")};
            const std::string texts[3] = {strConfigExtra, strStatusExtra, strSentStatusExtra};
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(WriteBytesToFile(files[i], texts[i]));
                extras += " " + files[i];
            }
        }
        m_device = std::async(std::launch::async, [this, frames, iDeviceId, extras, port = server.TCPPort()] {
            return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/media_device.py") + " " +
                                         std::to_string(port) + " " + std::to_string(iDeviceId) + " " +
                                         frames + " " + m_handshake + extras,
                                     "", 150)
                .output;
        });
        CCaptureDeviceStatus status;
        ASSERT_TRUE(manager_test::WaitFor(
            [&] {
                return server.manager->GetLastDeviceStatus(iDeviceId, &status) &&
                       status.VideoChannels.size() == 1 && status.AudioChannels.size() == 1 &&
                       status.VideoChannels[0].Encoders[0].CompressionAlgorithm == 7;
            },
            60'000));
    }

    ScratchDirectory m_dir;
    std::string m_handshake = m_dir.File("hs");
    std::future<std::string> m_device;
};

}  // namespace media_device_test
