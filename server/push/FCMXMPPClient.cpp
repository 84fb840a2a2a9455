/*
 * Keeps one XMPP session over TLS to the push service for one application and exchanges JSON
 * messages wrapped in XML stanzas. ManageConnectionProtocol receives the network events: connected
 * starts the stream, data runs Read, which cuts the bytes into stanzas that reach
 * HandleIncomingXML, and disconnected decides about another try. m_iState drives the login, from
 * connected through authentication and binding to ready; in any other state than ready, outgoing
 * messages wait in a queue that is flushed on reaching it. Locks are taken in the order read,
 * queue, session, and the read lock is taken again by methods running under it.
 */
#include "server/push/FCMXMPPClient.h"

#include <algorithm>

#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLText.h"
#include "network/BufferedConnectionReader.h"
#include "network/NetworkConnectionsProvider.h"
#include "security/StdSecureSession.h"

namespace {

constexpr char kStreamsNamespace[] = "http://etherx.jabber.org/streams";
constexpr char16_t kSASLNamespace[] = u"urn:ietf:params:xml:ns:xmpp-sasl";
constexpr char16_t kBindNamespace[] = u"urn:ietf:params:xml:ns:xmpp-bind";
constexpr char16_t kGCMNamespace[] = u"google:mobile:data";
constexpr char kBindRequest[] =
    "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>";
constexpr char kStreamTail[] = "</stream:stream>";
// The alert a client sends when the server's certificate is not the pinned one (fatal, bad_certificate).
constexpr int32_t kBadCertificateAlert =
    (CStdSecureSession::alFatal << 8) | CStdSecureSession::adBadCertificate;

// A JSON string literal (quotes and escapes) for `utf8`.
std::string JSONString(const std::string& utf8) {
    // Lets the JSON class do the escaping, since SendDataMessage and AcknowledgeDataMessage build
    // their objects by joining text; a quote in a token would otherwise end the string early.
    CJSONObjectPtr value = CJSONObjectPtr::Create();
    value->SetString(std::string_view(utf8));
    std::string text;
    value.ToUTF8(text);
    return text;
}

// The stanza that carries one JSON object to the service.
std::string GCMStanza(std::string json) {
    // JSON may hold ampersands and angle brackets, which would break the stanza if left as they
    // are; `json` is the function's own copy, so it is encoded in place.
    EncodeXMLEntities(json);
    return "<message id=\"\"><gcm xmlns=\"google:mobile:data\">" + json + "</gcm></message>";
}

// The parsed stanza's qualified name.
std::u16string NameOf(const CXMLElementRef& element) {
    std::u16string name;
    element.GetName(name);
    return name;
}

}  // namespace

const char16_t* CFCMXMPPClient::GetStateName(int32_t iState) {
    // Indexed by the state's value: the order has to follow the state constants, with
    // stDisconnected as the last one, because the range check uses it as the upper bound.
    static const char16_t* const kNames[] = {
        u"Invalid",       u"Connecting", u"Connected", u"Authenticating", u"Authentication Failure",
        u"Authenticated", u"Bind",       u"Ready",     u"Draining",       u"Closing",
        u"Disconnected",
    };
    if (iState < 0 || iState > stDisconnected) return u"Unknown";
    return kNames[iState];
}

CFCMXMPPClient::CFCMXMPPClient(const std::string& strApplication, int64_t llSenderId,
                               const std::string& strServerKey, const SFCMEndpoint& endpoint,
                               IFCMAppCallback* pCallback, IXMLLogger* pLogger, IScheduler* pScheduler)
    : m_pLogger(pLogger),
      m_pCallback(pCallback),
      m_pScheduler(pScheduler),
      m_strApplication(strApplication),
      m_strServerKey(strServerKey),
      m_endpoint(endpoint),
      m_llSenderId(llSenderId),
      m_reconnectTask(this, &CFCMXMPPClient::ReconnectTask),
      m_llReconnectDelayUs(endpoint.llReconnectDelayUs) {
    m_wstrMessageIdPrefix = UInt64ToHexWString(GetUTCTimeMicroseconds()) + u"_";
}

