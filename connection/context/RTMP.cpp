// RTMP conversations: the handshake of both sides, the message loop that hands complete messages to
// the manager, and the writing of messages cut into chunks.
//
// Handshake (every block 1536 bytes):
//   server: C0 (0x03) -> S0 (0x03); C1 complete -> S1 (time, zero, random) and S2 (= C1 with the
//           current time in bytes 4-7); C2 (not checked) -> messages
//   client: C0 + C1 -> ; S0 + S1 + S2 complete -> C2 (= S1) -> the manager sends connect
// Chunk header written here (format 0, chunk stream 2..63):
//   byte 0 = chunk stream id | timestamp (3, big-endian) | message length (3) | type id (1) |
//   message stream id (4, little-endian); then 0xC0 | chunk stream before each further chunk.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/ByteOrder.h"
#include "foundation/Randomizer.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

constexpr int32_t kBlock = CMessagingConnectionContext::kRTMPHandshakeBlockLength;
constexpr int32_t kRTMPWaitingForC1 = 1;
constexpr int32_t kRTMPWaitingForC2 = 2;
constexpr int32_t kRTMPMessages = 3;
constexpr int32_t kRTMPClientWaitingForS = 11;  // S0 + S1 + S2: 1 + 2 × 1536 bytes
constexpr int32_t kServerReplyLength = 1 + 2 * kBlock;
constexpr uint8_t kRTMPVersion = 0x03;
constexpr uint32_t kMaximumChunkStreamWritten = 63;  // one-byte basic headers only

// The current UTC time in milliseconds since 1601, low 32 bits.
uint32_t HandshakeTime() {
    return static_cast<uint32_t>(GetUTCTimeMicroseconds() / 1000);
}

void FillOwnBlock(uint8_t* pBlock) {
    WriteUInt32BE(pBlock, HandshakeTime());
    std::memset(pBlock + 4, 0, 4);
    for (int32_t i = 8; i < kBlock; ++i) pBlock[i] = static_cast<uint8_t>(ThreadRandom());
}

void WriteUInt24(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 16);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value);
}

void LogText(IXMLLogger* pLogger, int32_t iLevel, const char16_t* wszText) {
    if (!IsLogLevelEnabled(pLogger, iLevel)) return;
    CXMLLogMessage(wszText).Log(pLogger, iLevel);
}

}  // namespace

bool CMessagingConnectionContext::StartRTMPHandshake() {
    TRACE_FRAME("MCC::SRH");
    SRTMPFields& rtmp = RTMP();
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager || !m_pReader) return false;
    rtmp.m_pRTMPReader = manager->CreateRTMPMessageReader();
    if (!rtmp.m_pRTMPReader) {
        LogText(m_pLogger.Get(), kLogLevelFailure, u"RTMP not served");
        return false;
    }
    rtmp.m_pRTMPPeerBlock = std::make_unique<uint8_t[]>(kBlock);
    rtmp.m_pRTMPOwnBlock = std::make_unique<uint8_t[]>(kBlock);
    FillOwnBlock(rtmp.m_pRTMPOwnBlock.get());
    // C0 is the byte the recognition looked at; it is there to read.
    uint8_t c0 = 0;
    if (m_pReader->Read(&c0, 1, true) != 1) return false;
    CountReceivedBytes(1);
    const void* pieces[1] = {&c0};
    const int32_t lengths[1] = {1};
    if (!SendRTMPBytes(pieces, lengths, 1)) return false;
    rtmp.m_dwRTMPOutgoingChunkSize = kRTMPDefaultChunkSize;
    rtmp.m_iRTMPState = kRTMPWaitingForC1;
    rtmp.m_iRTMPBytesRead = 0;
    rtmp.m_bRTMPHandshakeDone = false;
    return true;
}

