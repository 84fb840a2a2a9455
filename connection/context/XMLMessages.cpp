// XML framing: "qvx:Message" documents cut out of the stream or out of a data block, parsed, and each
// child handed to the manager's handler of its name; prepared texts sent back in order.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "connection/CredentialRedaction.h"
#include "connection/DeviceLoginText.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/OutputGathering.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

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

// The row of a child's name, or null. Its name is a literal: it outlives any tree a handler replaces.
const SMessageHandlerRow* FindHandler(std::u16string_view name) {
    for (const SMessageHandlerRow& row : kMessageHandlers) {
        if (row.wszName == name) return &row;
    }
    return nullptr;
}

constexpr uint8_t kMessageStart = '<';

// The attachment size a child announces, read the way its handler reads it (0 for children that
// carry none). Negative sizes count as none: their handlers refuse them.
template <typename TRecord>
int64_t AnnouncedSize(const CXMLElementRef& child) {
    TRecord record;
    record.FromXML(child);
    return record.BinaryDataSize > 0 ? record.BinaryDataSize : 0;
}

// Whether the text holds "qvx:DataSize" or "qvx:Size": one pass over it, for every document read.
bool NamesASize(std::string_view text) {
    constexpr std::string_view kSize = "Size";
    for (size_t at = text.find(kSize); at != std::string_view::npos; at = text.find(kSize, at + 1)) {
        const std::string_view before = text.substr(0, at);
        if (before.ends_with("qvx:") || before.ends_with("qvx:Data")) return true;
    }
    return false;
}

// The bytes of attachment that follow a document: the sum of what its children announce. Only the
// documents that name a size element or attribute are parsed here (the rest announce nothing).
int64_t AnnouncedAttachmentBytes(const std::string& strText) {
    if (!NamesASize(strText)) return 0;
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromText(strText);
    if (!root.IsValid()) return 0;
    int64_t llTotal = 0;
    std::u16string name;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        if (name == u"qvx:CaptureDeviceCommand") {
            llTotal += AnnouncedSize<SCaptureDeviceCommand>(child);
        } else if (name == u"qvx:MonitorCommand") {
            llTotal += AnnouncedSize<SMonitorMessage>(child);
        } else if (name == u"qvx:MaintenanceMessage") {
            llTotal += AnnouncedSize<SMaintenanceMessage>(child);
        }
    }
    return llTotal;
}

}  // namespace

