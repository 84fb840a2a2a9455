#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "records/FilePublisherCB.h"

class CCaptureDeviceBehaviorBase;

// Sends the address of a file a device published as an SMS text to the device's phone entries that
// take images, through the device's SMS queue (the path of the "Send SMS" command). A failed
// publication, or an address that no modem can carry, is logged as "SMS File Publishing Failure".
// Owned by its device behaviour, which outlives it. Called on the network thread that reads the
// server's reply (under the publishing map's lock); the device's SMS queue locks itself.
class CSMSFilePublisher final : public IFilePublisherCB {
  public:
    CSMSFilePublisher() = default;
    ~CSMSFilePublisher() = default;
    CSMSFilePublisher(const CSMSFilePublisher&) = delete;
    CSMSFilePublisher& operator=(const CSMSFilePublisher&) = delete;

    void SetOwner(CCaptureDeviceBehaviorBase* pOwner) { m_pOwner = pOwner; }
    void SetLogger(IXMLLogger* pLogger);

    void OnSuccess(uint32_t dwCookie, const std::u16string& wstrAddress) override;
    void OnFailure(uint32_t dwCookie, int32_t iError) override;

    // The "Error" of the failure record when the device has no modem to send the text with.
    static constexpr int32_t kNoModemError = -1;

  private:
    void LogFailure(int32_t iError);

    CCaptureDeviceBehaviorBase* m_pOwner = nullptr;  // not counted: the owner deletes this object
    CStickyPtr<IXMLLogger> m_pLogger;
};
