// The push devices map and its devices file: registration, pings, ping replies, removal, and the
// file's form, mode and reading back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/JSONObject.h"
#include "foundation/Scheduler.h"
#include "foundation/Utf8.h"
#include "platform/PrivateFile.h"
#include "records/CaptureDeviceCommand.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevicesFile.h"
#include "server/push/FCMDevicesMap.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/TempDirectory.h"

namespace {

// Keeps each removal with its reason copied into a string. The tests read `removed` without the
// lock, after the map call that caused the removal has returned.
class RecordingCallback : public IFCMDevicesCallback {
  public:
    void DeviceRemoved(int32_t iDeviceId, const char* szReason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        removed.emplace_back(iDeviceId, szReason);
    }
    std::vector<std::pair<int32_t, std::string>> removed;

  private:
    std::mutex m_mutex;
};

// Gives each test an empty directory and a map that saves to devices.xml in it. The member order
// matters: `map` is declared last, so the clients, callback and logger it is given exist before it
// and are destroyed after it, and `directory` is ready when the constructor asks for the path.
class PushDevicesTest : public ::testing::Test {
  protected:
    PushDevicesTest() : map(&clients, &callback) {
        map.SetLogger(&logger);
        map.SetFilePath(UTF8ToWide(FilePath().data(), FilePath().size()));
    }
    std::string FilePath() const { return directory.Join("devices.xml"); }
    std::string FileText() const {
        std::vector<unsigned char> bytes;
        // A missing file reads as empty text, which lets a test tell "not written" from "written"
        // without a separate check.
        if (!TempDirectory::ReadBytes(FilePath(), &bytes)) return "";
        return std::string(bytes.begin(), bytes.end());
    }
    int32_t Register(const std::string& app, const std::string& token, int32_t id) {
        // Starts at -1, which no test expects, so a 0 in a test shows that SetDevice itself
        // reported "no earlier id".
        int32_t previous = -1;
        map.SetDevice(scheduler.Get(), app, token, "relay.example", id, previous);
        return previous;
    }
    // Builds the data of a device's answer. The id is passed as text so that a test can send one
    // that is not a number, and the reason is left out altogether when it is empty.
    static CJSONObjectPtr Reply(const std::string& response, const std::string& id,
                                const std::string& reason = "") {
        CJSONObjectPtr data = CJSONObjectPtr::Create();
        data.SetMemberUTF8(u"response", response);
        data.SetMemberUTF8(u"device_id", id);
        if (!reason.empty()) data.SetMemberUTF8(u"reason", reason);
        return data;
    }

