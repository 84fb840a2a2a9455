// A device's statuses relayed to several monitors over loopback sockets: every monitor reads the same
// bytes, each status whole and in the device's order, whether the server queues one shared text for
// all of them or a copy for one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDevice = 3001;
constexpr char kEnd[] = "</qvx:Message>";

std::string Message(const std::string& body) {
    return "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">" + body + "</qvx:Message>";
}

std::string Status(int index) {
    return Message("<qvx:CaptureDeviceStatus qvx:DeviceID=\"3001\"><qvx:Name>status-" +
                   std::to_string(index) +
                   "</qvx:Name><qvx:InputPorts><qvx:InputPort qvx:Name=\"door\" qvx:Value=\"" +
                   std::to_string(index & 1) + "\"/></qvx:InputPorts></qvx:CaptureDeviceStatus>");
}

// A connected loopback socket that gives up a read after 30 s; -1 when the connect failed.
int Connect(uint32_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads whole documents from `fd` until `count` statuses came (bounded by the socket's read timeout);
// the statuses' documents (status extensions too), in order. Other documents (the device's
// configuration) are skipped.
std::vector<std::string> ReadStatuses(int fd, size_t count, std::string& pending) {
    std::vector<std::string> statuses;
    char buffer[65536];
    for (int reads = 0; statuses.size() < count && reads < 100'000; ++reads) {
        size_t end;
        while (statuses.size() < count && (end = pending.find(kEnd)) != std::string::npos) {
            std::string document = pending.substr(0, end + sizeof(kEnd) - 1);
            pending.erase(0, end + sizeof(kEnd) - 1);
            if (document.find("<qvx:CaptureDeviceStatus") != std::string::npos)
                statuses.push_back(std::move(document));
        }
        if (statuses.size() == count) break;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
    }
    return statuses;
}

// Reads whole documents from `fd` (after those in `pending`) through the first that contains `marker`;
// `configured` becomes true when a document before it is the device's configuration. False when the
// marker did not come (bounded by the socket's read timeout).
bool ReadThrough(int fd, const std::string& marker, std::string& pending, bool& configured) {
    char buffer[65536];
    for (int reads = 0; reads < 100'000; ++reads) {
        size_t end;
        while ((end = pending.find(kEnd)) != std::string::npos) {
            const std::string document = pending.substr(0, end + sizeof(kEnd) - 1);
            pending.erase(0, end + sizeof(kEnd) - 1);
            if (document.find(marker) != std::string::npos) return true;
            if (document.find("<qvx:CaptureDeviceConfig") != std::string::npos) configured = true;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
    return false;
}

class MonitorStatusLoopbackTest : public ManagerLoopbackFixture {
  protected:
    // Starts `server` with device 3001 and `count` logged-in monitors (into `monitors`) that have been
    // told about the device and read every status so far; the device's socket, or -1.
    int StartWithMonitors(RunningManager& server, const ScratchDirectory& dir, int count, std::vector<int>& monitors,
                          std::vector<std::string>& pending) {
        const std::string access = dir.File("access.xml");
        if (!WriteBytesToFile(access, "<Access DefaultLevel='6'><Device ID='3001' Password='secret'/></Access>"))
            return -1;
        fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        if (!server.manager->LoadAccessFile(access) || !server.Start()) return -1;
        for (int i = 0; i < count; ++i) {
            monitors.push_back(Connect(server.TCPPort()));
            if (monitors.back() < 0 ||
                !SendAll(monitors.back(), Message("<qvx:MonitorIdentification><qvx:UserName>user" + std::to_string(i) +
                                                  "</qvx:UserName><qvx:Password>secret</qvx:Password>"
                                                  "</qvx:MonitorIdentification>")))
                return -1;
        }
        const int device = Connect(server.TCPPort());
        if (device < 0 || !SendAll(device, Message("<qvx:CaptureDeviceConfig qvx:DeviceModel=\"test\" "
                                                   "qvx:SoftwareVersion=\"1.0\" qvx:DeviceID=\"3001\" "
                                                   "qvx:Password=\"secret\"><qvx:VideoChannels qvx:Quantity=\"1\"/>"
                                                   "</qvx:CaptureDeviceConfig>")))
            return -1;
        if (!WaitFor([&] {
                return server.manager->IsDeviceKnown(kDevice) &&
                       server.manager->GetMonitorChannelsMap()->GetCount() == count;
            }))
            return -1;
        // A monitor hears of the device whole (its configuration and newest status) once its
        // conversation is ready; until then the device's statuses are not relayed to it. With two
        // polling threads the device may be sent whole on one thread while a status is relayed on the
        // other, so that status can come twice, before or after the configuration. Marker statuses
        // end the start: every monitor reads and drops everything through each marker, until all have
        // had the configuration; then one more marker, which comes after any such repeat.
        pending.assign(monitors.size(), std::string());
        std::vector<bool> configured(monitors.size(), false);
        bool last = false;
        for (int marker = kMarker; marker < kMarker + 8; ++marker) {
            if (!SendAll(device, Status(marker))) return -1;
            const std::string name = "<qvx:Name>status-" + std::to_string(marker) + "<";
            bool all = true;
            for (size_t m = 0; m < monitors.size(); ++m) {
                bool seen = configured[m];
                if (!ReadThrough(monitors[m], name, pending[m], seen)) return -1;
                configured[m] = seen;
                all = all && seen;
            }
            if (last) return device;
            last = all;
        }
        return -1;
    }
    static constexpr int kMarker = 100000;
};

TEST_F(MonitorStatusLoopbackTest, EveryMonitorReadsTheSameStatusBytesInTheDevicesOrder) {
    constexpr int kBatch = 40;  // more than one reading turn's worth
    for (int monitorsWanted : {1, 5}) {
        ScratchDirectory dir;
        RunningManager server(&provider, &traffic, &logger);
        std::vector<int> monitors;
        std::vector<std::string> pending;
        const int device = StartWithMonitors(server, dir, monitorsWanted, monitors, pending);
        ASSERT_GE(device, 0) << monitorsWanted;

        std::string batch;
        for (int i = 1; i <= kBatch; ++i) batch += Status(i);
        ASSERT_TRUE(SendAll(device, batch));
        std::vector<std::string> first;
        for (size_t m = 0; m < monitors.size(); ++m) {
            const std::vector<std::string> statuses = ReadStatuses(monitors[m], kBatch, pending[m]);
            ASSERT_EQ(static_cast<size_t>(kBatch), statuses.size()) << monitorsWanted << " monitor " << m;
            for (int i = 0; i < kBatch; ++i)
                EXPECT_EQ(statuses[i], Status(i + 1)) << monitorsWanted << " monitor " << m << " status " << i;
            if (m == 0) {
                first = statuses;
            } else {
                EXPECT_TRUE(statuses == first) << monitorsWanted << " monitor " << m;
            }
            EXPECT_TRUE(pending[m].empty()) << monitorsWanted << " monitor " << m;
        }
        for (int fd : monitors) ::close(fd);
        ::close(device);
    }
}

// A message of another kind among a device's statuses, all read in one dispatch, keeps its place for
// every monitor: the statuses before it reach the monitors before it, those after it after it.
TEST_F(MonitorStatusLoopbackTest, AMessageBetweenStatusesKeepsItsPlace) {
    for (int monitorsWanted : {1, 3}) {
        ScratchDirectory dir;
        RunningManager server(&provider, &traffic, &logger);
        std::vector<int> monitors;
        std::vector<std::string> pending;
        const int device = StartWithMonitors(server, dir, monitorsWanted, monitors, pending);
        ASSERT_GE(device, 0) << monitorsWanted;
        const std::string extension = Message(
            "<qvx:CaptureDeviceStatusExtension qvx:DeviceID=\"3001\"></qvx:CaptureDeviceStatusExtension>");
        std::string input;
        for (int i = 1; i <= 6; ++i) input += Status(i);
        input += extension;
        for (int i = 7; i <= 12; ++i) input += Status(i);
        ASSERT_TRUE(SendAll(device, input));
        for (size_t m = 0; m < monitors.size(); ++m) {
            // The statuses and the extension (both begin "<qvx:CaptureDeviceStatus"); the device's
            // configuration may come at any point and is skipped.
            const std::vector<std::string> documents = ReadStatuses(monitors[m], 13, pending[m]);
            ASSERT_EQ(documents.size(), 13u) << monitorsWanted << " monitor " << m;
            // The statuses byte for byte as the device sent them, the extension between them.
            for (int i = 0; i < 13; ++i) {
                if (i == 6)
                    EXPECT_NE(documents[i].find("<qvx:CaptureDeviceStatusExtension"), std::string::npos) << m;
                else
                    EXPECT_EQ(documents[i], Status(i < 6 ? i + 1 : i)) << monitorsWanted << " monitor " << m << " " << i;
            }
            EXPECT_TRUE(pending[m].empty()) << monitorsWanted << " monitor " << m;
        }
        for (int fd : monitors) ::close(fd);
        ::close(device);
    }
}

}  // namespace