bool CMessagingConnectionContext::ReadXMLConversation() {
    TRACE_FRAME("MCC::RXMLC");
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    while (m_pReader) {
        if (m_bXMLAttachmentPending) {
            // The document is complete and its attachment still on its way: take what has arrived
            // and come back on the next data event; the polling thread never waits for it.
            if (ReadPendingXMLAttachment() <= 0) return true;
            DispatchStreamDocument(pBuffer);
            if (TurnSpentAfterMessage()) return true;
            continue;
        }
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
        // Without a login a document stays within the free allowance, unless it is a device's
        // configuration (its login): that one may grow to kMaxDeviceLoginLength. With a login, or for
        // such a configuration, what it holds beyond the allowance is taken from the input budget
        // below, once the pass has read what arrived. A document without a login stops at the
        // allowance unread, so that its start decides which it is.
        const bool bTrusted = IsInputTrusted();
        const bool bSmall = !bTrusted && !m_bDeviceLoginInput;
        const uint32_t dwLimit = bTrusted              ? kMaxXMLMessageLength
                                 : m_bDeviceLoginInput ? kMaxDeviceLoginLength
                                                       : static_cast<uint32_t>(kFreeInputAllowance);
        const int32_t iResult =
            m_pReader->ReadStringEndingWith(pBuffer->strMessageText, kXMLMessageEnd, true, dwLimit, bSmall);
        if (pBuffer->strMessageText.size() > before) {
            CountReceivedBytes(static_cast<int32_t>(pBuffer->strMessageText.size() - before));
        }
        switch (iResult) {
            case rsrNoMoreData:
                // The partial document waits for the next pass, when it may be held.
                if (!ReserveInput(static_cast<int64_t>(pBuffer->strMessageText.size()))) {
                    const int64_t llHeld = static_cast<int64_t>(pBuffer->strMessageText.size());
                    std::string().swap(pBuffer->strMessageText);
                    m_emrsReadState = mrsIdle;
                    RefuseLongInput(u"XML message too long", llHeld, kFreeInputAllowance + m_llInputReserved,
                                    true);
                } else if (IsDeviceLoginTooSlow(static_cast<int64_t>(pBuffer->strMessageText.size()))) {
                    RefuseSlowDeviceLogin(static_cast<int64_t>(pBuffer->strMessageText.size()));
                }
                return true;
            case rsrFound: {
                const int64_t llAttachment = AnnouncedAttachmentBytes(pBuffer->strMessageText);
                const int64_t llWhole = static_cast<int64_t>(pBuffer->strMessageText.size()) + llAttachment;
                if (llAttachment > 0 && llAttachment <= kMaxXMLAttachmentLength && !IsInputTrusted() &&
                    llWhole > kFreeInputAllowance) {
                    // Without a login a message and its attachment stay within the free allowance.
                    std::string().swap(pBuffer->strMessageText);
                    m_emrsReadState = mrsIdle;
                    RefuseLongInput(u"XML message too long", llWhole, kFreeInputAllowance, false);
                    return true;
                }
                if (llAttachment > 0 && llAttachment <= kMaxXMLAttachmentLength) {
                    m_bXMLAttachmentPending = true;
                    m_bXMLAttachmentStarted = false;
                    m_dwXMLAttachmentWanted = static_cast<uint32_t>(llAttachment);
                    m_vecXMLAttachment.clear();
                    m_dwXMLAttachmentServed = 0;
                    break;  // the loop reads it as far as it has arrived
                }
                // An attachment above every handler's limit is refused by its handler: the document
                // is handed over at once and the bytes behind it are read as the stream's next input.
                DispatchStreamDocument(pBuffer);
                if (TurnSpentAfterMessage()) return true;
                break;
            }
            case rsrLimitReached: {
                size_t startLength = 0;
                if (bSmall && FindDeviceLoginStart(pBuffer->strMessageText.data(), pBuffer->strMessageText.size(),
                                                   &startLength) == dltDeviceLogin) {
                    // A device's configuration: its login (device id, password, the address's pacing)
                    // is decided from its start tag before more is read. Admitted, it reads on within
                    // the device login's limit, from the address's share of the budget; refused, the
                    // conversation is closed and nothing more of it is read or parsed.
                    const int64_t llHeld = static_cast<int64_t>(pBuffer->strMessageText.size());
                    const std::string start = DeviceLoginStartDocument(
                        std::string_view(pBuffer->strMessageText.data(), startLength));
                    if (!AskDeviceLoginStart(start, llHeld)) {
                        std::string().swap(pBuffer->strMessageText);
                        m_emrsReadState = mrsIdle;
                        return true;
                    }
                    if (!ReserveInput(llHeld + 1)) {
                        std::string().swap(pBuffer->strMessageText);
                        m_emrsReadState = mrsIdle;
                        RefuseLongInput(u"XML message too long", llHeld,
                                        kFreeInputAllowance + m_llInputReserved, true);
                        return true;
                    }
                    break;
                }
                // A peer that sends a document above the limit is refused: holding or skipping it would
                // let it make us read without end.
                std::string().swap(pBuffer->strMessageText);
                m_emrsReadState = mrsIdle;
                RefuseLongInput(u"XML message too long", -1, dwLimit, false);
                return true;
            }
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

int32_t CMessagingConnectionContext::ReadPendingXMLAttachment() {
    TRACE_FRAME("MCC::RPXA");
    if (!m_pReader) return 0;
    if (!m_bXMLAttachmentStarted) {
        // A zero byte may separate the document from its attachment: it is not data.
        uint8_t uch = 0;
        if (m_pReader->ReadWithoutAdvance(&uch, 1) < 1) return 0;
        if (uch == 0) {
            m_pReader->Read(&uch, 1, false);
            CountReceivedBytes(1);
        }
        m_bXMLAttachmentStarted = true;
        // Grown as bytes arrive, so an announcement alone reserves nothing.
        m_vecXMLAttachment.reserve(std::min<uint32_t>(m_dwXMLAttachmentWanted, kReaderBufferSize));
    }
    while (m_vecXMLAttachment.size() < m_dwXMLAttachmentWanted) {
        const size_t have = m_vecXMLAttachment.size();
        const int32_t iWant = static_cast<int32_t>(
            std::min<size_t>(m_dwXMLAttachmentWanted - have, static_cast<size_t>(kReaderBufferSize)));
        const int64_t llHeld = static_cast<int64_t>(MessageBuffers()[0].strMessageText.size() + have) + iWant;
        if (!ReserveInput(llHeld)) {
            const int64_t llWhole = static_cast<int64_t>(MessageBuffers()[0].strMessageText.size()) +
                                    m_dwXMLAttachmentWanted;
            DropStreamDocument();
            RefuseLongInput(u"XML message too long", llWhole, kFreeInputAllowance + m_llInputReserved, true);
            return -1;
        }
        m_vecXMLAttachment.resize(have + static_cast<size_t>(iWant));
        const int32_t iRead = m_pReader->Read(m_vecXMLAttachment.data() + have, iWant, false);
        const int32_t iGot = std::max(iRead, 0);
        m_vecXMLAttachment.resize(have + static_cast<size_t>(iGot));
        if (iGot > 0) CountReceivedBytes(iGot);
        if (iGot < iWant) return m_vecXMLAttachment.size() == m_dwXMLAttachmentWanted ? 1 : 0;
    }
    return 1;
}

void CMessagingConnectionContext::DropStreamDocument() {
    m_bXMLAttachmentPending = m_bXMLAttachmentStarted = m_bXMLAttachmentReady = false;
    m_dwXMLAttachmentWanted = m_dwXMLAttachmentServed = 0;
    std::vector<uint8_t>().swap(m_vecXMLAttachment);
    if (SMessageBuffer* pBuffers = m_pMessageBuffers.load(std::memory_order_acquire); pBuffers != nullptr)
        std::string().swap(pBuffers[0].strMessageText);
    m_emrsReadState = mrsIdle;
}

void CMessagingConnectionContext::DispatchStreamDocument(SMessageBuffer* pBuffer) {
    TRACE_FRAME("MCC::DSD");
    m_bXMLAttachmentPending = false;
    m_bXMLAttachmentReady = !m_vecXMLAttachment.empty();
    m_dwXMLAttachmentServed = 0;
    m_emrsReadState = mrsHandling;
    HandleXML(pBuffer);
    m_emrsReadState = mrsIdle;
    m_bXMLAttachmentReady = false;
    m_dwXMLAttachmentWanted = 0;
    std::vector<uint8_t>().swap(m_vecXMLAttachment);
    LeaveNearDisconnectionTCP();
    // A large document's room, and its parsed tree, are given back with its budget; a small one's are
    // kept for the next.
    if (pBuffer->strMessageText.capacity() > static_cast<size_t>(kFreeInputAllowance)) {
        std::string().swap(pBuffer->strMessageText);
        pBuffer->xmlDocument = CXMLElement();
    } else {
        pBuffer->strMessageText.clear();
    }
    ReleaseInput();
}

bool CMessagingConnectionContext::HandleXML(SMessageBuffer* pBuffer) {
    TRACE_FRAME("MCC::HXML");
    const char16_t* wszMessageChildName = u"Unknown";
    TRACE_VARIABLE("wszMessageChildName", &wszMessageChildName, tvtWString);
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager || pBuffer == nullptr) return false;
    RecordReceivedMessage(pBuffer, m_dwLastReceivedSerial);

    pBuffer->xmlCurrentElement.Clear();
    // The buffer's tree, unless someone else still holds it, is emptied and read into again: the
    // memory of the last document serves this one.
    pBuffer->xmlDocument.Reset();
    const CXMLElementRef root = pBuffer->xmlDocument.LoadFromText(pBuffer->strMessageText);
    if (!root.IsValid()) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Invalid message (1)");
        return false;
    }
    // Names are read in place from the tree (no copy per message).
    if (root.GetNode()->GetName() != u"qvx:Message") {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Invalid message (2)");
        return false;
    }
    int32_t iHandled = 0;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        const SMessageHandlerRow* pRow = FindHandler(child.GetNode()->GetName());
        if (pRow == nullptr) continue;
        wszMessageChildName = pRow->wszName.data();
        pBuffer->xmlCurrentElement = child;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) {
            CXMLLogMessage message(u"Received: " + std::u16string(pRow->wszName));
            std::u16string type;
            if (child.GetAttribute(u"qvx:Type", type)) message.AddParameter(u"Type", type);
            AddEndpointParameters(message);
            message.Log(m_pLogger.Get(), kLogLevelChatter);
        }
        ++iHandled;
        // Output a status handler kept back for the end of the dispatch (a device's statuses to its
        // monitors, sent together) goes before anything another message makes.
        if (pRow->pfnHandler != &IMessageHandlers::HandleCaptureDeviceStatusMessage)
            COutputGatheringScope::SendDeferred();
        (manager.Get()->*pRow->pfnHandler)(this, pBuffer);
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
        if (pBuffer == &MessageBuffers()[0]) LeaveNearDisconnectionTCP();
        pBuffer->strMessageText.clear();
        if (pBuffer->dwReadPosition >= dwLength) break;
        // A zero byte after the document starts its attachment (read by its handler through
        // ReadData), not another message.
        if (pBuffer->mbData.GetData()[pBuffer->dwReadPosition] == 0) break;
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
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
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
    if (!m_pRingSent) m_pRingSent = std::make_unique<SMessageRing>();
    m_pRingSent->Record(m_dwLastSentSerial + 1, strText);
}

const SMessageRing& CMessagingConnectionContext::GetSentMessages() const {
    // Made here when nothing was sent yet, so that the reference shows the sends that follow.
    CMutualExclusionLock lock(m_mutexSend);
    if (!m_pRingSent) m_pRingSent = std::make_unique<SMessageRing>();
    return *m_pRingSent;
}
