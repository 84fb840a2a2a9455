#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "server/MessagingProtocolManagement.h"

namespace {

using ContextRef = CStickyPtr<CMessagingConnectionContext>;

ContextRef Conversation(uint32_t dwId) {
    ContextRef context = MakeSticky<CMessagingConnectionContext>();
    context->SetContextId(dwId);
    return context;
}

// The relay gate ("Enable Media Messages") is one conversation's: turning it off stops only that
// conversation's messages, however often it is set, until it is turned on again or the conversation's
// state is dropped at its end.
TEST(ConversationRelayFlagTest, GateStopsOnlyItsOwnConversationUntilOpenedOrDropped) {
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    ContextRef first = Conversation(11);
    ContextRef second = Conversation(12);
    const auto relays = [&](const ContextRef& context) {
        return manager->IsContextRelayEnabled(context.Get());
    };
    EXPECT_TRUE(relays(first));
    EXPECT_TRUE(relays(second));

    manager->SetContextRelayEnabled(first.Get(), false);
    manager->SetContextRelayEnabled(first.Get(), false);  // set twice, still one closed gate
    EXPECT_FALSE(relays(first));
    EXPECT_TRUE(relays(second));
    manager->SetContextRelayEnabled(second.Get(), false);
    manager->SetContextRelayEnabled(second.Get(), true);
    EXPECT_FALSE(relays(first));
    EXPECT_TRUE(relays(second));
    manager->SetContextRelayEnabled(first.Get(), true);
    EXPECT_TRUE(relays(first));

    // A conversation that ends with its gate closed leaves the others relaying; one that comes later
    // under the same id starts open.
    manager->SetContextRelayEnabled(first.Get(), false);
    manager->SetContextRelayEnabled(second.Get(), false);
    manager->ReleaseConversationMonitorState(first.Get());
    EXPECT_TRUE(relays(first));
    EXPECT_FALSE(relays(second));
    manager->ReleaseConversationMonitorState(second.Get());
    EXPECT_TRUE(relays(second));
    manager->SetContextRelayEnabled(second.Get(), true);  // on a new state: nothing to count back
    EXPECT_TRUE(relays(first));
    manager->SetContextRelayEnabled(first.Get(), false);
    EXPECT_FALSE(relays(first));
    EXPECT_TRUE(relays(second));
    manager->ReleaseAllResources();
}

}  // namespace