CFCMXMPPClient::~CFCMXMPPClient() {
    Close();
    CMutualExclusionLock lock(m_mutexQueue);
    m_queue.clear();
}

CFCMXMPPClient::SCounters CFCMXMPPClient::GetCounters() {
    CMutualExclusionLock lock(m_mutexRead);
    return m_counters;
}

size_t CFCMXMPPClient::GetQueueLength() {
    CMutualExclusionLock lock(m_mutexQueue);
    return m_queue.size();
}

uint32_t CFCMXMPPClient::GetMessageCounter() {
    CMutualExclusionLock lock(m_mutexQueue);
    return m_dwMessageCounter;
}

// Builds a new TLS session over a fresh connection and replaces the old one. True means only that
// the connect was started; the rest of the login follows from the events that arrive at
// ManageConnectionProtocol.
bool CFCMXMPPClient::Connect(INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("FCMXC::Con");
    if (pProvider == nullptr) return false;
    CStickyPtr<IInternetConnection> carrier = pProvider->CreateReliableConnection();
    if (!carrier) return false;
    CStickyPtr<CStdSecureSession> session;
    {
        CMutualExclusionLock lock(m_mutexRead);
        // The reader holds a plain pointer to the session, so it goes before the session it reads
        // from is replaced.
        m_pReader.reset();
        if (m_pSession) m_pSession->Disconnect();
        CStickyPtr<CStdSecureSession> created = MakeSticky<CStdSecureSession>();
        created->SetLogger(Logger());
        created->SetConnection(carrier.Get());
        created->m_bServer = false;
        if (!m_endpoint.pinnedCertificate.empty())
            created->SetPinnedServerCertificate(m_endpoint.pinnedCertificate);
        {
            // m_pSession is written with both the read and the session lock held, here and in
            // Close, so holding either one is enough to read it.
            CMutualExclusionLock sessionLock(m_mutexSession);
            m_pSession = created;
        }
        m_pReader = std::make_unique<CBufferedConnectionReader>(m_pSession.Get(), kReaderBufferSize);
        m_pReader->SetDisconnectOnDestroy(true);
        m_framing.Reset();
        m_bReading = false;
        // A counted copy, so that the session outlives a Close by another thread once the lock is
        // released.
        session = m_pSession;
        // Set before the connect starts, because the connected event is acted on as a new session
        // only in this state.
        m_iState.store(stConnecting, std::memory_order_release);
    }
    // The connect may report its first event at once; the read lock is not held for it.
    if (!session->Connect(m_endpoint.strHost.c_str(), true, m_endpoint.dwPort, this)) {
        m_iState.store(stInvalid, std::memory_order_release);
        return false;
    }
    return true;
}

void CFCMXMPPClient::Disconnect() {
    TRACE_FRAME("FCMXC::Dis");
    // The state comes first: HandleDisconnection does nothing in stClosing, so the disconnect
    // event doesn't lead to a new attempt.
    m_iState.store(stClosing, std::memory_order_release);
    Close();
}

// Ends the session and cancels a booked reconnect, but leaves m_iState alone: a caller that wants
// no further attempt sets the state beforehand.
void CFCMXMPPClient::Close() {
    TRACE_FRAME("FCMXC::Close");
    CMutualExclusionLock lock(m_mutexRead);
    if (m_bReconnectArmed && m_pScheduler) {
        m_pScheduler->RemoveTask(&m_reconnectTask, nullptr);
        m_bReconnectArmed = false;
    }
    if (m_pSession) {
        // The closing tag has 16 characters; sizeof gives 17 with the terminator, which must not
        // be sent. The result is ignored, since the session is ended next anyway.
        m_pSession->Send(kStreamTail, static_cast<int32_t>(sizeof(kStreamTail) - 1), nullptr);
        m_pSession->Disconnect();
    }
    m_pReader.reset();  // disconnects the session once more; harmless
    CMutualExclusionLock sessionLock(m_mutexSession);
    m_pSession = nullptr;
    m_bReading = false;
}

