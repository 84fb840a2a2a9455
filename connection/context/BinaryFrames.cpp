// Binary frames: the reader of a format-2 conversation, the compressed XML frame writer and the
// inflation of compressed messages handed in from outside a connection.
//
// Frame layout (little-endian):
//   offset 0  4 bytes  marker 01 2A 53 E8
//   offset 4  4 bytes  body length, the 8 header bytes not counted
//   offset 8  body     "QVX…" (5 bytes or more) an embedded binary packet; "<qvx:…" XML text in the
//                      clear; anything else a zlib stream (RFC 1950) of XML text
#include <cstring>

#include "connection/DeviceLoginText.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/context/LogIfLevel.h"
#include "foundation/Compression.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/OutputGathering.h"

namespace {

// The binary reader's own states between mrsIdle (searching for the marker) and mrsHandling.
constexpr int32_t kReadingHeader = 2;
constexpr int32_t kReadingBody = 3;

constexpr uint32_t kCompressionSlack = 100;  // deflate output room above the text length
constexpr uint32_t kCompressionBlockExtra =
    kCompressionSlack + CMessagingConnectionContext::kBinaryFrameHeaderLength;
constexpr int kInflateOverCap = -5;  // Z_BUF_ERROR: the text would exceed the cap

uint32_t ReadLittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLittleEndian32(uint8_t* p, uint32_t dw) {
    p[0] = static_cast<uint8_t>(dw);
    p[1] = static_cast<uint8_t>(dw >> 8);
    p[2] = static_cast<uint8_t>(dw >> 16);
    p[3] = static_cast<uint8_t>(dw >> 24);
}

}  // namespace

