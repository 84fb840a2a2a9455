/*
 * Checks that a registered publication is matched by its token to the one reply that ends it. The
 * tests register publications for an SCallback, feed HandlePublishReply the messages built by
 * Reply, and compare its return value with what the callback recorded. A token is good for one
 * reply: after that, or after a disconnection, its entry is gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/RemoteFilePublishingMap.h"
#include "records/MaintenanceMessage.h"

namespace {

struct SCallback : IFilePublisherCB {
    void OnSuccess(uint32_t dwCookie, const std::u16string& wstrAddress) override {
        successes.push_back(dwCookie);
        address = wstrAddress;
    }
    void OnFailure(uint32_t dwCookie, int32_t iError) override {
        failures.push_back(dwCookie);
        error = iError;
    }
    std::vector<uint32_t> successes;
    std::vector<uint32_t> failures;
    std::u16string address;
    int32_t error = 0;
};

SMaintenanceMessage Reply(int32_t iToken, int32_t iResult) {
    SMaintenanceMessage message;
    message.Type = kMaintenanceFilePublished;
    message.ReceiveToken = iToken;
    message.Result = iResult;
    message.Address = u"http://127.0.0.1:12654/Downloads/10_11_12_a.txt";
    return message;
}

TEST(RemoteFilePublishingMapTest, ReplyReachesItsCallbackOnce) {
    CRemoteFilePublishingMap map;
    SCallback callback;
    const int32_t iToken = map.AddPublication(&callback, 7, nullptr);
    ASSERT_GT(iToken, 0);
    // A wrong Type is refused even with a valid token and must not use up the entry: the next call
    // with the same token still has to succeed.
    SMaintenanceMessage other = Reply(iToken, 0);
    other.Type = kMaintenancePublishFile;
    EXPECT_FALSE(map.HandlePublishReply(other));
    EXPECT_TRUE(map.HandlePublishReply(Reply(iToken, 0)));
    ASSERT_EQ(1u, callback.successes.size());
    EXPECT_EQ(7u, callback.successes[0]);
    EXPECT_EQ(u"http://127.0.0.1:12654/Downloads/10_11_12_a.txt", callback.address);
    EXPECT_FALSE(map.HandlePublishReply(Reply(iToken, 0)));
    EXPECT_EQ(1u, callback.successes.size());
}

TEST(RemoteFilePublishingMapTest, FailureCarriesTheServersResult) {
    CRemoteFilePublishingMap map;
    SCallback callback;
    const int32_t iToken = map.AddPublication(&callback, 3, nullptr);
    // A non-zero Result, here 5, still counts as handled, but goes to OnFailure with that number
    // as the error.
    EXPECT_TRUE(map.HandlePublishReply(Reply(iToken, 5)));
    ASSERT_EQ(1u, callback.failures.size());
    EXPECT_EQ(5, callback.error);
    EXPECT_TRUE(callback.successes.empty());
}

TEST(RemoteFilePublishingMapTest, UnknownTokensAndDroppedConnectionsAreIgnored) {
    CRemoteFilePublishingMap map;
    SCallback callback;
    const int32_t iFirst = map.AddPublication(&callback, 1, nullptr);
    const int32_t iSecond = map.AddPublication(&callback, 2, nullptr);
    EXPECT_NE(iFirst, iSecond);
    // A null callback gets token 0 and no entry, so the disconnection below drops 2 publications,
    // not 3.
    EXPECT_EQ(0, map.AddPublication(nullptr, 3, nullptr));
    EXPECT_FALSE(map.HandlePublishReply(Reply(iSecond + 100, 0)));
    // Both entries were added with a null connection, so null matches both; they go without a call
    // to the callback.
    EXPECT_EQ(2, map.HandleConnectionDisconnection(nullptr));
    EXPECT_EQ(0u, map.GetCount());
    EXPECT_FALSE(map.HandlePublishReply(Reply(iFirst, 0)));
    EXPECT_TRUE(callback.successes.empty());
    EXPECT_TRUE(callback.failures.empty());
}

}  // namespace
