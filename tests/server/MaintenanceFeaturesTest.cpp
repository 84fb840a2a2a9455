// "Send Features" and the local feature list: a conversation this side opened carries its local
// devices, whose "Device Allowed Features" go to the peer once the peer has asked for them, whichever
// of the peer's "Node Attributes" and "Send Features" comes first; "Ready" still goes out on the
// second of the two.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/DeviceTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/MemoryConnection.h"
#include "tests/support/MemoryLogger.h"

namespace {

// An in-memory connection that keeps what is sent on it.
class RecordingConnection : public MemoryConnection {
  public:
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        const int32_t iSent = MemoryConnection::Send(pData, iLength, pHandler);
        if (iSent > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.append(static_cast<const char*>(pData), static_cast<size_t>(iSent));
        }
        return iSent;
    }
    // What was sent since the last call.
    std::string Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string sent;
        sent.swap(m_sent);
        return sent;
    }

  private:
    std::mutex m_mutex;
    std::string m_sent;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

const std::string kFeatures = "qvx:Type=\"Device Allowed Features\"";
const std::string kReady = "qvx:Type=\"Ready\"";
const std::string kAsk = "qvx:Type=\"Send Features\"";
constexpr char kNodeAttributes[] =
    "<qvx:MaintenanceMessage qvx:Type=\"Node Attributes\"><qvx:ApplicationName>peer</qvx:ApplicationName>"
    "</qvx:MaintenanceMessage>";
constexpr char kSendFeatures[] = "<qvx:MaintenanceMessage qvx:Type=\"Send Features\"/>";

class MaintenanceFeaturesTest : public ::testing::Test {
  protected:
    MaintenanceFeaturesTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
        local = MakeSticky<FakeDeviceHandler>(5001);
        manager->RegisterCaptureDeviceHandler(local.Get());
    }
    ~MaintenanceFeaturesTest() override {
        Close();
        manager->ReleaseAllResources();
    }

    void Close() {
        if (!context) return;
        manager->HandleConnectionTermination(context.Get());
        context->ReleaseResources();
        context = CStickyPtr<CMessagingConnectionContext>();
    }

    // A new conversation; `bServerSide`: one the server accepted, else one it opened.
    void Open(bool bServerSide) {
        Close();
        connection = MakeSticky<RecordingConnection>();
        context = MakeSticky<CMessagingConnectionContext>();
        context->SetContextId(++dwLastContextId);  // as the connections set numbers them
        context->StartTCPClientConnection(manager.Get(), connection.Get(), bServerSide, "192.0.2.9",
                                          "192.0.2.9", 15000, false, nullptr, nullptr, cfXML, false);
        connection->Take();
    }

    // Delivers `element` as a maintenance message and returns what the conversation sent for it.
    std::string Deliver(const std::string& element) {
        SMessageBuffer buffer;
        buffer.strMessageText = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">" + element + "</qvx:Message>";
        const CXMLElementRef root = buffer.xmlDocument.LoadFromText(buffer.strMessageText);
        EXPECT_TRUE(root.IsValid());
        buffer.xmlCurrentElement = root.GetFirstChild();
        manager->HandleMaintenanceMessage(context.Get(), &buffer);
        buffer.xmlCurrentElement.Clear();
        return connection->Take();
    }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<FakeDeviceHandler> local;
    CStickyPtr<RecordingConnection> connection;
    CStickyPtr<CMessagingConnectionContext> context;
    uint32_t dwLastContextId = 100;
};

TEST_F(MaintenanceFeaturesTest, OpenedConversationSendsItsFeaturesOnceThePeerAsks) {
    // Whether the peer's "Send Features" comes before its "Node Attributes".
    for (const bool bAskFirst : {false, true}) {
        SCOPED_TRACE(bAskFirst ? "ask first" : "attributes first");
        Open(false);
        const std::string first = Deliver(bAskFirst ? kSendFeatures : kNodeAttributes);
        const std::string second = Deliver(bAskFirst ? kNodeAttributes : kSendFeatures);
        const std::string repeated = Deliver(kSendFeatures);
        // Node attributes always ask the peer for its features; "Ready" follows the second event.
        EXPECT_EQ(1u, Count(bAskFirst ? second : first, kAsk)) << first << "\n" << second;
        EXPECT_EQ(0u, Count(first, kReady));
        EXPECT_EQ(1u, Count(second, kReady));
        EXPECT_EQ(0u, Count(repeated, kReady));
        // Only after the peer asked; a later request gets the list again.
        EXPECT_EQ(0u, Count(first, kFeatures));
        EXPECT_EQ(1u, Count(second, kFeatures));
        EXPECT_NE(std::string::npos, second.find("<qvx:DeviceID>5001</qvx:DeviceID>")) << second;
        EXPECT_EQ(1u, Count(repeated, kFeatures));
    }
}

}  // namespace