bool CMessagingConnectionContext::ReadBinaryConversation() {
    TRACE_FRAME("MCC::RBC");
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    while (m_pReader) {
        switch (m_emrsReadState) {
            case mrsIdle: {
                int32_t iSkipped = 0;
                const int32_t iSearch = m_pReader->ReadUntilText(kBinaryFrameMarker, 4, &iSkipped);
                if (iSkipped > 0) CountReceivedBytes(iSkipped);
                if (iSearch == rsrFound) {
                    m_emrsReadState = kReadingHeader;
                    m_dwBinaryBytesRead = 0;
                    m_dwBinaryBodyLength = 0;
                } else if (iSearch == rsrNoMoreData || iSearch == rsrLimitReached) {
                    return true;
                } else {
                    LogIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Binary header search", u"Result", iSearch);
                    return true;  // nothing else can change before more data arrives
                }
                break;
            }
            case kReadingHeader: {
                const int32_t iRead = m_pReader->Read(
                    m_abBinaryHeader + m_dwBinaryBytesRead,
                    kBinaryFrameHeaderLength - static_cast<int32_t>(m_dwBinaryBytesRead), false);
                if (iRead < 1) {
                    LogIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Binary header read failure", nullptr, 0);
                    return true;
                }
                CountReceivedBytes(iRead);
                m_dwBinaryBytesRead += static_cast<uint32_t>(iRead);
                if (m_dwBinaryBytesRead < static_cast<uint32_t>(kBinaryFrameHeaderLength)) break;
                m_dwBinaryBodyLength = ReadLittleEndian32(m_abBinaryHeader + 4);
                m_dwBinaryBytesRead = 0;
                if (m_dwBinaryBodyLength > GetMaxFrameBodyLength()) {
                    RefuseBinaryFrame(u"Binary message too big!", m_dwBinaryBodyLength);
                    return true;
                }
                // Before a login a body above the free allowance may only be a device's configuration
                // (its login): its first bytes must show that before more than the allowance is read.
                m_bBinaryBodyUnidentified = m_dwBinaryBodyLength > kFreeInputAllowance &&
                                            m_dwBinaryBodyLength <= kMaxDeviceLoginLength &&
                                            !IsInputTrusted();
                // The body's room is made at once: it must fit what this conversation may hold.
                if (!m_bBinaryBodyUnidentified && !ReserveInput(m_dwBinaryBodyLength)) {
                    const bool bTrusted = IsInputTrusted();
                    m_emrsReadState = mrsIdle;
                    m_dwBinaryBytesRead = 0;
                    RefuseLongInput(u"Binary message too big!", m_dwBinaryBodyLength,
                                    bTrusted ? kFreeInputAllowance + m_llInputReserved : kFreeInputAllowance,
                                    bTrusted);
                    m_dwBinaryBodyLength = 0;
                    return true;
                }
                if (m_dwBinaryBodyLength == 0) {
                    // A frame without a body carries nothing: it is complete as it stands.
                    HandleBinaryFrameBody(0);
                    if (TurnSpentAfterMessage()) return true;
                    break;
                }
                const uint32_t dwRoom = m_bBinaryBodyUnidentified ? static_cast<uint32_t>(kFreeInputAllowance)
                                                                  : m_dwBinaryBodyLength;
                if (pBuffer->mbRaw.EnsureSize(dwRoom) == nullptr) {
                    LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Binary message too big!", u"Length",
                               m_dwBinaryBodyLength);
                    m_emrsReadState = mrsIdle;
                    break;
                }
                m_emrsReadState = kReadingBody;
                break;
            }
            case kReadingBody: {
                // An unidentified body is read no further than the free allowance until it is known.
                const uint32_t dwUpTo = m_bBinaryBodyUnidentified ? static_cast<uint32_t>(kFreeInputAllowance)
                                                                  : m_dwBinaryBodyLength;
                const int32_t iRead =
                    m_pReader->Read(pBuffer->mbRaw.GetData() + m_dwBinaryBytesRead,
                                    static_cast<int32_t>(dwUpTo - m_dwBinaryBytesRead), false);
                if (iRead < 1) {
                    LogIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Binary data read failure", nullptr, 0);
                    return true;
                }
                CountReceivedBytes(iRead);
                m_dwBinaryBytesRead += static_cast<uint32_t>(iRead);
                if (m_bBinaryBodyUnidentified && !IdentifyDeviceLoginFrame()) return true;
                if (m_dwBinaryBytesRead < m_dwBinaryBodyLength) {
                    if (IsDeviceLoginTooSlow(m_dwBinaryBytesRead)) {
                        RefuseSlowDeviceLogin(m_dwBinaryBytesRead);
                        return true;
                    }
                    break;
                }
                HandleBinaryFrameBody(m_dwBinaryBodyLength);
                LeaveNearDisconnectionTCP();
                // A large body's room goes back with its budget.
                if (m_llInputReserved > 0) pBuffer->mbRaw.Free();
                ReleaseInput();
                if (TurnSpentAfterMessage()) return true;
                break;
            }
            default:
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                    CXMLLogMessage message(u"Undefined binary message read state!");
                    message.AddParameter(u"Server", m_bServerSide);
                    message.AddParameter(u"Packets-Stream", m_pPacketStream != nullptr);
                    message.AddParameter(u"Secure", static_cast<bool>(m_pSecureSession) ||
                                                        static_cast<bool>(m_pLegacySecureSession));
                    message.Log(m_pLogger.Get(), kLogLevelFailure);
                }
                return true;
        }
        const int32_t iReadable = WaitForReadableData();
        if (iReadable == rrStop) return false;
        if (iReadable != rrReadable) return true;
    }
    return false;
}

bool CMessagingConnectionContext::IdentifyDeviceLoginFrame() {
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    // The start tag of the configuration (device id, password) must be at hand: the login is decided
    // before more than the free allowance is read.
    std::string start;
    const EDeviceLoginText kind = FindDeviceLoginFrameStart(pBuffer->mbRaw.GetData(), m_dwBinaryBytesRead, &start);
    if (kind == dltUndecided && m_dwBinaryBytesRead < kFreeInputAllowance) return true;  // more will tell
    if (kind != dltDeviceLogin) {
        const uint32_t dwLength = m_dwBinaryBodyLength;
        m_bBinaryBodyUnidentified = false;
        RefuseLongInput(u"Binary message too big!", dwLength, kFreeInputAllowance, false);
        m_emrsReadState = mrsIdle;
        m_dwBinaryBytesRead = 0;
        m_dwBinaryBodyLength = 0;
        return false;
    }
    // A device's configuration whose login was admitted: the rest of it comes from the address's
    // share of the budget. Refused, the conversation is closed unread.
    m_bBinaryBodyUnidentified = false;
    if (!AskDeviceLoginStart(start, m_dwBinaryBytesRead)) {
        m_emrsReadState = mrsIdle;
        m_dwBinaryBytesRead = 0;
        m_dwBinaryBodyLength = 0;
        if (pBuffer->mbRaw.GetSize() > kFreeInputAllowance) pBuffer->mbRaw.Free();
        return false;
    }
    if (!ReserveInput(m_dwBinaryBodyLength) || pBuffer->mbRaw.EnsureSize(m_dwBinaryBodyLength) == nullptr) {
        const uint32_t dwLength = m_dwBinaryBodyLength;
        RefuseLongInput(u"Binary message too big!", dwLength, kFreeInputAllowance + m_llInputReserved, true);
        m_emrsReadState = mrsIdle;
        m_dwBinaryBytesRead = 0;
        m_dwBinaryBodyLength = 0;
        return false;
    }
    return true;
}