bool CFCMXMPPClient::SendText(const std::string& strText) {
    // Only the session lock: data messages are sent with the queue lock held, which the reading thread
    // takes under the read lock.
    CStickyPtr<CStdSecureSession> session;
    {
        CMutualExclusionLock lock(m_mutexSession);
        session = m_pSession;
    }
    if (!session || strText.empty() || strText.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int32_t iLength = static_cast<int32_t>(strText.size());
    // A partial send counts as a failure: 90 of 100 bytes gives false.
    return session->Send(strText.data(), iLength, nullptr) == iLength;
}

// Opens the stream element and leaves it open: it spans the whole session, and Close sends its
// end. It is sent once after the connection and again after authentication, as XMPP restarts the
// stream then.
void CFCMXMPPClient::SendStreamHeader() {
    std::string domain = m_endpoint.strDomain;
    EncodeXMLEntities(domain);
    SendText("<stream:stream to=\"" + domain + "\" version=\"1.0\" xmlns=\"jabber:client\" xmlns:stream=\"" +
             kStreamsNamespace + "\">");
}

void CFCMXMPPClient::SendAuthentication() {
    TRACE_FRAME("FCMXC::Auth");
    IXMLLogger* pLogger = Logger();
    // The server key goes only to the server whose certificate is pinned: the TLS session has
    // compared the certificate with the pin, and its handshake must be complete.
    bool bTrusted = !m_endpoint.pinnedCertificate.empty();
    {
        CMutualExclusionLock lock(m_mutexRead);
        bTrusted =
            bTrusted && m_pSession && m_pSession->GetHandshakeState() == CStdSecureSession::hsEstablished;
    }
    if (!bTrusted) {
        // Set before Close, so that the disconnect event finds a state from which
        // HandleDisconnection makes no new attempt.
        m_iState.store(stAuthenticationFailure, std::memory_order_release);
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(
                u"FCM XMPP server not trusted: no pinned certificate; credentials not sent");
            message.AddParameter(u"Host", m_endpoint.strHost);
            message.Log(pLogger, kLogLevelNormal);
        }
        Close();
        return;
    }
    m_iState.store(stAuthenticating, std::memory_order_release);
    // SASL PLAIN: NUL, authentication identity, NUL, secret.
    std::string plain(1, '\0');
    // With sender id 42 and domain "host" the text is NUL, "42@host", NUL, key. The NUL bytes
    // cannot stand in XML, hence the Base64 step.
    plain += Int64ToString(m_llSenderId) + "@" + m_endpoint.strDomain;
    plain.push_back('\0');
    plain += m_strServerKey;
    const std::string encoded =
        Base64EncodeToString(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    std::fill(plain.begin(), plain.end(), '\0');
    std::string stanza =
        "<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" + encoded + "</auth>";
    const bool bSent = SendText(stanza);
    std::fill(stanza.begin(), stanza.end(), '\0');
    // The reply holds the secret: only the mechanism and the outcome are logged.
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"Sending authentication reply");
        message.AddParameter(u"Mechanism", "PLAIN");
        message.AddParameter(u"Result", bSent);
        message.Log(pLogger, kLogLevelNormal);
    }
}

// Sends at once when the session is ready, otherwise queues. False means a failed send or a full
// queue; in the latter case the message is refused and the older ones stay.
bool CFCMXMPPClient::EnqueueDeviceMessage(const std::string& strToken, const CJSONObjectPtr& notification,
                                          const CJSONObjectPtr& data) {
    TRACE_FRAME("FCMXC::EDM");
    // The values are written out at once: JSON trees are not shared between threads.
    SQueuedMessage message;
    message.strToken = strToken;
    if (notification && !notification->IsNull()) notification.ToUTF8(message.strNotification);
    if (data && !data->IsNull()) data.ToUTF8(message.strData);
    CMutualExclusionLock lock(m_mutexQueue);
    // The state is tested under the queue lock. HandleIncomingXML sets stReady first and flushes
    // under this lock afterwards, so a message queued just before the change is still picked up by
    // the flush, and none is left waiting.
    if (GetState() == stReady) return SendDataMessage(message);
    if (m_queue.size() >= kMaxQueuedMessages) return false;
    m_queue.push_back(std::move(message));
    return true;
}

