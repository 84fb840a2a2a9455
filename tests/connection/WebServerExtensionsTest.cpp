/*
 * Tests how web requests are offered to registered extensions and how the dispatcher remembers,
 * per connection, which one answered. A request first goes to the connection's cached extension
 * and, if there is none or it refuses, to the registered ones in address order until one accepts.
 * The fake extensions write their calls to one shared journal, from which the tests read who was
 * asked, in what order and with which arguments. The context made for a connection holds a
 * reference to it, so the tests also follow reference counts through removal, destruction and a
 * context that an extension keeps. The last test registers extensions while several threads
 * dispatch.
 */
#include "connection/WebServerExtensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection/WebServerExtResponse.h"
#include "tests/connection/doubles/FakeWebConnection.h"
#include "tests/connection/doubles/FakeWebExtension.h"

namespace {

using SCall = FakeWebExtension::SCall;

// The object's reference count now.
int32_t RefCount(ISticky* object) {
    // Adds a reference and drops it again, because Release returns the count that remains. The
    // result is exact only while no other thread holds or drops references to the object.
    object->AddRef();
    return object->Release();
}

// The dispatcher is declared last and so destroyed first, while the extensions and the connection
// it refers to still exist.
class WebServerExtensionsTest : public ::testing::Test {
protected:
    // Makes `count` extensions and returns them in ascending address order (the dispatch order).
    std::vector<FakeWebExtension*> MakeExtensions(int count) {
        // Pointers are collected only after the loop, and the deque keeps elements in place when
        // it grows at the end, so they stay good if more are added.
        for (int i = 0; i < count; ++i) m_extensions.emplace_back(&m_journal);
        std::vector<FakeWebExtension*> sorted;
        for (auto& extension : m_extensions) sorted.push_back(&extension);
        // std::less gives a total order over pointers, which a bare < does not promise for
        // separate objects.
        std::sort(sorted.begin(), sorted.end(), std::less<FakeWebExtension*>());
        return sorted;
    }

    // The extensions the journal shows, in call order.
    std::vector<const FakeWebExtension*> Asked() const {
        std::vector<const FakeWebExtension*> asked;
        for (const SCall& call : m_journal) asked.push_back(call.pExtension);
        return asked;
    }

    // Gives null both when the connection has no context and when its context has no cached
    // extension. Tests that need to tell these apart check GetContextCount as well.
    IWebServerExtension* Cached(IWebServerConnectionContext* connection) const {
        const auto context = m_dispatch.FindContext(connection);
        return context ? context->GetCurrentExtension() : nullptr;
    }

