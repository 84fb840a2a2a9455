#pragma once
#include <cstdint>
#include <string>

#include "device/FilePublisherCB.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"

// The device a published file's address is texted for: its phone entries that take images and its
// way of handing a text to its modem. A local device queues the texts in its own SMS queue; the relay
// server sends a remote device one "Send SMS" command per phone.
class ISMSImagePhones {
  public:
    // Hands `text` to the modem once for every phone entry that takes images. The count handed over
    // (0 with no such entry); -1, nothing sent, when such entries exist but the device has no modem.
    virtual int32_t QueueSMSToImagePhones(const std::u16string& text) = 0;

  protected:
    ~ISMSImagePhones() = default;
};

// Sends the address of a file a device published as an SMS text to the device's phone entries that
// take images, through the device's modem path (ISMSImagePhones). A failed publication, or an address
// that no modem can carry, is logged as "SMS File Publishing Failure". The owner outlives it. Called
// on the thread that learns the publication's outcome (a local device: the network thread that reads
// the server's reply, under the publishing map's lock; the relay server: its storage scheduler); the
// owner's modem path locks itself.
class CSMSFilePublisher final : public IFilePublisherCB {
  public:
    CSMSFilePublisher() = default;
    ~CSMSFilePublisher() = default;
    CSMSFilePublisher(const CSMSFilePublisher&) = delete;
    CSMSFilePublisher& operator=(const CSMSFilePublisher&) = delete;

    void SetOwner(ISMSImagePhones* pOwner) { m_pOwner = pOwner; }
    void SetLogger(IXMLLogger* pLogger);

    void OnSuccess(uint32_t dwCookie, const std::u16string& wstrAddress) override;
    void OnFailure(uint32_t dwCookie, int32_t iError) override;

    // The "Error" of the failure record when the device has no modem to send the text with.
    static constexpr int32_t kNoModemError = -1;

  private:
    void LogFailure(int32_t iError);

    ISMSImagePhones* m_pOwner = nullptr;  // not counted: the owner outlives this object
    CStickyPtr<IXMLLogger> m_pLogger;
};
