/*
 * Keeps a table of application rows and turns a row into a live push client when Connect first
 * asks for its name. Messages and state queries then find that client by name. DisconnectAll moves
 * the clients to a retired list that no lookup searches, so a later Connect for the same name
 * builds a new one.
 */
#include "server/push/FCMClients.h"

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

// DisconnectAll has moved every client into m_retired, so clearing that one list deletes them all.
CFCMClients::~CFCMClients() {
    DisconnectAll();
    CMutualExclusionLock lock(m_mutex);
    m_retired.clear();
}

// Existing clients get the new logger at once; the scheduler and the endpoint are handed over only
// when a client is made.
void CFCMClients::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    m_pLogger = pLogger;
    for (auto& client : m_clients) client->SetLogger(pLogger);
}

void CFCMClients::SetScheduler(IScheduler* pScheduler) {
    CMutualExclusionLock lock(m_mutex);
    m_pScheduler = pScheduler;
}

void CFCMClients::SetEndpoint(const SFCMEndpoint& endpoint) {
    CMutualExclusionLock lock(m_mutex);
    m_endpoint = endpoint;
}

// Replacing in place keeps names unique. A client already made is untouched: a changed key is used
// only by one built after DisconnectAll.
void CFCMClients::SetApplication(const SFCMApplicationParameters& parameters) {
    CMutualExclusionLock lock(m_mutex);
    for (SFCMApplicationParameters& row : m_applications) {
        if (row.strApplicationName == parameters.strApplicationName) {
            row = parameters;
            return;
        }
    }
    m_applications.push_back(parameters);
}

// The caller must hold m_mutex.
CFCMXMPPClient* CFCMClients::FindLocked(const std::string& strApplication) {
    for (auto& client : m_clients) {
        if (client->GetApplicationName() == strApplication) return client.get();
    }
    return nullptr;
}

bool CFCMClients::Connect(INetworkConnectionsProvider* pProvider, const std::string& strApplication) {
    TRACE_FRAME("FCMCs::Con");
    CMutualExclusionLock lock(m_mutex);
    // True here says nothing about the session's state; an existing client is not reconnected.
    if (FindLocked(strApplication) != nullptr) return true;
    // pRow points into m_applications, so the lock must stay held until the client is built:
    // SetApplication could reallocate the vector.
    const SFCMApplicationParameters* pRow = nullptr;
    for (const SFCMApplicationParameters& row : m_applications) {
        if (row.strApplicationName == strApplication) pRow = &row;
    }
    if (pRow == nullptr) {
        if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Missing server parameters for FCM application");
            message.AddParameter(u"AppName", strApplication);
            message.Log(m_pLogger, kLogLevelNormal);
        }
        return false;
    }
    auto client =
        std::make_unique<CFCMXMPPClient>(pRow->strApplicationName, pRow->llSenderId, pRow->strServerKey,
                                         m_endpoint, m_pCallback, m_pLogger, m_pScheduler.Get());
    if (!client->Connect(pProvider)) {
        client->Disconnect();
        m_retired.push_back(std::move(client));
        return false;
    }
    m_clients.push_back(std::move(client));
    return true;
}

bool CFCMClients::EnqueueDeviceMessage(const std::string& strApplication, const std::string& strToken,
                                       const CJSONObjectPtr& notification, const CJSONObjectPtr& data) {
    CMutualExclusionLock lock(m_mutex);
    CFCMXMPPClient* pClient = FindLocked(strApplication);
    return pClient != nullptr && pClient->EnqueueDeviceMessage(strToken, notification, data);
}

void CFCMClients::DisconnectAll() {
    TRACE_FRAME("FCMCs::DA");
    CMutualExclusionLock lock(m_mutex);
    for (auto& client : m_clients) {
        // Disconnect must precede the move, which leaves a null entry behind; the clear below
        // removes those before FindLocked could dereference one.
        client->Disconnect();
        m_retired.push_back(std::move(client));
    }
    m_clients.clear();
}

int32_t CFCMClients::GetClientState(const std::string& strApplication) {
    CMutualExclusionLock lock(m_mutex);
    CFCMXMPPClient* pClient = FindLocked(strApplication);
    return pClient != nullptr ? pClient->GetState() : -1;
}