bool CMessagingConnectionContext::StartRTMPClientHandshake() {
    TRACE_FRAME("MCC::SRCH");
    SRTMPFields& rtmp = RTMP();
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager) return false;
    rtmp.m_pRTMPReader = manager->CreateRTMPMessageReader();
    if (!rtmp.m_pRTMPReader) return false;
    rtmp.m_pRTMPPeerBlock = std::make_unique<uint8_t[]>(kServerReplyLength);
    rtmp.m_pRTMPOwnBlock = std::make_unique<uint8_t[]>(1 + kBlock);
    rtmp.m_pRTMPOwnBlock[0] = kRTMPVersion;
    FillOwnBlock(rtmp.m_pRTMPOwnBlock.get() + 1);
    rtmp.m_dwRTMPOutgoingChunkSize = kRTMPDefaultChunkSize;
    rtmp.m_iRTMPState = kRTMPClientWaitingForS;
    rtmp.m_iRTMPBytesRead = 0;
    rtmp.m_bRTMPHandshakeDone = false;
    return SendMessage(rtmp.m_pRTMPOwnBlock.get(), 1 + kBlock, nullptr);
}

namespace {

// The calling thread's open gathering: the conversation it gathers for (null when none) and the
// messages gathered so far.
struct SRTMPGathered {
    CMessagingConnectionContext* pContext = nullptr;
    std::vector<uint8_t> bytes;
    // A chunk size a gathered Set Chunk Size set (0: none): it cuts the messages gathered after it,
    // and becomes the conversation's outgoing chunk size once the gathered bytes are written, so that
    // other threads do not cut their messages by it before the peer has been told.
    uint32_t dwChunkSize = 0;
};
thread_local SRTMPGathered t_rtmpGathered;

// What a thread keeps of its gathering buffer between gatherings (a play's answers and metadata take
// a few KiB).
constexpr size_t kKeptGatheringCapacity = 64 * 1024;

}  // namespace

CMessagingConnectionContext::CRTMPGathering::CRTMPGathering(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || t_rtmpGathered.pContext != nullptr) return;
    m_pContext = pContext;
    t_rtmpGathered.pContext = pContext;
    t_rtmpGathered.bytes.clear();
    t_rtmpGathered.dwChunkSize = 0;
}

bool CMessagingConnectionContext::CRTMPGathering::Send() {
    if (m_pContext == nullptr) return true;
    CMessagingConnectionContext* pContext = std::exchange(m_pContext, nullptr);
    t_rtmpGathered.pContext = nullptr;
    const uint32_t dwChunkSize = std::exchange(t_rtmpGathered.dwChunkSize, 0);
    std::vector<uint8_t>& bytes = t_rtmpGathered.bytes;
    bool bSent = true;
    if (!bytes.empty()) {
        const void* pieces[1] = {bytes.data()};
        const int32_t lengths[1] = {static_cast<int32_t>(bytes.size())};
        bSent = pContext->SendRTMPBytes(pieces, lengths, 1);
    }
    if (bSent && dwChunkSize != 0) pContext->RTMP().m_dwRTMPOutgoingChunkSize = dwChunkSize;
    bytes.clear();
    if (bytes.capacity() > kKeptGatheringCapacity) std::vector<uint8_t>().swap(bytes);
    return bSent;
}

bool CMessagingConnectionContext::SendRTMPBytes(const void* const* ppData, const int32_t* piLength,
                                                int32_t iCount) {
    if (t_rtmpGathered.pContext == this) {
        for (int32_t i = 0; i < iCount; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(ppData[i]);
            t_rtmpGathered.bytes.insert(t_rtmpGathered.bytes.end(), p, p + piLength[i]);
        }
        return true;
    }
    // A player's conversation that keeps up never queues its own output this way, so its connection
    // never makes a send queue (memory it would keep for the conversation's life). Only the server
    // side: its shared output is set on this reading thread, so it cannot appear between the test
    // and the write.
    if (!m_bClient && !m_bSharesOutput.load(std::memory_order_acquire) &&
        SendGatheredWhenIdle(ppData, piLength, iCount))
        return true;
    if (iCount == 1) return SendOrBufferMessage(ppData[0], piLength[0], nullptr);
    std::vector<uint8_t> joined;
    for (int32_t i = 0; i < iCount; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(ppData[i]);
        joined.insert(joined.end(), p, p + piLength[i]);
    }
    return SendOrBufferMessage(joined.data(), static_cast<int32_t>(joined.size()), nullptr);
}

