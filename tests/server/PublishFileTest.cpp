// File publishing between two relay servers on loopback: the requester's "Publish File" is stored by
// the server under its downloads root and answered with the file's address.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Utf8.h"
#include "recording/RemoteFilePublishingMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

// Collects the answers to publications. The mutex keeps callbacks apart from one another; the
// tests read the vectors without it, which holds only because they first wait for `replies` to
// reach the expected count and have no further request pending at that point.
class RecordingPublisher : public IFilePublisherCB {
  public:
    void OnSuccess(uint32_t dwCookie, const std::u16string& wstrAddress) override {
        CMutualExclusionLock lock(m_mutex);
        cookies.push_back(dwCookie);
        addresses.push_back(wstrAddress);
        // Raised last, after the vectors are filled: a test that sees the new count may read them
        // at once. Counting earlier would let it read a vector that is still growing.
        ++replies;
    }
    void OnFailure(uint32_t dwCookie, int32_t iError) override {
        CMutualExclusionLock lock(m_mutex);
        cookies.push_back(dwCookie);
        errors.push_back(iError);
        ++replies;
    }
    std::atomic<int> replies{0};
    std::vector<uint32_t> cookies;
    std::vector<std::u16string> addresses;
    std::vector<int32_t> errors;

  private:
    CMutualExclusion m_mutex;
};

class PublishFileTest : public TwoManagersFixture {};

TEST_F(PublishFileTest, PublishedFileIsStoredUnderADistinctNameAndItsAddressReturned) {
    TempDirectory storage;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    // The requester logs to its own logger, so the later check for "File request refused" in
    // `logger` looks at the server's side.
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    // The requester's user is logged in on its conversation (publishing is for logged-in users).
    CMessagingConnectionContext* pContext = ConnectRequester(server, requester, 1, u"publisher");
    ASSERT_NE(nullptr, pContext);

    RecordingPublisher publisher;
    const std::string first = "first published bytes";
    const std::string second = "second, same name";
    // A non-zero result means that the request was taken, not that the file is stored; the outcome
    // comes later through the publisher, marked with the cookie 11.
    ASSERT_NE(0, requester.manager->PublishFileToServer(pContext, &publisher, 11, u"", u"note.txt",
                                                        reinterpret_cast<const uint8_t*>(first.data()),
                                                        static_cast<int32_t>(first.size())));
    // The second file is sent only after this answer. That fixes the order of the cookies as 11,
    // 12 and ties addresses[0] to the first content.
    const bool bReplied = WaitFor([&] { return publisher.replies.load() == 1; });
    if (!bReplied) DumpLogs(&requesterLogger, kLogLevelChatter);
    ASSERT_TRUE(bReplied);
    ASSERT_NE(0, requester.manager->PublishFileToServer(pContext, &publisher, 12, u"", u"note.txt",
                                                        reinterpret_cast<const uint8_t*>(second.data()),
                                                        static_cast<int32_t>(second.size())));
    ASSERT_TRUE(WaitFor([&] { return publisher.replies.load() == 2; }));
    if (!publisher.errors.empty()) DumpLogs(nullptr, kLogLevelNormal);
    // Checked before the addresses, because a failure adds a cookie and an error but no address,
    // and the indexes would no longer match.
    ASSERT_TRUE(publisher.errors.empty()) << publisher.errors[0];
    ASSERT_EQ(2u, publisher.addresses.size());
    EXPECT_EQ((std::vector<uint32_t>{11, 12}), publisher.cookies);
    EXPECT_NE(publisher.addresses[0], publisher.addresses[1]);
    // Each address names its own file; the second never replaced the first.
    const std::string prefix = "http://127.0.0.1:12654/Downloads/";
    const std::string contents[] = {first, second};
    for (size_t i = 0; i < 2; ++i) {
        const std::string address = WideToUTF8(publisher.addresses[i]);
        // The prefix must stand at the very start. What follows it is the stored name, which the
        // server keeps under "dl/" in the storage directory.
        ASSERT_EQ(0u, address.find(prefix)) << address;
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(TempDirectory::ReadBytes(storage.Join("dl/" + address.substr(prefix.size())), &bytes));
        EXPECT_EQ(contents[i], std::string(bytes.begin(), bytes.end()));
    }
    // An answered request leaves the map, so nothing in it still refers to the publisher.
    EXPECT_EQ(0u, requester.manager->GetRemoteFilePublishingMap()->GetCount());

    // A name that is not a plain file name is refused before it reaches the storage; the requester
    // hears of it.
    ASSERT_NE(0, requester.manager->PublishFileToServer(pContext, &publisher, 13, u"", u"../escape.txt",
                                                        reinterpret_cast<const uint8_t*>(first.data()),
                                                        static_cast<int32_t>(first.size())));
    ASSERT_TRUE(WaitFor([&] { return publisher.replies.load() == 3; }));
    EXPECT_EQ((std::vector<int32_t>{1}), publisher.errors);
    EXPECT_TRUE(logger.Contains(u"File request refused"));
    std::vector<unsigned char> none;
    // From "dl/", the name "../escape.txt" would lead to the storage directory itself, so that is
    // where a stray file would show up.
    EXPECT_FALSE(TempDirectory::ReadBytes(storage.Join("escape.txt"), &none));
    EXPECT_EQ(0u, requester.manager->GetRemoteFilePublishingMap()->GetCount());
}

// A local device's publication goes over the conversation this side opened to its server, whole even
// when it is larger than an ordinary message, and a callback forgotten before the answer is not called.
TEST_F(PublishFileTest, DeviceFilePublicationTakesTheServerConversationAndCarriesLargeFiles) {
    TempDirectory storage;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(StartFileServer(server, storage));
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    RecordingPublisher publisher;
    // The publication has no conversation to travel on until ConnectRequester has run, so it
    // returns 0 and leaves no reply to be counted later.
    EXPECT_EQ(0, requester.manager->PublishDeviceFile(&publisher, 1, u"early.bin", nullptr, 0));  // no server yet
    ASSERT_NE(nullptr, ConnectRequester(server, requester, 1, u"publisher"));

    // 3 << 20 is 3,145,728 bytes. The content varies with the position (the first bytes are 0x00,
    // 0xDD, 0xBB), so a lost or swapped piece changes the comparison, which a block of equal bytes
    // would not show.
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
    ASSERT_NE(0, requester.manager->PublishDeviceFile(&publisher, 21, u"large.bin",
                                                      reinterpret_cast<const uint8_t*>(large.data()),
                                                      static_cast<int32_t>(large.size())));
    ASSERT_TRUE(WaitFor([&] { return publisher.replies.load() == 1; }, 20'000));
    ASSERT_TRUE(publisher.errors.empty()) << publisher.errors[0];
    const std::string address = WideToUTF8(publisher.addresses[0]);
    const std::string prefix = "http://127.0.0.1:12654/Downloads/";
    ASSERT_EQ(0u, address.find(prefix)) << address;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(TempDirectory::ReadBytes(storage.Join("dl/" + address.substr(prefix.size())), &bytes));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(large == std::string(bytes.begin(), bytes.end()));

    RecordingPublisher forgotten;
    ASSERT_NE(0, requester.manager->PublishDeviceFile(&forgotten, 22, u"small.bin",
                                                      reinterpret_cast<const uint8_t*>(large.data()), 10));
    // The publisher is forgotten right after sending, while its answer may still be on the way. It
    // also leaves scope before the requester does, so its entry has to be gone by then.
    requester.manager->ForgetFilePublisher(&forgotten);
    EXPECT_EQ(0u, requester.manager->GetRemoteFilePublishingMap()->GetCount());
}

}  // namespace
