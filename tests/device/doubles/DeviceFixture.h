#pragma once
#include <gtest/gtest.h>

#include "tests/device/doubles/RecordingDeviceManager.h"
#include "tests/device/doubles/TestCaptureDevice.h"
#include "tests/support/MemoryLogger.h"

// A prepared test device wired to a recording manager and a memory logger. The factory, manager and
// logger are declared before the device so that they outlive it.
class DeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        device = MakeSticky<CTestCaptureDevice>();
        device->SetCameraEngineFactory(&engines);
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        device->PrepareDevice(true);
        manager.events.clear();
        manager.messages.clear();
        logger.Clear();
    }

    void Run(const SCaptureDeviceCommand& command) { device->HandleCommand(nullptr, &command); }

    static SCaptureDeviceCommand Command(int32_t type) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 4242;
        return command;
    }

    // Log records with exactly this text.
    size_t LogCount(const std::u16string& text) const {
        size_t n = 0;
        for (const CMemoryLogger::SEntry& e : logger.Entries()) n += e.Text == text ? 1 : 0;
        return n;
    }

    CCountingCameraEngineFactory engines;
    CRecordingDeviceManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CTestCaptureDevice> device;
};