void CMessagingConnectionContext::EndRTMPHandshake() {
    SRTMPFields& rtmp = RTMP();
    rtmp.m_pRTMPPeerBlock.reset();
    rtmp.m_pRTMPOwnBlock.reset();
    rtmp.m_iRTMPState = kRTMPMessages;
    rtmp.m_iRTMPBytesRead = 0;
}

int32_t CMessagingConnectionContext::ReadRTMPHandshakeBytes(uint8_t* pBlock, int32_t iLength) {
    SRTMPFields& rtmp = RTMP();
    const int32_t iRead = m_pReader->Read(pBlock + rtmp.m_iRTMPBytesRead, iLength - rtmp.m_iRTMPBytesRead, false);
    if (iRead < 0) return -1;
    if (iRead > 0) CountReceivedBytes(iRead);
    rtmp.m_iRTMPBytesRead += iRead;
    return rtmp.m_iRTMPBytesRead == iLength ? 1 : 0;
}

bool CMessagingConnectionContext::ReadRTMPConversation() {
    TRACE_FRAME("MCC::RRC");
    SRTMPFields& rtmp = RTMP();
    // An outgoing conversation reads nothing before its own handshake has started.
    if (m_bClient && rtmp.m_iRTMPState == 0) return true;
    if (!m_pReader) return false;
    // The handshake blocks live from the handshake's start to its end.
    if (rtmp.m_iRTMPState != kRTMPMessages && (!rtmp.m_pRTMPPeerBlock || !rtmp.m_pRTMPOwnBlock)) return false;
    switch (rtmp.m_iRTMPState) {
        case kRTMPWaitingForC1: {
            const int32_t iDone = ReadRTMPHandshakeBytes(rtmp.m_pRTMPPeerBlock.get(), kBlock);
            if (iDone <= 0) return iDone == 0;
            // S1, then S2: the peer's C1 with our time in bytes 4-7.
            WriteUInt32BE(rtmp.m_pRTMPPeerBlock.get() + 4, HandshakeTime());
            const void* pieces[2] = {rtmp.m_pRTMPOwnBlock.get(), rtmp.m_pRTMPPeerBlock.get()};
            const int32_t lengths[2] = {kBlock, kBlock};
            if (!SendRTMPBytes(pieces, lengths, 2)) return false;
            LogText(m_pLogger.Get(), kLogLevelChatter, u"RTMP HS 1 Complete");
            rtmp.m_bRTMPHandshakeDone = true;
            rtmp.m_iRTMPState = kRTMPWaitingForC2;
            rtmp.m_iRTMPBytesRead = 0;
            [[fallthrough]];
        }
        case kRTMPWaitingForC2: {
            // C2 lands in the own block, which is not needed any more.
            const int32_t iDone = ReadRTMPHandshakeBytes(rtmp.m_pRTMPOwnBlock.get(), kBlock);
            if (iDone <= 0) return iDone == 0;
            LogText(m_pLogger.Get(), kLogLevelChatter, u"RTMP HS 2 Complete");
            m_bMessageReceived = true;  // the handshake is the conversation's first message
            EndRTMPHandshake();
            ReportConnectionState(true);
            return ReadRTMPMessages();
        }
        case kRTMPClientWaitingForS: {
            const int32_t iDone = ReadRTMPHandshakeBytes(rtmp.m_pRTMPPeerBlock.get(), kServerReplyLength);
            if (iDone <= 0) return iDone == 0;
            if (rtmp.m_pRTMPPeerBlock[0] != kRTMPVersion) {
                LogText(m_pLogger.Get(), kLogLevelFailure, u"RTMP server version not supported");
                return false;
            }
            // C2 echoes S1.
            if (!SendMessage(rtmp.m_pRTMPPeerBlock.get() + 1, kBlock, nullptr)) return false;
            LogText(m_pLogger.Get(), kLogLevelDetail, u"RTMP client handshake complete");
            rtmp.m_bRTMPHandshakeDone = true;
            EndRTMPHandshake();
            ReportConnectionState(true);
            CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
            if (!manager || !manager->HandleRTMPClientHandshake(this)) return false;
            return ReadRTMPMessages();
        }
        case kRTMPMessages:
            return ReadRTMPMessages();
        default:
            LogText(m_pLogger.Get(), kLogLevelFailure, u"Invalid RTMP state");
            return false;
    }
}

