/*
 * Checks the messages that a device sends up to its manager: each test acts on the device and then
 * reads the manager's recorded messages, with their attachments and modes. Port changes, removals,
 * encoder control values and the device's own image each have their own message type, and refused
 * or unchanged input sends nothing. A contact alarm goes another way, into the device's queue of
 * text messages. Status changes are first gathered as bits in a mask, and UpdateDeviceStatus later
 * sends and clears them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/Utf8.h"
#include "tests/device/doubles/DeviceFixture.h"
#include "tests/support/TempDirectory.h"

namespace {

using UpwardMessagesTest = DeviceFixture;

TEST_F(UpwardMessagesTest, DynamicInputPortIsSentWhenNewOrChanged) {
    // A new port is reported even when its value equals its default; here both are 0.
    ASSERT_TRUE(device->SetDynamicInputPort(u"Door", 0, 0));
    ASSERT_TRUE(device->SetDynamicInputPort(u"Window", 1, 0));
    EXPECT_FALSE(device->SetDynamicInputPort(u"Door", 0, 0));  // nothing changed
    EXPECT_FALSE(device->SetDynamicInputPort(u"", 1, 0));      // refused
    // Four calls but two messages: the repeated value and the empty name both return false and
    // send nothing.
    ASSERT_EQ(manager.messages.size(), 2u);
    const SMonitorMessage& window = manager.messages[1].Message;
    EXPECT_EQ(window.Type, 17);
    EXPECT_EQ(window.DeviceID, 4242);
    EXPECT_EQ(window.Name, u"Window");
    // Window has index 1 because Door comes before it in name order.
    EXPECT_EQ(window.Index, 1);
    EXPECT_EQ(window.Value, 1);
    EXPECT_EQ(window.DefaultValue, 0);
    for (int32_t mode : manager.modes) EXPECT_EQ(mode, 4);
}

TEST_F(UpwardMessagesTest, OnlyAnInputAwayFromItsDefaultRaisesTheContactAlarm) {
    device->Status().PhoneTextEnable = true;
    // The test provides all the alarm's settings up front: text messages enabled, one phone entry
    // and the contact alarm rule. The port value is then the only thing that varies.
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Ann", u"+111", false}};
    device->Rules().SendOnContactAlarm = true;
    // The first call makes the port known at its default, which is no alarm. The change to 1 then
    // differs from the default 0 and queues one message.
    ASSERT_TRUE(device->SetDynamicInputPort(u"Door", 0, 0));
    EXPECT_TRUE(device->GetQueuedSMS().empty());
    ASSERT_TRUE(device->SetDynamicInputPort(u"Door", 1, 0));
    ASSERT_EQ(device->GetQueuedSMS().size(), 1u);
    EXPECT_EQ(device->GetQueuedSMS()[0].Text, u"Ann,\nFrom 4242\nAlarm from: Door\n");
}

TEST_F(UpwardMessagesTest, OutputPortsAndRemovalsCarryTheirIndex) {
    // The extension keeps its ports in name order.
    ASSERT_TRUE(device->SetDynamicOutputPort(u"Siren", 1));
    ASSERT_TRUE(device->SetDynamicOutputPort(u"Lamp", 0));
    ASSERT_TRUE(device->SetDynamicInputPort(u"Door", 0, 0));
    EXPECT_FALSE(device->SetDynamicOutputPort(u"", 0));
    // Siren was sent with index 0 while it was alone, but Lamp now sorts before it, so its removal
    // carries index 1. The index must be taken before the port is erased.
    ASSERT_TRUE(device->RemoveDynamicOutputPort(u"Siren"));
    EXPECT_FALSE(device->RemoveDynamicOutputPort(u"Siren"));
    ASSERT_TRUE(device->RemoveDynamicInputPort(u"Door"));
    EXPECT_FALSE(device->RemoveDynamicInputPort(u"Gate"));
    struct Expected {
        int32_t type;
        const char16_t* name;
        int32_t index;
    };
    // Type 17 is an input change, 18 an output change, 19 an input removal and 20 an output
    // removal. Refused calls leave no entry, so five rows cover the whole list.
    const Expected expected[] = {
        {18, u"Siren", 0}, {18, u"Lamp", 0}, {17, u"Door", 0}, {20, u"Siren", 1}, {19, u"Door", 0}};
    ASSERT_EQ(manager.messages.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(manager.messages[i].Message.Type, expected[i].type) << i;
        EXPECT_EQ(manager.messages[i].Message.Name, expected[i].name) << i;
        EXPECT_EQ(manager.messages[i].Message.Index, expected[i].index) << i;
    }
}

TEST_F(UpwardMessagesTest, EncoderControlValueChangeCopiesTheCommand) {
    SCaptureDeviceCommand command = Command(kCommandSetEncoderControlValue);
    command.MediaType = 1;
    command.MediaStreamDestination = 1;
    // Index and Control get different values, so a mix-up of the two fields would show.
    command.Index = 2;
    command.Control = 3;
    command.ValueText = u"high";
    device->SendEncoderControlValueChange(command);
    ASSERT_EQ(manager.messages.size(), 1u);
    const SMonitorMessage& m = manager.messages[0].Message;
    EXPECT_EQ(m.Type, 25);
    EXPECT_EQ(m.MediaStreamDestination, 1);
    EXPECT_EQ(m.Index, 2);
    EXPECT_EQ(m.Control, 3);
    EXPECT_EQ(m.ValueText, u"high");
}

TEST_F(UpwardMessagesTest, SelfImageUpdateIsSentOnlyForAnotherHash) {
    TempDirectory directory;
    const std::string path = directory.WriteFile("face.jpg", std::string("\xff\xd8jpeg\x00bytes", 12));
    // The hash is given by the caller and compared as text with the one in the command; "abc" need
    // not be derived from the file's bytes.
    device->SetSelfImage(UTF8ToWide(path), "abc");
    SCaptureDeviceCommand command = Command(kCommandGetSelfImageUpdate);
    command.Hash = "abc";
    Run(command);
    EXPECT_TRUE(manager.messages.empty());
    // Another hash makes the device read the file and attach it. The message takes its extension
    // from the file name.
    command.Hash = "old";
    Run(command);
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 39);
    EXPECT_EQ(manager.messages[0].Message.MediaFileExtension, u"jpg");
    EXPECT_EQ(manager.messages[0].Message.BinaryDataSize, 12);
    EXPECT_EQ(std::string(manager.messages[0].Attachment.begin(), manager.messages[0].Attachment.end()),
              std::string("\xff\xd8jpeg\x00bytes", 12));

    // A file that cannot be read still sends the message, without an attachment.
    device->SetSelfImage(UTF8ToWide(directory.Join("gone.png")), "abc");
    Run(command);
    ASSERT_EQ(manager.messages.size(), 2u);
    EXPECT_EQ(manager.messages[1].Message.MediaFileExtension, u"png");
    EXPECT_TRUE(manager.messages[1].Attachment.empty());
}

TEST_F(UpwardMessagesTest, MessagesWithoutAManagerAreDropped) {
    // The manager object still exists after this; the device has only let go of it. Its empty list
    // therefore shows that nothing got through.
    device->Terminate();
    EXPECT_FALSE(device->SetDynamicInputPort(u"Door", 0, 0) && !manager.messages.empty());
    EXPECT_FALSE(device->SetSelfImageUpdate());
    EXPECT_TRUE(manager.messages.empty());
}

// The command thread and a scheduler task change the mask at once: no bit is lost.
TEST_F(UpwardMessagesTest, StatusBitsFromTwoThreadsAreAllKept) {
    // The device is held as not running while the bits gather, so they are still in the mask when
    // it is compared.
    device->SetRunning(false);
    std::thread other([&] {
        for (int i = 0; i < 5000; ++i) device->RequestStatusUpdate(kStatusChangeRules);
    });
    for (int i = 0; i < 5000; ++i) device->RequestStatusUpdate(kStatusChangeStatus);
    // The mask is read after the join, when no other thread can still change it.
    other.join();
    EXPECT_EQ(device->GetStatusChangeMask(), kStatusChangeStatus | kStatusChangeRules);
    device->SetRunning(true);
    device->UpdateDeviceStatus();
    EXPECT_EQ(device->GetStatusChangeMask(), 0u);
    // The 5000 requests for the rules share one bit, so one update sends the rules once.
    EXPECT_EQ(manager.rulesSent, 1);
}

}  // namespace