    std::vector<SCall> m_journal;
    std::deque<FakeWebExtension> m_extensions;  // stable addresses
    CStickyPtr<FakeWebConnection> m_connection = MakeSticky<FakeWebConnection>();
    CWebServerExtensions m_dispatch;
};

// The three offers share one context, which is made even though nobody accepts. The null
// connection at the end is refused.
TEST_F(WebServerExtensionsTest, WithoutExtensionsEveryOfferIsRefusedAndNothingIsCached) {
    EXPECT_FALSE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    EXPECT_FALSE(m_dispatch.DispatchPost(m_connection.Get(), "/form", nullptr, 0));
    EXPECT_FALSE(m_dispatch.AcceptsLargeContent(m_connection.Get(), "/upload", 5000));
    EXPECT_EQ(m_dispatch.GetContextCount(), 1u);
    EXPECT_EQ(Cached(m_connection.Get()), nullptr);
    EXPECT_FALSE(m_dispatch.DispatchGet(nullptr, "/", true));
}

// The second registration and the null one leave the count at 1. The journal then shows that the
// extension registered twice is asked once.
TEST_F(WebServerExtensionsTest, RegisteringTheSameExtensionTwiceKeepsOneEntry) {
    const auto extensions = MakeExtensions(2);
    m_dispatch.RegisterExtension(extensions[0]);
    m_dispatch.RegisterExtension(extensions[0]);
    m_dispatch.RegisterExtension(nullptr);
    EXPECT_EQ(m_dispatch.GetExtensionCount(), 1u);
    m_dispatch.RegisterExtension(extensions[1]);
    EXPECT_EQ(m_dispatch.GetExtensionCount(), 2u);

    EXPECT_FALSE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    EXPECT_EQ(Asked(), (std::vector<const FakeWebExtension*>{extensions[0], extensions[1]}));
}

TEST_F(WebServerExtensionsTest, ExtensionsAreAskedInAscendingAddressOrderNotRegistrationOrder) {
    const auto extensions = MakeExtensions(4);
    // Registers in descending order, so a walk in registration order would give the reverse of
    // what is expected.
    for (auto it = extensions.rbegin(); it != extensions.rend(); ++it) m_dispatch.RegisterExtension(*it);
    EXPECT_FALSE(m_dispatch.DispatchGet(m_connection.Get(), "/x", true));
    EXPECT_EQ(Asked(), std::vector<const FakeWebExtension*>(extensions.begin(), extensions.end()));
}

// The walk ends at the first that accepts, so the third extension is never asked. The cache
// belongs to the connection and not to the method: the GET's extension is asked first for the
// POST.
TEST_F(WebServerExtensionsTest, AcceptingExtensionIsCachedAndAskedAloneNextTime) {
    const auto extensions = MakeExtensions(3);
    for (auto* extension : extensions) m_dispatch.RegisterExtension(extension);
    extensions[1]->m_bAccept = true;

    EXPECT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/a", true));
    EXPECT_EQ(Asked(), (std::vector<const FakeWebExtension*>{extensions[0], extensions[1]}));
    EXPECT_EQ(Cached(m_connection.Get()), extensions[1]);

    m_journal.clear();
    EXPECT_TRUE(m_dispatch.DispatchPost(m_connection.Get(), "/b", nullptr, 0));
    EXPECT_EQ(Asked(), (std::vector<const FakeWebExtension*>{extensions[1]}));

    // Another connection has its own cache.
    const auto other = MakeSticky<FakeWebConnection>();
    m_journal.clear();
    EXPECT_TRUE(m_dispatch.DispatchGet(other.Get(), "/a", true));
    // The new connection has nothing cached, so the walk starts from the first extension again and
    // asks two.
    EXPECT_EQ(m_journal.size(), 2u);
    EXPECT_EQ(m_dispatch.GetContextCount(), 2u);
}

// A refusal by the cached extension does not end the request. The full walk follows and does not
// skip the one that has just refused, so an extension must cope with being offered the same
// request twice.
TEST_F(WebServerExtensionsTest, RefusalOfTheCachedExtensionWalksAllIncludingIt) {
    const auto extensions = MakeExtensions(3);
    for (auto* extension : extensions) m_dispatch.RegisterExtension(extension);
    extensions[2]->m_bAccept = true;
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/a", true));
    ASSERT_EQ(Cached(m_connection.Get()), extensions[2]);

    // The cached one refuses; the last one in order now accepts only on its second ask.
    extensions[2]->m_bAccept = false;
    extensions[1]->m_bAccept = true;
    m_journal.clear();
    EXPECT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/b", true));
    // The cached extension 2 refuses, then the walk asks 0 and 1 and stops at 1, which becomes the
    // cached one. Extension 2 would have been asked again had 1 refused.
    EXPECT_EQ(Asked(), (std::vector<const FakeWebExtension*>{extensions[2], extensions[0], extensions[1]}));
    EXPECT_EQ(Cached(m_connection.Get()), extensions[1]);

    // Nobody accepts: all are asked (the cached one twice) and the cache is cleared.
    extensions[1]->m_bAccept = false;
    m_journal.clear();
    EXPECT_FALSE(m_dispatch.DispatchGet(m_connection.Get(), "/c", true));
    // Extension 1 is asked first as the cached one and again in its place in the walk: 1, 0, 1, 2.
    EXPECT_EQ(Asked(), (std::vector<const FakeWebExtension*>{extensions[1], extensions[0], extensions[1],
                                                              extensions[2]}));
    EXPECT_EQ(Cached(m_connection.Get()), nullptr);

    // So a following ready-to-write event calls no extension.
    m_journal.clear();
    m_dispatch.ContinueWithReadBlock(m_connection.Get());
    EXPECT_TRUE(m_journal.empty());
}

// Targets arrive as sent, with the query and an undecoded %20, so decoding is left to the
// extension. The false in the second call asks for the headers without a body.
TEST_F(WebServerExtensionsTest, RequestsReachTheExtensionWithTheirArguments) {
    const auto extensions = MakeExtensions(1);
    m_dispatch.RegisterExtension(extensions[0]);
    extensions[0]->m_bAccept = true;
    const std::string body = "a=1&b=2";

    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/page?context_id=4&x=%20", true));
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/page", false));  // HEAD
    ASSERT_TRUE(m_dispatch.DispatchPost(m_connection.Get(), "/form?q",
                                        reinterpret_cast<const uint8_t*>(body.data()),
                                        static_cast<int32_t>(body.size())));
    ASSERT_TRUE(m_dispatch.AcceptsLargeContent(m_connection.Get(), "/upload", 1 << 20));
    ASSERT_EQ(m_journal.size(), 4u);
    EXPECT_EQ(m_journal[0].strOperation, "get");
    EXPECT_EQ(m_journal[0].strTarget, "/page?context_id=4&x=%20");
    EXPECT_TRUE(m_journal[0].bSendBody);
    EXPECT_FALSE(m_journal[1].bSendBody);
    EXPECT_EQ(m_journal[2].strOperation, "post");
    EXPECT_EQ(m_journal[2].strTarget, "/form?q");
    EXPECT_EQ(m_journal[2].strBody, body);
    EXPECT_EQ(m_journal[3].strOperation, "large");
    EXPECT_EQ(m_journal[3].iLength, 1 << 20);
    // One context per connection, reused for every request.
    for (const SCall& call : m_journal) EXPECT_EQ(call.pContext, m_dispatch.FindContext(m_connection.Get()).Get());
}

// The limit is inclusive: 4096 bytes are accepted with an empty journal, and 4097 is the first
// length for which the extensions decide.
TEST_F(WebServerExtensionsTest, BodiesUpTo4096BytesAreKeptWithoutAskingTheExtensions) {
    const auto extensions = MakeExtensions(1);
    m_dispatch.RegisterExtension(extensions[0]);
    EXPECT_TRUE(m_dispatch.AcceptsBody(m_connection.Get(), "/form", 0));
    EXPECT_TRUE(m_dispatch.AcceptsBody(m_connection.Get(), "/form", 4096));
    EXPECT_TRUE(m_journal.empty());
    EXPECT_FALSE(m_dispatch.AcceptsBody(m_connection.Get(), "/form", 4097));
    ASSERT_EQ(m_journal.size(), 1u);
    EXPECT_EQ(m_journal[0].iLength, 4097);
    extensions[0]->m_bAccept = true;
    EXPECT_TRUE(m_dispatch.AcceptsBody(m_connection.Get(), "/form", 4097));
}

// Looking up or continuing a connection must not create a context, as that would take a reference
// to a connection that has made no request.
TEST_F(WebServerExtensionsTest, ReadyToWriteWithoutRequestMakesNoContextAndCallsNothing) {
    const auto extensions = MakeExtensions(2);
    for (auto* extension : extensions) m_dispatch.RegisterExtension(extension);
    m_dispatch.ContinueWithReadBlock(m_connection.Get());
    EXPECT_TRUE(m_journal.empty());
    EXPECT_EQ(m_dispatch.GetContextCount(), 0u);
    EXPECT_FALSE(m_dispatch.FindContext(m_connection.Get()));
    EXPECT_EQ(RefCount(m_connection.Get()), 1);  // not held by the dispatch

    // The first request makes the context; a request no extension took leaves nothing to continue.
    EXPECT_FALSE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    m_journal.clear();
    m_dispatch.ContinueWithReadBlock(m_connection.Get());
    EXPECT_TRUE(m_journal.empty());
    EXPECT_EQ(m_dispatch.GetContextCount(), 1u);
}

// The event goes to the extension that took the last request and not to the first in order, since
// that is the one with a reply under way.
TEST_F(WebServerExtensionsTest, ReadyToWriteGoesToTheCachedExtension) {
    const auto extensions = MakeExtensions(2);
    for (auto* extension : extensions) m_dispatch.RegisterExtension(extension);
    extensions[1]->m_bAccept = true;
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/file", true));
    m_journal.clear();
    m_dispatch.ContinueWithReadBlock(m_connection.Get());
    ASSERT_EQ(m_journal.size(), 1u);
    EXPECT_EQ(m_journal[0].pExtension, extensions[1]);
    EXPECT_EQ(m_journal[0].strOperation, "continue");
}

TEST_F(WebServerExtensionsTest, RemovingAConnectionReleasesItsContextAndTheConnection) {
    EXPECT_EQ(RefCount(m_connection.Get()), 1);
    m_dispatch.RemoveConnection(m_connection.Get());  // no context: nothing happens
    EXPECT_EQ(m_dispatch.GetContextCount(), 0u);

    // The request is refused, as no extension is registered, but it still makes the context that
    // takes the second reference.
    m_dispatch.DispatchGet(m_connection.Get(), "/", true);
    EXPECT_EQ(RefCount(m_connection.Get()), 2);  // the context holds the connection
    m_dispatch.RemoveConnection(m_connection.Get());
    EXPECT_EQ(m_dispatch.GetContextCount(), 0u);
    EXPECT_EQ(RefCount(m_connection.Get()), 1);
    // A repeated removal finds no context and must not release the connection a second time.
    m_dispatch.RemoveConnection(m_connection.Get());
    EXPECT_EQ(RefCount(m_connection.Get()), 1);
}

TEST_F(WebServerExtensionsTest, ContextKeptByAnExtensionOutlivesItsRemoval) {
    const auto extensions = MakeExtensions(1);
    m_dispatch.RegisterExtension(extensions[0]);
    extensions[0]->m_bAccept = true;
    CStickyPtr<IWebServerExtContext> kept;
    // Assigning to the sticky pointer takes a reference of its own, which keeps the context alive
    // after the dispatcher lets go.
    extensions[0]->m_fnDuringCall = [&kept](IWebServerExtContext* context) { kept = context; };
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/long", true));
    m_dispatch.RemoveConnection(m_connection.Get());
    // One reference is the fixture's and one is the kept context's, although the dispatcher no
    // longer knows the connection.
    EXPECT_EQ(RefCount(m_connection.Get()), 2);
    EXPECT_TRUE(kept->WriteData("late", 4));
    EXPECT_EQ(m_connection->m_strSent, "late");
    // Dropping the last reference to the context releases the connection with it.
    kept = nullptr;
    EXPECT_EQ(RefCount(m_connection.Get()), 1);
}

// Uses a local dispatcher so that its destructor runs inside the test. One connection was used for
// a GET and the other for a POST, and both have to be released.
TEST_F(WebServerExtensionsTest, DestroyingTheDispatchReleasesEveryConnection) {
    const auto second = MakeSticky<FakeWebConnection>();
    {
        CWebServerExtensions dispatch;
        dispatch.DispatchGet(m_connection.Get(), "/", true);
        dispatch.DispatchPost(second.Get(), "/form", nullptr, 0);
        EXPECT_EQ(RefCount(second.Get()), 2);
    }
    EXPECT_EQ(RefCount(m_connection.Get()), 1);
    EXPECT_EQ(RefCount(second.Get()), 1);
}

// The connection stores one word per extension, so a value written by one is not seen by the
// other. The second extension adds B0 twice, 0 to B0 to 160, which shows that its word lasts from
// one request to the next.
TEST_F(WebServerExtensionsTest, EachExtensionGetsItsOwnConnectionWord) {
    const auto extensions = MakeExtensions(2);
    for (auto* extension : extensions) m_dispatch.RegisterExtension(extension);
    extensions[0]->m_fnDuringCall = [](IWebServerExtContext* context) { *context->GetConnectionData() = 0xA; };
    extensions[1]->m_fnDuringCall = [](IWebServerExtContext* context) {
        uintptr_t* word = context->GetConnectionData();
        *word = *word + 0xB0;  // starts at 0, then keeps what it stored
    };
    extensions[1]->m_bAccept = true;
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    EXPECT_EQ(m_connection->m_mapWords.size(), 2u);
    EXPECT_EQ(m_connection->m_mapWords[extensions[0]], 0xAu);
    EXPECT_EQ(m_connection->m_mapWords[extensions[1]], 0x160u);
}

TEST_F(WebServerExtensionsTest, ContextForwardsTheRequestAndTheConnection) {
    m_connection->m_strHost = "10.1.2.3:12654";
    m_connection->m_strAuthorization = "Basic dTpw";
    m_connection->m_strCookie = "usid=abc==";
    m_connection->m_strBoundary = "----b";
    m_connection->m_dwContextId = 77;
    m_connection->m_bHasRange = true;
    m_connection->m_llRangeFirst = 100;
    m_connection->m_llRangeLength = 501;
    m_connection->m_dwWriteRoom = 65536;

    // Does nothing when called; the test only compares its address with the one that reached the
    // connection.
    struct Agent final : IWebClientAgent {
        void ContinueWithReadBlock() override {}
    } agent;
    const auto extensions = MakeExtensions(1);
    m_dispatch.RegisterExtension(extensions[0]);
    extensions[0]->m_bAccept = true;
    // The checks run inside the dispatched call, because the request texts can be read only while
    // a request is being handled.
    extensions[0]->m_fnDuringCall = [&](IWebServerExtContext* context) {
        EXPECT_STREQ(context->GetRequestHost(), "10.1.2.3:12654");
        EXPECT_STREQ(context->GetRequestAuthorization(), "Basic dTpw");
        EXPECT_STREQ(context->GetRequestCookie(), "usid=abc==");
        EXPECT_STREQ(context->GetRequestContentType(), "----b");
        EXPECT_EQ(context->GetContextId(), 77u);
        // Starts at -1 so that the values must come from the call; in the second half, where there
        // is no range, both must be set to 0.
        int64_t first = -1;
        int64_t length = -1;
        EXPECT_TRUE(context->GetRequestRange(&first, &length));
        EXPECT_EQ(first, 100);
        EXPECT_EQ(length, 501);
        EXPECT_EQ(context->GetAvailableWriteQueueLength(), 65536u);
        context->SetWebClientAgent(&agent);
        const std::string page = "<p>ok</p>";
        EXPECT_TRUE(SendHttpResponse(200, "OK", "text/html", true, reinterpret_cast<const uint8_t*>(page.data()),
                                     static_cast<int>(page.size()), context));
    };
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
    EXPECT_EQ(m_connection->m_pAgent, &agent);
    // Content-Length is 9, the bytes of "<p>ok</p>", and an empty line separates the headers from
    // the body.
    EXPECT_EQ(m_connection->m_strSent,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>ok</p>");

    // Without a request being handled the texts are null and no range is given.
    m_connection->m_bHasRequest = false;
    m_connection->m_bHasRange = false;
    m_connection->m_bRefuseSends = true;
    extensions[0]->m_fnDuringCall = [](IWebServerExtContext* context) {
        EXPECT_EQ(context->GetRequestHost(), nullptr);
        EXPECT_EQ(context->GetRequestCookie(), nullptr);
        int64_t first = -1;
        int64_t length = -1;
        EXPECT_FALSE(context->GetRequestRange(&first, &length));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(length, 0);
        EXPECT_FALSE(context->WriteData("x", 1));
        EXPECT_FALSE(context->WriteData(nullptr, 1));
    };
    ASSERT_TRUE(m_dispatch.DispatchGet(m_connection.Get(), "/", true));
}

// Registers five extensions while four threads send requests. Which thread sees which extension
// first is left to chance, so the checks cover only what holds in every order: something was
// accepted, all six are registered, and later requests are taken.
TEST_F(WebServerExtensionsTest, ConnectionsDispatchFromSeveralThreadsWhileExtensionsRegister) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 300;
    constexpr int kMaxRequests = 10'000'000;
    // The journal is not thread-safe: these extensions answer without recording.
    struct Silent final : IWebServerExtension {
        // Atomic because several threads may be in HandleGet of one extension together. The plain
        // accept flag is set before the extension is registered and not changed afterwards.
        std::atomic<int> calls{0};
        bool accept = false;
        bool HandleGet(IWebServerExtContext*, const char*, bool) override {
            ++calls;
            return accept;
        }
        bool HandlePost(IWebServerExtContext*, const char*, const uint8_t*, int32_t) override { return accept; }
        bool AcceptsLargeContent(IWebServerExtContext*, const char*, int32_t) override { return accept; }
        void FreeReplyBuffer(void*) override {}
        void ContinueWithReadBlock(IWebServerExtContext*) override {}
    };
    std::deque<Silent> silent(6);
    // Only the last to be registered accepts, so requests are refused until registration is
    // complete.
    silent[5].accept = true;
    m_dispatch.RegisterExtension(&silent[0]);

    std::vector<CStickyPtr<FakeWebConnection>> connections;
    // Each thread has its own connection, so what the threads share is the dispatcher and its
    // extensions.
    for (int t = 0; t < kThreads; ++t) connections.push_back(MakeSticky<FakeWebConnection>());
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread goes on past kRequests until a request was taken, so fast threads cannot all
            // finish before the accepting extension is registered (bounded by kMaxRequests).
            for (int i = 0; i < kRequests || (accepted.load() == 0 && i < kMaxRequests); ++i) {
                if (m_dispatch.DispatchGet(connections[t].Get(), "/", true)) ++accepted;
                // Drops the context after every 50 requests, so contexts are made and removed
                // while others are in use, and the cache has to be filled again.
                if (i % 50 == 49) m_dispatch.RemoveConnection(connections[t].Get());
            }
        });
    }
    for (int i = 1; i < 6; ++i) m_dispatch.RegisterExtension(&silent[i]);
    for (auto& thread : threads) thread.join();
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(m_dispatch.GetExtensionCount(), 6u);
    // Once every extension is registered, every request is taken.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(m_dispatch.DispatchGet(connections[t].Get(), "/", true));
    // Requests after a thread's last removal may have left a context, and the one above certainly
    // made one. Removing it must bring the count back to the test's own reference.
    m_dispatch.RemoveConnection(connections[0].Get());
    EXPECT_EQ(RefCount(connections[0].Get()), 1);
}

}  // namespace