bool CMessagingConnectionContext::ReadRTMPMessages() {
    TRACE_FRAME("MCC::RRM");
    SRTMPFields& rtmp = RTMP();
    // A bounded number of messages per pass keeps one busy peer from holding the reading thread.
    for (int32_t iMessages = 0; iMessages < 256; ++iMessages) {
        if (!m_pReader || !rtmp.m_pRTMPReader) return false;
        // Until the peer has logged in (a player's identification) a message stays within the free
        // allowance; after, what a message holds beyond it comes from the input budget.
        rtmp.m_pRTMPReader->SetMaximumMessageLength(IsInputTrusted() ? kRTMPMaximumIncomingMessage
                                                                : static_cast<uint32_t>(kFreeInputAllowance));
        SRTMPMessage message;
        const int32_t iResult = rtmp.m_pRTMPReader->ReadMessage(*m_pReader, &message);
        if (iResult == IRTMPMessageReader::rmrPending) {
            const int64_t llPending = rtmp.m_pRTMPReader->GetPendingMessageLength();
            if (!ReserveInput(llPending)) {
                RefuseLongInput(u"RTMP message too long", llPending, kFreeInputAllowance + m_llInputReserved,
                                IsInputTrusted());
                rtmp.m_bRTMPFailureLogged = true;
                return false;
            }
            LogText(m_pLogger.Get(), kLogLevelNormal, u"RTMP Pending");
            return true;
        }
        ReleaseInput();  // the message is whole (or the stream failed): it holds nothing more
        if (iResult != IRTMPMessageReader::rmrComplete) {
            // The stream cannot be followed any further: logged once, and the caller closes the
            // connection (its unread bytes would otherwise report it readable again and again).
            if (!rtmp.m_bRTMPFailureLogged) LogText(m_pLogger.Get(), kLogLevelFailure, u"RTMP Failure");
            rtmp.m_bRTMPFailureLogged = true;
            return false;
        }
        LogText(m_pLogger.Get(), kLogLevelChatter, u"RTMP Packet");
        CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
        if (!manager) return false;
        if (!manager->HandleRTMPMessage(this, message)) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"RTMP message not handled");
                log.AddParameter(u"Type", static_cast<int64_t>(message.m_bTypeID));
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
        }
        if (TurnSpentAfterMessage()) return true;
    }
    return true;
}