    TempDirectory directory;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
    CFCMClients clients;
    RecordingCallback callback;
    CFCMDevicesMap map;
};

TEST_F(PushDevicesTest, RegisteredDeviceIsInBothMapsAndItsFileIsPrivateWithoutPassword) {
    EXPECT_EQ(0, Register("app", "tok-1", 17));
    EXPECT_TRUE(map.HasDevice(17));
    EXPECT_TRUE(map.HasPushDevice(17));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(nullptr, map.FindDevice(17, device));
    EXPECT_EQ("tok-1", device->GetToken());
    EXPECT_TRUE(logger.Contains(u"Adding FCM Device"));
    // 0600 is octal: read and write for the owner, nothing for the group or others.
    EXPECT_EQ(0600, platform::GetFileMode(FilePath().c_str()));
    const std::string text = FileText();
    EXPECT_NE(std::string::npos, text.find("qvx:Devices")) << text;
    EXPECT_NE(std::string::npos, text.find("qvx:DeviceID=\"17\"")) << text;
    EXPECT_NE(std::string::npos, text.find("qvx:ServerAddress=\"relay.example\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("Password")) << text;
    // Only the file itself is left: the temporary file was renamed over it.
    EXPECT_EQ(0, std::system(("test $(ls -A '" + directory.Path() + "' | wc -l) = 1").c_str()));
}

TEST_F(PushDevicesTest, SameRegistrationTwiceChangesNothingAndDoesNotSave) {
    Register("app", "tok-1", 17);
    // With the file deleted, a second save would bring it back, so its absence afterwards proves
    // that nothing was written.
    ASSERT_EQ(0, std::remove(FilePath().c_str()));
    EXPECT_EQ(0, Register("app", "tok-1", 17));
    EXPECT_TRUE(FileText().empty());  // not written again
}

TEST_F(PushDevicesTest, KnownPairUnderNewIdMovesAndReportsTheOldId) {
    Register("app", "tok-1", 17);
    // The application and token identify the device here, so the entry moves from 17 to 18 instead
    // of being doubled, and the old id is returned to the caller.
    EXPECT_EQ(17, Register("app", "tok-1", 18));
    EXPECT_FALSE(map.HasDevice(17));
    EXPECT_TRUE(map.HasDevice(18));
    EXPECT_EQ(1u, map.GetCount());
    EXPECT_NE(std::string::npos, FileText().find("qvx:DeviceID=\"18\""));
}

TEST_F(PushDevicesTest, KnownIdWithNewTokenTakesItAndSupersedesADeviceThatHeldTheToken) {
    Register("app", "tok-1", 17);
    Register("app", "tok-2", 30);
    // Device 17 now registers with the token of device 30: device 30's registration is superseded.
    EXPECT_EQ(30, Register("app", "tok-2", 17));
    EXPECT_FALSE(map.HasDevice(30));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(nullptr, map.FindDevice(17, device));
    EXPECT_EQ("tok-2", device->GetToken());
    EXPECT_EQ(0, map.RemoveDevice("app", "tok-1"));
    EXPECT_EQ(17, map.RemoveDevice("app", "tok-2"));
    EXPECT_EQ(0u, map.GetCount());
}

TEST_F(PushDevicesTest, DeviceThatNeverAnswersIsDroppedAtThe25thPingAndAPongStartsTheCountAgain) {
    Register("app", "tok-1", 17);
    // Ten pings first, so that the pong has something to reset. Had the count gone on from ten,
    // the longer loop below would reach the limit ten pings early and fail.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(map.PingDevice(17));
    map.HandleResponse("app", "tok-1", Reply("Pong", "17"));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(nullptr, map.FindDevice(17, device));
    EXPECT_EQ(0, device->GetUnansweredPings());
    EXPECT_EQ(1, device->GetPongs());
    EXPECT_GT(device->GetLastPongTime(), 0);
    for (int i = 0; i < CFCMDevicesMap::kMaxUnansweredPings; ++i) EXPECT_TRUE(map.PingDevice(17)) << i;
    EXPECT_TRUE(callback.removed.empty());
    // The ping after the last permitted one removes the device, reports it and saves the file. The
    // result tells whether the device is still there, not whether a message went out: the earlier
    // pings returned true although their sending failed.
    EXPECT_FALSE(map.PingDevice(17));
    ASSERT_EQ(1u, callback.removed.size());
    EXPECT_EQ(17, callback.removed[0].first);
    EXPECT_EQ("did not respond to pings", callback.removed[0].second);
    EXPECT_FALSE(map.HasDevice(17));
    EXPECT_EQ(std::string::npos, FileText().find("qvx:DeviceID=\"17\""));
    EXPECT_FALSE(map.PingDevice(17));  // the ping chain ends
    // No push client exists for the application: each ping's send failure was logged.
    EXPECT_TRUE(logger.Contains(u"Failed to enqueue ping device message"));
}

TEST_F(PushDevicesTest, PingRepliesAreValidOnlyFromTheRegisteredTokenAndApplication) {
    Register("app", "tok-1", 17);
    // Leaves one unanswered ping, so that a wrongly accepted reply would show as a count of 0 at
    // the end.
    map.PingDevice(17);
    struct Case {
        const char* name;
        std::string app;
        std::string token;
        CJSONObjectPtr data;
        bool valid;
    };
    // Each row changes a single value of the reply that would be valid: app, tok-1 and 17. The id
    // "17x" must not be read as 17 by stopping at the first non-digit.
    const Case cases[] = {
        {"other token", "app", "tok-9", Reply("Pong", "17"), false},
        {"other application", "other", "tok-1", Reply("Pong", "17"), false},
        {"unknown id", "app", "tok-1", Reply("Pong", "99"), false},
        {"id not a number", "app", "tok-1", Reply("Pong", "17x"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row; otherwise the search could find the entry of an earlier reply.
        logger.Clear();
        map.HandleResponse(c.app, c.token, c.data);
        const CMemoryLogger::SEntry entry = logger.Find(u"FCM Pong");
        ASSERT_EQ(kLogLevelNormal, entry.Level);
        EXPECT_EQ(u"False", CMemoryLogger::Parameter(entry, u"Valid"));
    }
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(nullptr, map.FindDevice(17, device));
    EXPECT_EQ(1, device->GetUnansweredPings());
    EXPECT_EQ(0, device->GetPongs());
}

TEST_F(PushDevicesTest, ErrorInvalidParametersRemovesTheDevice) {
    Register("app", "tok-1", 17);
    // An error alone does not remove a device; the reason text decides. The single removal counted
    // below shows that this first reply reported nothing.
    map.HandleResponse("app", "tok-1", Reply("Error", "17", "Something else"));
    EXPECT_TRUE(map.HasDevice(17));
    map.HandleResponse("app", "tok-1", Reply("Error", "17", "Invalid parameters"));
    EXPECT_FALSE(map.HasDevice(17));
    ASSERT_EQ(1u, callback.removed.size());
    EXPECT_EQ("device connection parameters changed", callback.removed[0].second);
}

TEST_F(PushDevicesTest, DevicesFileIsReadBackByANewMapAndTheirPingsStart) {
    Register("app", "tok-1", 17);
    Register("app", "tok-2", 5);
    CFCMDevicesMap restarted(&clients, &callback);
    restarted.SetFilePath(UTF8ToWide(FilePath().data(), FilePath().size()));
    // A scheduler of its own keeps the pings started by the fixture's registrations out of the
    // queue length checked below.
    CStickyPtr<CScheduler> other = MakeSticky<CScheduler>();
    EXPECT_EQ(2, restarted.Load(other.Get()));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(nullptr, restarted.FindDevice(5, device));
    EXPECT_EQ("tok-2", device->GetToken());
    EXPECT_EQ("relay.example", device->GetServerAddress());
    EXPECT_EQ(2, other->GetQueueLength());  // the first pings are queued
    // Loading again adds nothing: the devices are known.
    EXPECT_EQ(0, restarted.Load(other.Get()));
}

TEST(PushDevicesFileTest, UntrustedEntriesAreSkipped) {
    // Two of the seven entries survive. Id 0 and the entry without a token are dropped, the second
    // id 3 and the second use of token t3 lose to the first entry, and an element with another
    // name is passed over. An empty server address is no reason to drop an entry, so id 8 stays.
    const std::string text =
        "<?xml version='1.0'?><qvx:Devices xmlns:qvx='urn:quorvex:qvx'>"
        "<qvx:Device qvx:DeviceID='3' qvx:ApplicationName='a' qvx:Token='t3' qvx:ServerAddress='h'/>"
        "<qvx:Device qvx:DeviceID='0' qvx:ApplicationName='a' qvx:Token='t0' qvx:ServerAddress='h'/>"
        "<qvx:Device qvx:DeviceID='4' qvx:ApplicationName='a' qvx:ServerAddress='h'/>"
        "<qvx:Device qvx:DeviceID='3' qvx:ApplicationName='a' qvx:Token='other' qvx:ServerAddress='h'/>"
        "<qvx:Device qvx:DeviceID='6' qvx:ApplicationName='a' qvx:Token='t3' qvx:ServerAddress='h'/>"
        "<qvx:Other qvx:DeviceID='7' qvx:ApplicationName='a' qvx:Token='t7' qvx:ServerAddress='h'/>"
        "<qvx:Device qvx:DeviceID='8' qvx:ApplicationName='a' qvx:Token='t8' qvx:ServerAddress=''/>"
        "</qvx:Devices>";
    FCMDeviceList devices;
    ASSERT_TRUE(ParseFCMDevicesFile(text.data(), text.size(), devices));
    ASSERT_EQ(2u, devices.size());
    // The kept entries come in the order of the file, and for a repeated id the first one counts.
    EXPECT_EQ(3, devices[0]->GetDeviceId());
    EXPECT_EQ(8, devices[1]->GetDeviceId());
    FCMDeviceList none;
    const std::string wrongRoot = "<qvx:Users xmlns:qvx='urn:quorvex:qvx'/>";
    // A wrong root and broken XML fail the whole parse and leave the list empty, whereas a bad
    // entry costs just that entry.
    EXPECT_FALSE(ParseFCMDevicesFile(wrongRoot.data(), wrongRoot.size(), none));
    EXPECT_FALSE(ParseFCMDevicesFile("<unclosed", 9, none));
    EXPECT_TRUE(none.empty());
}

TEST(PushDeviceTest, CommandWithoutNotificationTextIsStoredAndNothingIsSent) {
    CFCMClients clients;  // no client: any send would fail
    CStickyPtr<CFCMDevice> device = MakeSticky<CFCMDevice>("app", "tok", "h", 9);
    SCaptureDeviceCommand command;
    command.Type = 3;  // no push notification for this type
    // True although there is no client, because type 3 needs no sending and so nothing can fail.
    EXPECT_TRUE(device->NotifyDeviceAndStoreCommand(&clients, command, nullptr, u"alice"));
    EXPECT_EQ(1u, device->GetQueuedCommandCount());
    SCaptureDeviceCommand text;
    text.Type = 79;  // "Text message": a notification is sent, and fails without a client
    // The result speaks of the notification, not of the storing: it is false here, yet the command
    // joins the queue and the count goes from 1 to 2.
    EXPECT_FALSE(device->NotifyDeviceAndStoreCommand(&clients, text, nullptr, u"alice"));
    EXPECT_EQ(2u, device->GetQueuedCommandCount());
    EXPECT_EQ(0, device->SendPendingDeviceCommands(nullptr));  // no conversation: none sent
    // The call takes the commands out of the queue even when it sends none, so they are not there
    // for a later conversation.
    EXPECT_EQ(0u, device->GetQueuedCommandCount());
}

}  // namespace
