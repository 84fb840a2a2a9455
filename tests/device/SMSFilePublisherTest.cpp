// The SMS file publisher of a device: made by the device's preparation, it sends a published file's
// address through the device's SMS queue to the phone entries that take images, and logs "SMS File
// Publishing Failure" for a failed publication or a device with no modem to send it with.
#include <gtest/gtest.h>

#include <string>

#include "device/SMSFilePublisher.h"
#include "tests/device/doubles/DeviceExtras.h"
#include "tests/device/doubles/DeviceFixture.h"

namespace {

class SMSFilePublisherTest : public DeviceFixture {
  protected:
    // Publishes a small file and returns the callback the manager was given.
    IFilePublisherCB* Publish() {
        const std::string bytes = "snapshot bytes";
        EXPECT_NE(0, device->PublishFileBySMS(u"snap.jpg", reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<int32_t>(bytes.size())));
        EXPECT_EQ(u"snap.jpg", manager.publishedName);
        EXPECT_EQ(bytes, manager.publishedBytes);
        EXPECT_EQ(device->GetSMSFilePublisher(), manager.publisher);
        return manager.publisher;
    }
};

TEST_F(SMSFilePublisherTest, AddressGoesToEveryPhoneEntryThatTakesImages) {
    ASSERT_NE(nullptr, device->GetSMSFilePublisher());  // made by the preparation
    static CRecordingModem modem;  // outlives the fixture's device, which holds it
    device->AddModem(1, &modem);
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Ann", u"+111", true},
                                     STargetPhoneEntry{u"Bob", u"+222", false},
                                     STargetPhoneEntry{u"Cid", u"+333", true}};
    IFilePublisherCB* pCallback = Publish();
    ASSERT_NE(nullptr, pCallback);
    const std::u16string address = u"http://10.0.0.1:12654/Downloads/09_05_07_snap.jpg";
    pCallback->OnSuccess(0, address);
    const std::vector<SQueuedSMS> queued = device->GetQueuedSMS();
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(u"+111", queued[0].PhoneNumber);
    EXPECT_EQ(u"+333", queued[1].PhoneNumber);
    for (const SQueuedSMS& sms : queued) {
        EXPECT_EQ(address, sms.Text);
        EXPECT_EQ(0, sms.Kind);
    }
    EXPECT_EQ(0u, LogCount(u"SMS File Publishing Failure"));
}

TEST_F(SMSFilePublisherTest, FailuresAreLoggedAndNothingIsSent) {
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Ann", u"+111", true}};
    IFilePublisherCB* pCallback = Publish();
    ASSERT_NE(nullptr, pCallback);
    pCallback->OnFailure(0, 5);  // the server's result
    pCallback->OnSuccess(0, u"http://10.0.0.1:12654/Downloads/09_05_07_snap.jpg");  // no modem
    EXPECT_TRUE(device->GetQueuedSMS().empty());
    ASSERT_EQ(2u, LogCount(u"SMS File Publishing Failure"));
    std::vector<std::u16string> errors;
    for (const CMemoryLogger::SEntry& e : logger.Entries()) {
        if (e.Text != u"SMS File Publishing Failure") continue;
        for (const auto& [name, value] : e.Parameters) {
            if (name == u"Error") errors.push_back(value);
        }
    }
    EXPECT_EQ((std::vector<std::u16string>{u"5", u"-1"}), errors);
}

TEST_F(SMSFilePublisherTest, NoPhoneEntryTakingImagesSendsNothingAndIsNoFailure) {
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Bob", u"+222", false}};
    Publish()->OnSuccess(0, u"http://10.0.0.1:12654/Downloads/09_05_07_snap.jpg");
    EXPECT_TRUE(device->GetQueuedSMS().empty());
    EXPECT_EQ(0u, LogCount(u"SMS File Publishing Failure"));
}

}  // namespace
