// The manager's side of a guest monitor channel that an automatic connection served: when that
// connection ends, the manager (its host) takes the guest out of the guest monitors, whatever state
// it had reached; other guests stay.
#include <gtest/gtest.h>

#include "media/GuestMonitorChannel.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/support/MemoryLogger.h"

namespace {

TEST(AutomaticConnectionGuestTest, TheHostReleasesTheGuestOfAnEndedAutomaticConnection) {
    CMemoryLogger logger;
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetLogger(&logger);
    CStickyPtr<CGuestMonitorChannel> served = MakeSticky<CGuestMonitorChannel>(7, 0, -1);
    CStickyPtr<CGuestMonitorChannel> other = MakeSticky<CGuestMonitorChannel>(7, -1, 0);
    const int32_t iServed = manager->AddGuestMonitorChannel(served.Get());
    const int32_t iOther = manager->AddGuestMonitorChannel(other.Get());
    ASSERT_GT(iServed, 0);
    ASSERT_GT(iOther, 0);
    served->SetState(CGuestMonitorChannel::gsPlaying);

    IAutomaticConnectionHost* pHost = manager.Get();
    pHost->ReleaseGuestMonitorChannel(served.Get());
    CStickyPtr<CGuestMonitorChannel> found;
    EXPECT_EQ(nullptr, manager->FindGuestMonitorChannel(iServed, found));
    EXPECT_EQ(CGuestMonitorChannel::gsSetUp, served->GetState());
    EXPECT_EQ(other.Get(), manager->FindGuestMonitorChannel(iOther, found));
    pHost->ReleaseGuestMonitorChannel(nullptr);  // nothing to release
    manager->ReleaseAllResources();
}

}  // namespace
