// XML framing: "qvx:Message" documents cut out of the stream or out of a data block, parsed, and each
// child handed to the manager's handler of its name; prepared texts sent back in order.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "connection/CredentialRedaction.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

using HandlerMember = void (IMessageHandlers::*)(CMessagingConnectionContext*, SMessageBuffer*);

struct SMessageHandlerRow {
    std::u16string_view wszName;
    HandlerMember pfnHandler;
};

// Names are compared exactly, case and prefix included.
constexpr SMessageHandlerRow kMessageHandlers[] = {
    {u"qvx:CaptureDeviceConfig", &IMessageHandlers::HandleCaptureDeviceConfigMessage},
    {u"qvx:CaptureDeviceStatus", &IMessageHandlers::HandleCaptureDeviceStatusMessage},
    {u"qvx:CaptureDeviceStatusUpdate", &IMessageHandlers::HandleCaptureDeviceStatusMessage},
    {u"qvx:CaptureDeviceRules", &IMessageHandlers::HandleCaptureDeviceRulesMessage},
    {u"qvx:CaptureDeviceEvent", &IMessageHandlers::HandleCaptureDeviceEvent},
    {u"qvx:MonitorIdentification", &IMessageHandlers::HandleMonitorIdentificationMessage},
    {u"qvx:CaptureDeviceCommand", &IMessageHandlers::HandleCaptureDeviceCommandMessage},
    {u"qvx:MonitorCommand", &IMessageHandlers::HandleMonitorMessage},
    {u"qvx:MaintenanceMessage", &IMessageHandlers::HandleMaintenanceMessage},
    {u"qvx:CaptureDeviceStatusExtension", &IMessageHandlers::HandleCaptureDeviceStatusExtensionMessage},
};

HandlerMember FindHandler(const std::u16string& name) {
    for (const SMessageHandlerRow& row : kMessageHandlers) {
        if (row.wszName == name) return row.pfnHandler;
    }
    return nullptr;
}

constexpr uint8_t kMessageStart = '<';

}  // namespace

bool CMessagingConnectionContext::ReadXMLConversation() {
    TRACE_FRAME("MCC::RXMLC");
    SMessageBuffer* pBuffer = &m_pMessageBuffers[0];
    while (m_pReader) {
        if (pBuffer->strMessageText.empty()) {
            int32_t iSkipped = 0;
            const int32_t iSearch = m_pReader->ReadUntilText(&kMessageStart, 1, &iSkipped);
            if (iSkipped > 0) CountReceivedBytes(iSkipped);
            if (iSearch != rsrFound) {
                if (iSkipped > 0) LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Looking for XML");
                return true;
            }
        }
        m_emrsReadState = mrsReading;
        const size_t before = pBuffer->strMessageText.size();
        const int32_t iResult = m_pReader->ReadStringEndingWith(pBuffer->strMessageText, kXMLMessageEnd, true,
                                                                kMaxXMLMessageLength);
        if (pBuffer->strMessageText.size() > before) {
            CountReceivedBytes(static_cast<int32_t>(pBuffer->strMessageText.size() - before));
        }
        switch (iResult) {
            case rsrNoMoreData:
                return true;  // the partial document waits for the next pass
            case rsrFound:
                m_emrsReadState = mrsHandling;
                HandleXML(pBuffer);
                m_emrsReadState = mrsIdle;
                LeaveNearDisconnectionTCP();
                pBuffer->strMessageText.clear();
                break;
            case rsrLimitReached:
                // A peer that sends a document above the limit is refused: holding or skipping it would
                // let it make us read without end.
                pBuffer->strMessageText.clear();
                m_emrsReadState = mrsIdle;
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                    CXMLLogMessage message(u"XML message too long");
                    message.AddParameter(u"Maximum", kMaxXMLMessageLength);
                    AddRemoteAddressParameter(message, true);
                    message.Log(m_pLogger.Get(), kLogLevelFailure);
                }
                CloseConnection();
                return true;
            default:
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
                    CXMLLogMessage message(u"XML String token search");
                    message.AddParameter(u"Result", iResult);
                    message.Log(m_pLogger.Get(), kLogLevelDetail);
                }
                pBuffer->strMessageText.clear();
                m_emrsReadState = mrsIdle;
                return true;
        }
    }
    return true;
}

bool CMessagingConnectionContext::HandleXML(SMessageBuffer* pBuffer) {
    TRACE_FRAME("MCC::HXML");
    const char16_t* wszMessageChildName = u"Unknown";
    TRACE_VARIABLE("wszMessageChildName", &wszMessageChildName, tvtWString);
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager || pBuffer == nullptr) return false;
    RecordReceivedMessage(pBuffer, m_dwLastReceivedSerial);

    pBuffer->xmlCurrentElement.Clear();
    pBuffer->xmlDocument = CXMLElement();
    const CXMLElementRef root = pBuffer->xmlDocument.LoadFromText(pBuffer->strMessageText);
    if (!root.IsValid()) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Invalid message (1)");
        return false;
    }
    std::u16string name;
    root.GetName(name);
    if (name != u"qvx:Message") {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Invalid message (2)");
        return false;
    }
    int32_t iHandled = 0;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        const HandlerMember pfnHandler = FindHandler(name);
        if (pfnHandler == nullptr) continue;
        wszMessageChildName = name.c_str();
        pBuffer->xmlCurrentElement = child;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) {
            CXMLLogMessage message(u"Received: " + name);
            std::u16string type;
            if (child.GetAttribute(u"qvx:Type", type)) message.AddParameter(u"Type", type);
            AddEndpointParameters(message);
            message.Log(m_pLogger.Get(), kLogLevelChatter);
        }
        ++iHandled;
        (manager.Get()->*pfnHandler)(this, pBuffer);
    }
    pBuffer->xmlCurrentElement.Clear();
    if (iHandled > 0 && !m_bServerSide) NotePeerRecognized();
    return iHandled > 0;
}