void CMessagingConnectionContext::HandleBinaryFrameBody(uint32_t dwLength) {
    TRACE_FRAME("MCC::HBFB");
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    const uint8_t* pBody = pBuffer->mbRaw.GetData();
    m_emrsReadState = mrsIdle;
    pBuffer->dwReadPosition = 0;
    pBuffer->dwDataLength = 0;
    if (dwLength == 0 || pBody == nullptr) return;  // nothing to hand on
    if (dwLength >= 5 && std::memcmp(pBody, "QVX", 3) == 0) {
        COutputGatheringScope::SendDeferred();  // statuses kept back go before what the packet makes
        HandleEmbeddedPacket(pBody, dwLength);
        return;
    }
    if (dwLength >= 5 && std::memcmp(pBody, "<qvx:", 5) == 0) {
        uint8_t* pText = pBuffer->mbData.EnsureSize(dwLength);
        if (pText == nullptr) {
            LogIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Decompression buffer copy allocation failure",
                       u"Size", dwLength);
            return;
        }
        std::memcpy(pText, pBody, dwLength);
        pBuffer->dwDataLength = dwLength;
    } else {
        uint32_t dwText = 0;
        // Without a login the text, like the body, stays within the free allowance, unless it is a
        // device's configuration (its login), which may inflate to kMaxDeviceLoginLength. The text is
        // handled in this pass and not kept.
        const bool bTrusted = IsInputTrusted();
        const uint32_t dwCap = bTrusted ? GetMaxFrameBodyLength() : kMaxDeviceLoginLength;
        const int iResult = UncompressToMemBlock(pBody, dwLength, pBuffer->mbData, &dwText, dwCap);
        const bool bLarge = !bTrusted && iResult == 0 && dwText > kFreeInputAllowance;
        size_t startLength = 0;
        const bool bSmallOnly =
            bLarge && FindDeviceLoginStart(reinterpret_cast<const char*>(pBuffer->mbData.GetData()), dwText,
                                           &startLength) != dltDeviceLogin;
        if (iResult == kInflateOverCap || bSmallOnly) {
            // A text above the cap (a zip bomb among them) ends the conversation.
            RefuseBinaryFrame(u"Decompressed message too big!", dwLength);
            if (pBuffer->mbData.GetSize() > kFreeInputAllowance) pBuffer->mbData.Free();
            return;
        }
        // A large device's configuration is handled only once its login, decided from its start, is
        // admitted; refused, it is never parsed and the conversation is closed.
        if (bLarge && !m_bDeviceLoginInput && !AskDeviceLoginStart(DeviceLoginStartDocument(std::string_view(
                                               reinterpret_cast<const char*>(pBuffer->mbData.GetData()), startLength)),
                                           dwText)) {
            m_emrsReadState = mrsIdle;
            if (pBuffer->mbData.GetSize() > kFreeInputAllowance) pBuffer->mbData.Free();
            return;
        }
        if (iResult != 0) {
            LogIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Message decompression failure", u"Result",
                       iResult);
            return;
        }
        pBuffer->dwDataLength = dwText;
    }
    m_emrsReadState = mrsHandling;
    ProcessDataBuffer(pBuffer);  // handles every document and makes the state idle again
    // A large text's room, its documents' and their parsed tree go back once it is handled; a small
    // one's are kept for the next.
    if (pBuffer->mbData.GetSize() > kFreeInputAllowance) {
        pBuffer->mbData.Free();
        pBuffer->xmlDocument = CXMLElement();
    }
    if (pBuffer->strMessageText.capacity() > static_cast<size_t>(kFreeInputAllowance))
        std::string().swap(pBuffer->strMessageText);
}