bool CMessagingConnectionContext::SendRTMPMessage(uint32_t dwChunkStreamID, uint8_t bTypeID,
                                                  uint32_t dwMessageStreamID, uint32_t dwTimestamp,
                                                  const uint8_t* pBody, uint32_t dwLength) {
    TRACE_FRAME("MCC::SRM");
    if (dwChunkStreamID < 2 || dwChunkStreamID > kMaximumChunkStreamWritten || dwLength > 0xFFFFFF ||
        (dwLength > 0 && pBody == nullptr))
        return false;
    const uint32_t dwChunkSize = t_rtmpGathered.pContext == this && t_rtmpGathered.dwChunkSize != 0
                                     ? t_rtmpGathered.dwChunkSize
                                     : GetRTMPOutgoingChunkSize();
    const bool bExtended = dwTimestamp >= 0xFFFFFF;
    const uint32_t dwChunks = dwLength == 0 ? 1 : (dwLength + dwChunkSize - 1) / dwChunkSize;
    std::vector<uint8_t> out;
    out.reserve(16 + dwLength + (dwChunks - 1) * (bExtended ? 5 : 1));
    uint8_t header[16];
    header[0] = static_cast<uint8_t>(dwChunkStreamID);
    WriteUInt24(header + 1, bExtended ? 0xFFFFFFu : dwTimestamp);
    WriteUInt24(header + 4, dwLength);
    header[7] = bTypeID;
    WriteUInt32LE(header + 8, dwMessageStreamID);
    int32_t iHeader = 12;
    if (bExtended) {
        WriteUInt32BE(header + 12, dwTimestamp);
        iHeader = 16;
    }
    out.insert(out.end(), header, header + iHeader);
    for (uint32_t offset = 0; offset < dwLength; offset += dwChunkSize) {
        if (offset > 0) {
            out.push_back(static_cast<uint8_t>(0xC0 | dwChunkStreamID));
            if (bExtended) out.insert(out.end(), header + 12, header + 16);
        }
        const uint32_t n = std::min(dwChunkSize, dwLength - offset);
        out.insert(out.end(), pBody + offset, pBody + offset + n);
    }
    const void* pieces[1] = {out.data()};
    const int32_t lengths[1] = {static_cast<int32_t>(out.size())};
    return SendRTMPBytes(pieces, lengths, 1);
}

bool CMessagingConnectionContext::SendRTMPWindowAcknowledgementSize() {
    uint8_t body[4];
    WriteUInt32BE(body, 1'250'000);
    return SendRTMPMessage(2, 5, 0, 0, body, sizeof(body));
}

bool CMessagingConnectionContext::SendRTMPSetPeerBandwidth() {
    uint8_t body[5];
    WriteUInt32BE(body, 1'250'000);
    body[4] = 2;  // dynamic
    return SendRTMPMessage(2, 6, 0, 0, body, sizeof(body));
}

bool CMessagingConnectionContext::SendRTMPSetChunkSize(uint32_t dwSize) {
    if (dwSize < 1 || dwSize > 0x7FFFFFFF) return false;
    uint8_t body[4];
    WriteUInt32BE(body, dwSize);
    if (!SendRTMPMessage(2, 1, 0, 0, body, sizeof(body))) return false;
    if (t_rtmpGathered.pContext == this)
        t_rtmpGathered.dwChunkSize = dwSize;  // the conversation's once the gathered bytes are written
    else
        RTMP().m_dwRTMPOutgoingChunkSize = dwSize;
    return true;
}

bool CMessagingConnectionContext::SendRTMPStreamBegin(uint32_t dwStreamID) {
    uint8_t body[6] = {0, 0};
    WriteUInt32BE(body + 2, dwStreamID);
    return SendRTMPMessage(2, 4, 0, 0, body, sizeof(body));
}

bool CMessagingConnectionContext::SendRTMPBufferReady(uint32_t dwStreamID) {
    uint8_t body[6] = {0, 32};
    WriteUInt32BE(body + 2, dwStreamID);
    return SendRTMPMessage(2, 4, 0, 0, body, sizeof(body));
}

bool CMessagingConnectionContext::SendRTMPCommand(uint32_t dwMessageStreamID, const uint8_t* pBody,
                                                  uint32_t dwLength) {
    return SendRTMPMessage(3, 20, dwMessageStreamID, 0, pBody, dwLength);
}

bool CMessagingConnectionContext::SendRTMPData(uint32_t dwMessageStreamID, const uint8_t* pBody,
                                               uint32_t dwLength) {
    return SendRTMPMessage(4, 18, dwMessageStreamID, 0, pBody, dwLength);
}
