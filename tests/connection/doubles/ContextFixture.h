#pragma once
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/connection/doubles/FakeMessagingManager.h"
#include "tests/support/MemoryLogger.h"

// A connection context started on an in-memory connection with a recording manager and logger, as the
// relay manager starts the contexts of accepted conversations. Members are destroyed in reverse
// order, so the context (declared last) lets go of the others first.
struct ContextFixture {
    FakeMessagingManager manager;
    FakeInternetConnection connection;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();

    ContextFixture() {
        context->SetSleepFunction([](uint32_t) {});
    }
    // The tasks the context scheduled on the manager's scheduler (never run here) hold references to
    // it: releasing its resources removes them, so the context goes with the fixture.
    ~ContextFixture() { context->ReleaseResources(); }

    // Starts the context as an accepted (server-side) or outgoing conversation.
    bool Start(bool serverSide = true, int32_t format = cfUnknown, int32_t baseSeconds = 60) {
        context->SetTimeouts(baseSeconds, serverSide);
        return context->StartTCPClientConnection(&manager, &connection, serverSide, "127.0.0.9", "127.0.0.9",
                                                 5555, false, &logger, nullptr, format, false);
    }
    // One reading pass with the conversation lock held, as the manager makes it on a data event.
    bool Pass() {
        context->Lock(INFINITE);
        const bool result = context->Converse();
        context->Unlock();
        return result;
    }
    bool Feed(const std::string& bytes) {
        connection.AddInput(bytes);
        return Pass();
    }
};

// "<qvx:Message …>" with the given children, as one document.
inline std::string XmlMessage(const std::string& children) {
    return "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">" + children + "</qvx:Message>";
}