void CMessagingConnectionContext::RefuseBinaryFrame(const char16_t* wszText, uint32_t dwLength) {
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(wszText);
        message.AddParameter(u"Length", dwLength);
        message.AddParameter(u"Maximum", GetMaxFrameBodyLength());
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    m_emrsReadState = mrsIdle;
    m_dwBinaryBytesRead = 0;
    m_dwBinaryBodyLength = 0;
    CloseConnection();
}

bool CMessagingConnectionContext::SendCompressedFrame(const void* pData, int32_t iLength,
                                                      IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SCF");
    if (pData == nullptr || iLength < 0 || static_cast<uint32_t>(iLength) > kMaxAttachedMessageLength)
        return false;
    if (m_cfConnectionFormat != cfBinary && m_cfConnectionFormat != cfFCM &&
        m_cfConnectionFormat != cfExternalMessaging)
        return false;
    const uint32_t dwLength = static_cast<uint32_t>(iLength);
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    CMutualExclusionLock lock(pBuffer->mutexCompression);
    uint8_t* pBlock = pBuffer->mbCompression.EnsureSize(dwLength + kCompressionBlockExtra);
    if (pBlock == nullptr) {
        LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Compressed message allocation failure", u"Length",
                   dwLength + kCompressionBlockExtra);
        return false;
    }
    uint32_t dwBody = dwLength + kCompressionSlack;
    const int iResult = CompressBuffer(pBlock + kBinaryFrameHeaderLength, &dwBody, pData, dwLength);
    if (iResult != 0) {
        // The clear text still reaches the peer: its "<qvx:" start marks it as such.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Message compression failure");
            message.AddParameter(u"Length", iLength);
            message.AddParameter(u"Result", iResult);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        if (dwLength > 0) std::memcpy(pBlock + kBinaryFrameHeaderLength, pData, dwLength);
        dwBody = dwLength;
    }
    if (m_cfConnectionFormat == cfBinary) {
        std::memcpy(pBlock, kBinaryFrameMarker, sizeof(kBinaryFrameMarker));
        WriteLittleEndian32(pBlock + 4, dwBody);
        return SendMessage(pBlock, static_cast<int32_t>(dwBody) + kBinaryFrameHeaderLength, pHandler);
    }
    // Push and external messages carry the body alone: their channel keeps the length.
    const uint8_t* pBody = pBlock + kBinaryFrameHeaderLength;
    const bool bSent =
        m_cfConnectionFormat == cfFCM ? SendPushBody(pBody, dwBody) : SendExternalBody(pBody, dwBody);
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, bSent ? 0 : kSendFailed);
    return bSent;
}

bool CMessagingConnectionContext::SendCompressedMessage(const void* pData, int32_t iLength,
                                                        IDataTransportHandler* pHandler, uint32_t dwFlags) {
    // A conversation over datagrams sends message packets; every other one a frame.
    if (IsDatagramConversation()) return SendCompressedMessagePacket(pData, iLength, pHandler, dwFlags);
    return SendCompressedFrame(pData, iLength, pHandler);
}

bool CMessagingConnectionContext::HandleExternalCompressedMessage(const void* pData, int32_t iLength) {
    TRACE_FRAME("MCC::HECM");
    if (pData == nullptr || iLength < 0) return false;
    SMessageBuffer* pBuffer = &MessageBuffers()[1];
    pBuffer->dwReadPosition = 0;
    pBuffer->dwDataLength = 0;
    uint32_t dwText = 0;
    const int iResult = UncompressToMemBlock(pData, static_cast<uint32_t>(iLength), pBuffer->mbData, &dwText,
                                             kMaxBinaryBodyLength);
    if (iResult != 0) {
        LogIfLevel(m_pLogger.Get(), kLogLevelNormal, u"External message decompression failure", u"Result",
                   iResult);
        return false;
    }
    pBuffer->dwDataLength = dwText;
    const int32_t iState = m_emrsReadState;
    ProcessDataBuffer(pBuffer);
    m_emrsReadState = iState;  // the stream reader's state is not this message's
    return true;
}