// Runs with m_mutexQueue held, which guards the counter. The counter rises first, so ids start at
// 1, and it rises for a failed send too.
bool CFCMXMPPClient::SendDataMessage(const SQueuedMessage& message) {
    ++m_dwMessageCounter;
    const std::string strId = WideToUTF8(m_wstrMessageIdPrefix) + std::to_string(m_dwMessageCounter);
    // The notification and data are finished JSON text and go in as they are; only the token and
    // id need quoting. Data of {"a":1} gives an object with "to", "message_id" and "data":{"a":1}.
    std::string json = "{ \"to\":" + JSONString(message.strToken) + ", \"message_id\":" + JSONString(strId);
    if (!message.strNotification.empty()) json += ", \"notification\":" + message.strNotification;
    if (!message.strData.empty()) json += ", \"data\":" + message.strData;
    json += " }";
    return SendText(GCMStanza(json) + " ");
}

bool CFCMXMPPClient::AcknowledgeDataMessage(const std::string& strFrom, const std::string& strMessageId) {
    const std::string json = "{ \"to\":" + JSONString(strFrom) +
                             ", \"message_id\":" + JSONString(strMessageId) + ", \"message_type\":\"ack\" }";
    return SendText(GCMStanza(json));
}

int32_t CFCMXMPPClient::FlushOutgoingMessageQueue() {
    CMutualExclusionLock lock(m_mutexQueue);
    int32_t iSent = 0;
    // Each message gets one attempt. The queue is emptied whatever the results, and only
    // successful sends are counted.
    for (const SQueuedMessage& message : m_queue) {
        if (SendDataMessage(message)) ++iSent;
    }
    m_queue.clear();
    return iSent;
}

// The read lock is held for a whole data event, so stanzas are handled one at a time and in order;
// only the reports for the callback wait in `upstream` until the end.
int32_t CFCMXMPPClient::ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*,
                                                 uint32_t, IInternetConnection*, int32_t iEvent,
                                                 INetworkConnectionsProvider*) {
    TRACE_FRAME("FCMXC::MCP");
    IXMLLogger* pLogger = Logger();
    std::vector<SUpstream> upstream;
    switch (iEvent) {
        case ceConnected: {
            bool bStart = false;
            {
                CMutualExclusionLock lock(m_mutexRead);
                // Only a session that was connecting starts a stream. In any other state the event
                // is looked at for the alert of a refused certificate, and otherwise ignored.
                if (GetState() == stConnecting) {
                    m_iState.store(stConnected, std::memory_order_release);
                    m_bReading = true;
                    m_framing.Reset();
                    bStart = true;
                } else if (m_pSession && m_pSession->GetLastAlertSent() == kBadCertificateAlert) {
                    // The TLS session started over after refusing the server's certificate: the
                    // endpoint is not the pinned one, and trying again would not change that.
                    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
                        CXMLLogMessage message(u"FCM XMPP server certificate does not match the pinned one");
                        message.AddParameter(u"Host", m_endpoint.strHost);
                        message.Log(pLogger, kLogLevelNormal);
                    }
                    m_iState.store(stAuthenticationFailure, std::memory_order_release);
                    Close();
                }
            }
            if (bStart) {
                LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"Connected to FCM XMPP server.");
                SendStreamHeader();
            }
            break;
        }
        case ceDataToRead: {
            CMutualExclusionLock lock(m_mutexRead);
            Read(upstream);
            break;
        }
        case ceDisconnected:
            LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"Disconnected from FCM XMPP server.");
            HandleDisconnection();
            break;
        default:
            break;
    }
    // Reports go out with no lock of the client held: the callback may send through the clients.
    if (m_pCallback != nullptr) {
        for (const SUpstream& report : upstream) {
            if (report.bUnreachable) {
                m_pCallback->DeviceUnreachable(m_strApplication, report.strToken);
            } else {
                m_pCallback->MessageFromDevice(m_strApplication, report.strToken, report.data);
            }
        }
    }
    return 0;
}