bool CMessagingConnectionContext::CutDocument(SMessageBuffer* pBuffer, uint32_t dwStart) {
    const uint32_t dwLength = std::min(pBuffer->dwDataLength, pBuffer->mbData.GetSize());
    const char* pData = reinterpret_cast<const char*>(pBuffer->mbData.GetData());
    const std::string_view rest(pData + dwStart, dwLength - dwStart);
    const size_t end = rest.find(std::string_view(kXMLMessageEnd, kXMLMessageEndLength));
    if (end == std::string_view::npos) return false;
    const size_t documentLength = end + kXMLMessageEndLength;
    pBuffer->strMessageText.assign(rest.data(), documentLength);
    pBuffer->dwReadPosition = dwStart + static_cast<uint32_t>(documentLength);
    return true;
}

void CMessagingConnectionContext::ProcessDataBuffer(SMessageBuffer* pBuffer) {
    TRACE_FRAME("MCC::PDB");
    if (pBuffer == nullptr) return;
    const uint32_t dwLength = std::min(pBuffer->dwDataLength, pBuffer->mbData.GetSize());
    uint32_t dwStart = FindByte(pBuffer, pBuffer->dwReadPosition, kMessageStart);
    if (dwStart >= dwLength) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Missing start of message");
        m_emrsReadState = mrsIdle;
        return;
    }
    for (;;) {
        pBuffer->dwReadPosition = dwStart;
        if (!CutDocument(pBuffer, dwStart)) {
            LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Missing end of message");
            break;
        }
        if (!HandleXML(pBuffer) && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Message not handled.");
            message.AddParameter(u"Message", RedactCredentials(pBuffer->strMessageText));
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (pBuffer == &m_pMessageBuffers[0]) LeaveNearDisconnectionTCP();
        pBuffer->strMessageText.clear();
        if (pBuffer->dwReadPosition >= dwLength) break;
        dwStart = FindByte(pBuffer, pBuffer->dwReadPosition, kMessageStart);
        if (dwStart >= dwLength) {
            LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Missing start of message");
            break;
        }
    }
    m_emrsReadState = mrsIdle;
}

bool CMessagingConnectionContext::HandleExternalXML(const uint8_t* pData, int32_t iLength) {
    TRACE_FRAME("MCC::HEXML");
    if (pData == nullptr || iLength < 0) return false;
    SMessageBuffer* pBuffer = &m_pMessageBuffers[0];
    // A document being read from the stream must survive a message handed in from outside.
    std::string partial = std::move(pBuffer->strMessageText);
    pBuffer->dwReadPosition = 0;
    pBuffer->dwDataLength = 0;
    const uint8_t* pZero = static_cast<const uint8_t*>(std::memchr(pData, 0, static_cast<size_t>(iLength)));
    const int32_t iTextLength = pZero ? static_cast<int32_t>(pZero - pData) : iLength;
    pBuffer->strMessageText.assign(reinterpret_cast<const char*>(pData), static_cast<size_t>(iTextLength));
    const int32_t iAttachment = iLength - iTextLength;  // the zero byte and what follows
    if (iAttachment > 0) {
        uint8_t* pBlock = pBuffer->mbData.EnsureSize(static_cast<uint32_t>(iAttachment));
        if (pBlock != nullptr) {
            std::memcpy(pBlock, pZero, static_cast<size_t>(iAttachment));
            pBuffer->dwDataLength = static_cast<uint32_t>(iAttachment);
        }
    }
    const bool bResult = HandleXML(pBuffer);
    pBuffer->strMessageText = std::move(partial);
    return bResult;
}

bool CMessagingConnectionContext::SendXMLTextMessages(const std::vector<std::string>& texts,
                                                      uint32_t dwFlags) {
    TRACE_FRAME("MCC::SXMLTM");
    for (const std::string& text : texts) {
        RecordSentMessage(text);
        if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
        if (!SendMessageByFormat(text.data(), static_cast<int32_t>(text.size()), nullptr, dwFlags))
            return false;
    }
    return true;
}

void CMessagingConnectionContext::RecordReceivedMessage(SMessageBuffer* pBuffer, uint32_t dwSerial) {
    if (pBuffer != nullptr) pBuffer->ringReceived.Record(dwSerial, pBuffer->strMessageText);
}

void CMessagingConnectionContext::RecordSentMessage(const std::string& strText) {
    // Several threads send on one conversation (the reader's answers, scheduled tasks): the ring is
    // kept under the send lock.
    CMutualExclusionLock lock(m_mutexSend);
    m_ringSent.Record(m_dwLastSentSerial + 1, strText);
}
