#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/JSONObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/XMLLogger.h"
#include "server/push/FCMCallbacks.h"
#include "server/push/FCMXMPPClient.h"

class INetworkConnectionsProvider;

// One push application the server may send through: the sender's numeric identity at the push
// service, the application's name (compared exactly) and the sender's secret.
struct SFCMApplicationParameters {
    int64_t llSenderId = 0;
    std::string strApplicationName;
    std::string strServerKey;
};

// The manager's push clients: one CFCMXMPPClient per push application, made on the first Connect for
// that application from its row of the applications table (filled by configuration: SetApplication).
//
// Thread-safe: one lock guards the clients and the table; it is held while a client is called, so the
// order is this lock, then the client's locks. Clients are disconnected by DisconnectAll but deleted
// only by the destructor: a disconnected client may still be inside a connection event on a polling
// thread, so it lives until the owner has stopped those threads.
class CFCMClients {
  public:
    CFCMClients() = default;
    // DisconnectAll, then deletes every client.
    ~CFCMClients();
    CFCMClients(const CFCMClients&) = delete;
    CFCMClients& operator=(const CFCMClients&) = delete;

    // Set before use (not counted; they outlive the collection). The logger may change later.
    void SetCallback(IFCMAppCallback* pCallback) { m_pCallback = pCallback; }
    void SetLogger(IXMLLogger* pLogger);
    // The scheduler on which clients retry lost sessions (counted); null: no retries.
    void SetScheduler(IScheduler* pScheduler);
    // Where the push service is and its pinned certificate; used by clients made afterwards.
    void SetEndpoint(const SFCMEndpoint& endpoint);
    // Adds or replaces the row of `parameters.strApplicationName`.
    void SetApplication(const SFCMApplicationParameters& parameters);

    // True when a client of `strApplication` exists, or when one was made and its Connect started.
    // False (logged "Missing server parameters for FCM application") without a table row, or when
    // the connect could not start. Any thread.
    bool Connect(INetworkConnectionsProvider* pProvider, const std::string& strApplication);
    // The client of `strApplication` sends or queues the message (CFCMXMPPClient::EnqueueDeviceMessage);
    // false when there is no such client. Any thread.
    bool EnqueueDeviceMessage(const std::string& strApplication, const std::string& strToken,
                              const CJSONObjectPtr& notification, const CJSONObjectPtr& data);
    // Every client is disconnected and leaves the list of clients. Any thread.
    void DisconnectAll();

    // The state of the client of `strApplication`; -1 when there is none. For the server's pages and
    // the tests.
    int32_t GetClientState(const std::string& strApplication);
    // Runs `visit` on the client of `strApplication` under the lock; false when there is none.
    template <class Visit>
    bool VisitClient(const std::string& strApplication, Visit visit) {
        CMutualExclusionLock lock(m_mutex);
        CFCMXMPPClient* pClient = FindLocked(strApplication);
        if (pClient == nullptr) return false;
        visit(*pClient);
        return true;
    }

  private:
    CFCMXMPPClient* FindLocked(const std::string& strApplication);

    CMutualExclusion m_mutex;
    std::vector<std::unique_ptr<CFCMXMPPClient>> m_clients;
    std::vector<std::unique_ptr<CFCMXMPPClient>> m_retired;  // disconnected, kept until destruction
    std::vector<SFCMApplicationParameters> m_applications;
    SFCMEndpoint m_endpoint;
    IFCMAppCallback* m_pCallback = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    CStickyPtr<IScheduler> m_pScheduler;
};