void CFCMXMPPClient::HandleDisconnection() {
    TRACE_FRAME("FCMXC::HD");
    CMutualExclusionLock lock(m_mutexRead);
    const int32_t iState = GetState();
    // A session that was Ready, or that the service was draining (it closes drained sessions itself and
    // expects a new one), reconnects at once.
    if (iState == stReady || iState == stDraining) {
        // The statistics start over here except the number of reconnections: 5 acks and 2
        // reconnections become 0 and 3.
        ++m_counters.dwReconnections;
        const uint32_t dwReconnections = m_counters.dwReconnections;
        m_counters = SCounters();
        m_counters.dwReconnections = dwReconnections;
        {
            CMutualExclusionLock queueLock(m_mutexQueue);
            m_dwMessageCounter = 0;
        }
        m_iState.store(stConnecting, std::memory_order_release);
        // Partly read stanzas of the lost session must not run into the new stream, so framing and
        // reader both start empty.
        m_framing.Reset();
        if (m_pReader) m_pReader->Reset();
        if (!m_pSession || m_pSession->Reconnect() != 0) {
            m_iState.store(stDisconnected, std::memory_order_release);
            ScheduleReconnect();
        }
        return;
    }
    // A connect attempt that failed, or a session lost before it was Ready (the endpoint was away or
    // went away, for example while it restarted), is tried again later rather than left for good. An
    // authentication failure is not: the same credentials would fail again.
    switch (iState) {
        case stConnecting:
        case stConnected:
        case stAuthenticating:
        case stAuthenticated:
        case stBind:
        case stDisconnected:
            m_iState.store(stConnecting, std::memory_order_release);
            ScheduleReconnect();
            break;
        // stInvalid, stAuthenticationFailure and stClosing arrive here and stay as they are.
        default:
            break;
    }
}

void CFCMXMPPClient::ScheduleReconnect() {
    // A delay of zero or less turns delayed attempts off, and the flag allows one booked task at a
    // time. The caller holds m_mutexRead, which guards the flag and the delay.
    if (!m_pScheduler || m_endpoint.llReconnectDelayUs <= 0 || m_bReconnectArmed || !m_pSession) return;
    m_bReconnectArmed = true;
    m_pScheduler->Schedule(m_llReconnectDelayUs, "reconnect fcm xmpp client", &m_reconnectTask, nullptr,
                           nullptr, 0, 0);
    // The delay doubles up to the limit: from 1 s with a limit of 10 s the waits are 1, 2, 4, 8,
    // 10, 10. A limit below the first delay counts as that delay, so the wait doesn't shrink.
    m_llReconnectDelayUs = std::min(
        m_llReconnectDelayUs * 2, std::max(m_endpoint.llMaxReconnectDelayUs, m_endpoint.llReconnectDelayUs));
}

void CFCMXMPPClient::ReconnectTask(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("FCMXC::RecT");
    CMutualExclusionLock lock(m_mutexRead);
    // Cleared first, or ScheduleReconnect below would take the task as still booked and do
    // nothing.
    m_bReconnectArmed = false;
    const int32_t iState = GetState();
    if (!m_pSession || (iState != stConnecting && iState != stDisconnected)) return;
    m_iState.store(stConnecting, std::memory_order_release);
    m_framing.Reset();
    if (m_pReader) m_pReader->Reset();
    if (m_pSession->Reconnect() != 0) {
        m_iState.store(stDisconnected, std::memory_order_release);
        ScheduleReconnect();
    }
}

// Runs under m_mutexRead until the reader has nothing more. Handling a stanza can close the
// session and destroy the reader, so m_bReading is tested again after each event and m_pReader
// before each read.
void CFCMXMPPClient::Read(std::vector<SUpstream>& upstream) {
    TRACE_FRAME("FCMXC::Read");
    char buffer[kReadChunk];
    while (m_bReading && m_pReader) {
        const int32_t iRead = m_pReader->Read(buffer, kReadChunk, false);
        if (iRead <= 0) return;  // nothing more now: the next data event goes on
        size_t offset = 0;
        const size_t length = static_cast<size_t>(iRead);
        while (m_bReading && offset < length) {
            CXmppStanzaReader::SEvent event;
            // Feed stops after one event and returns the bytes it used, so a chunk with two and a
            // half stanzas goes round three times: two events, then evNone with the rest kept in
            // the framing for the next chunk.
            offset += m_framing.Feed(buffer + offset, length - offset, event);
            if (event.eEvent == CXmppStanzaReader::evNone) break;
            HandleEvent(event, upstream);
        }
    }
    // A framing error ends the loops with the session still open, so it is closed here; if
    // SendAuthentication already closed it, m_pSession is null.
    if (!m_bReading && m_pSession) Close();
}

void CFCMXMPPClient::LogFramingError(const CXmppStanzaReader::SEvent& event) {
    IXMLLogger* pLogger = Logger();
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    switch (event.eError) {
        case CXmppStanzaReader::erEmptyStack: {
            CXMLLogMessage message(u"Invalid end of XML tag with empty stack in FCM XMPP");
            message.AddParameter(u"Tag", event.strTag);
            message.Log(pLogger, kLogLevelNormal);
            break;
        }
        case CXmppStanzaReader::erMismatch: {
            CXMLLogMessage message(u"Invalid end of XML tag in FCM XMPP");
            message.AddParameter(u"Tag", event.strTag);
            message.AddParameter(u"Last", event.strLast);
            message.Log(pLogger, kLogLevelNormal);
            break;
        }
        default: {
            CXMLLogMessage message(u"Read string from FCM XMPP error");
            message.AddParameter(u"Error", static_cast<int32_t>(event.eError));
            if (event.eError == CXmppStanzaReader::erSyntax && m_framing.GetSyntaxError() != nullptr)
                message.AddParameter(u"Reason", m_framing.GetSyntaxError());
            message.Log(pLogger, kLogLevelNormal);
            break;
        }
    }
}

void CFCMXMPPClient::HandleEvent(CXmppStanzaReader::SEvent& event, std::vector<SUpstream>& upstream) {
    IXMLLogger* pLogger = Logger();
    switch (event.eEvent) {
        case CXmppStanzaReader::evHeader:
            if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(u"FCM XMPP XML Header");
                message.AddParameter(u"Message", event.strText);
                message.Log(pLogger, kLogLevelNormal);
            }
            break;
        case CXmppStanzaReader::evTail:
            if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(u"FCM XMPP XML Tail");
                message.AddParameter(u"Message", event.strText);
                message.Log(pLogger, kLogLevelNormal);
            }
            break;
        case CXmppStanzaReader::evStanza:
            HandleIncomingXML(event.strText, upstream);
            break;
        case CXmppStanzaReader::evError:
            LogFramingError(event);
            // Stops both loops in Read, which then closes the session: after a framing error the
            // next stanza's start is unknown.
            m_bReading = false;
            break;
        default:
            break;
    }
}

void CFCMXMPPClient::HandleIncomingXML(const std::string& strText, std::vector<SUpstream>& upstream) {
    TRACE_FRAME("FCMXC::HIX");
    IXMLLogger* pLogger = Logger();
    const int32_t iState = GetState();
    const int32_t iLevel = iState == stReady ? kLogLevelDetail : kLogLevelNormal;
    if (IsLogLevelEnabled(pLogger, iLevel)) {
        CXMLLogMessage message(u"FCM XMPP XML Message");
        message.AddParameter(u"Message", strText);
        message.Log(pLogger, iLevel);
    }
    if (iState != stConnected && iState != stAuthenticating && iState != stAuthenticated &&
        iState != stBind && iState != stReady) {
        return;
    }
    CXMLElement document;
    const CXMLElementRef stanza = document.LoadFromText(strText);
    // Text that doesn't parse gives an empty name, which counts as a failure while authenticating
    // and matches nothing in the other states.
    const std::u16string name = stanza.IsValid() ? NameOf(stanza) : std::u16string();
    switch (iState) {
        case stConnected:
            if (stanza.IsValid() && stanza.FindChildNS(u"mechanisms", kSASLNamespace).IsValid())
                SendAuthentication();
            break;
        case stAuthenticating:
            if (name == u"success") {
                m_iState.store(stAuthenticated, std::memory_order_release);
                LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"FCM XMPP Authentication Success!");
                // After success the server starts a new stream with its own header, so the nesting
                // read so far is dropped before the new header goes out.
                m_framing.Reset();
                SendStreamHeader();
            } else {
                m_iState.store(stAuthenticationFailure, std::memory_order_release);
                LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"FCM XMPP Authentication Failure!");
            }
            break;
        case stAuthenticated:
            if (stanza.IsValid() && stanza.FindChildNS(u"bind", kBindNamespace).IsValid()) {
                LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"FCM XMPP Binding.");
                m_iState.store(stBind, std::memory_order_release);
                SendText(kBindRequest);
            }
            break;
        case stBind:
            if (name == u"iq" && stanza.FindChildNS(u"bind", kBindNamespace).IsValid()) {
                m_iState.store(stReady, std::memory_order_release);
                // The delay goes back to its start only here, not on a mere connection, so an
                // endpoint that accepts and then drops the login still gets growing waits.
                m_llReconnectDelayUs = m_endpoint.llReconnectDelayUs;
                LogXMLTextIfLevel(pLogger, kLogLevelNormal, u"FCM XMPP Bound.");
                FlushOutgoingMessageQueue();
            }
            break;
        case stReady:
            if (name == u"message") HandleMessage(stanza, upstream);
            break;
        default:
            break;
    }
}

void CFCMXMPPClient::HandleMessage(CXMLElementRef stanza, std::vector<SUpstream>& upstream) {
    TRACE_FRAME("FCMXC::HM");
    IXMLLogger* pLogger = Logger();
    const CXMLElementRef gcm = stanza.FindChildNS(u"gcm", kGCMNamespace);
    std::string text;
    if (gcm.IsValid()) gcm.GetTextUTF8(text);
    CJSONObjectPtr json = CJSONObjectPtr::Create();
    if (!gcm.IsValid() || !json.ParseUTF8(text) || json->GetType() != jvtStruct) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"FCM XMPP JSON message text parse failure");
            message.AddParameter(u"Message", text);
            message.Log(pLogger, kLogLevelNormal);
        }
        return;
    }
    std::string from;
    if (!json.GetMemberUTF8(u"from", from)) return;
    std::string type;
    // Ordinary device messages have no message_type; the string then stays empty and the last
    // branch handles them.
    json.GetMemberUTF8(u"message_type", type);
    if (type == "ack") {
        ++m_counters.dwAcks;
    } else if (type == "receipt") {
        ++m_counters.dwReceipts;
    } else if (type == "control") {
        ++m_counters.dwControl;
        std::string control;
        // While draining, new messages go to the queue instead of the session, and the coming
        // disconnect leads to an immediate reconnect, whose login flushes them.
        if (json.GetMemberUTF8(u"control_type", control) && control == "CONNECTION_DRAINING")
            m_iState.store(stDraining, std::memory_order_release);
    } else if (type == "nack") {
        ++m_counters.dwNacks;
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            std::string error;
            std::string description;
            json.GetMemberUTF8(u"error", error);
            json.GetMemberUTF8(u"error_description", description);
            CXMLLogMessage message(u"FCM XMPP message send failure");
            message.AddParameter(u"Device_Token", from);
            message.AddParameter(u"Error", error);
            message.AddParameter(u"Error_Description", description);
            message.Log(pLogger, kLogLevelNormal);
        }
        // Every nack is reported as an unreachable device, whatever its error text; the report
        // leaves after the lock is released.
        SUpstream report;
        report.bUnreachable = true;
        report.strToken = from;
        upstream.push_back(std::move(report));
    } else {
        std::string category;
        // Without a category the message is neither counted, passed on nor acknowledged.
        if (!json.GetMemberUTF8(u"category", category)) return;
        ++m_counters.dwUpstream;
        SUpstream report;
        report.strToken = from;
        report.data = json.GetMember(u"data");
        upstream.push_back(std::move(report));
        std::string strMessageId;
        json.GetMemberUTF8(u"message_id", strMessageId);
        // The acknowledgement goes out before the callback sees the message, as reports wait until
        // the whole data event has been read.
        AcknowledgeDataMessage(from, strMessageId);
    }
}
