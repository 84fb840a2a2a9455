// The HTTP/RTSP reader of a conversation: header lines, Content-Length bodies and the hand-off of each
// complete message to the manager's router.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/WebServerExtension.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

namespace {

// The text of the 400 reply to a header line that ParseHTTPHeaderLine refused with `iResult`.
const char* RefusalText(int32_t iResult) {
    switch (iResult) {
        case hlrBadContentLength:
            return "invalid content length";
        case hlrTooManyLines:
            return "too many header lines";
        case hlrTransferEncoding:
            return "transfer encoding not supported";
        case hlrNulCharacter:
            return "invalid character in header";
        default:
            return "invalid header line";
    }
}

// RTSP peers send interleaved frames on the connection between messages (players their RTCP reports
// once they play over TCP): "$", channel, 16-bit big-endian length, data. They are taken here, in
// pieces as they arrive: a frame of at most kMaxKeptInterleavedFrame bytes is collected and handed
// whole to `pRouter` (when there is one), a longer one is discarded. Returns false while a frame is
// not whole yet (the rest comes with later data), true when the next byte (if any) begins a message.
// `*piBytes` grows by the bytes taken.
bool TakeInterleavedFrames(CBufferedConnectionReader& reader, SHTTPRequestFields& request, int32_t* piBytes,
                           IHTTPRequestRouter* pRouter, CMessagingConnectionContext* pContext) {
    // Bounded by the frames buffered now (each round takes at least one byte or returns).
    for (int32_t iRound = 0; iRound < 100'000; ++iRound) {
        if (request.iInterleavedSkip > 0) {
            const int32_t iFrameLength = (request.interleavedHead[2] << 8) | request.interleavedHead[3];
            const bool bKeep = iFrameLength <= IHTTPRequestRouter::kMaxKeptInterleavedFrame;
            int32_t iTaken = 0;
            if (bKeep) {
                const size_t have = request.interleavedData.size();
                request.interleavedData.resize(have + static_cast<size_t>(request.iInterleavedSkip));
                iTaken = reader.Read(request.interleavedData.data() + have, request.iInterleavedSkip, false);
                request.interleavedData.resize(have + static_cast<size_t>(std::max(iTaken, 0)));
            } else {
                iTaken = reader.Skip(request.iInterleavedSkip, false);
            }
            if (iTaken > 0) *piBytes += iTaken;
            request.iInterleavedSkip -= std::max(iTaken, 0);
            if (request.iInterleavedSkip > 0) return false;
            if (bKeep && pRouter != nullptr) {
                pRouter->HandleRTSPInterleavedFrame(pContext, request.interleavedHead[1],
                                                    request.interleavedData.data(),
                                                    static_cast<int32_t>(request.interleavedData.size()));
            }
            request.interleavedData.clear();
        }
        if (request.iInterleavedHeadBytes == 0) {
            if (!request.strLine.empty() || request.iHeaderLines > 0) return true;  // inside a message
            uint8_t first = 0;
            if (reader.ReadWithoutAdvance(&first, 1) < 1 || first != '$') return true;
        }
        const int32_t iRead =
            reader.Read(request.interleavedHead + request.iInterleavedHeadBytes, 4 - request.iInterleavedHeadBytes,
                        false);
        if (iRead < 1) return false;
        *piBytes += iRead;
        request.iInterleavedHeadBytes += iRead;
        if (request.iInterleavedHeadBytes < 4) return false;
        request.iInterleavedHeadBytes = 0;
        request.iInterleavedSkip = (request.interleavedHead[2] << 8) | request.interleavedHead[3];
    }
    return true;
}

}  // namespace

IHTTPRequestRouter* CMessagingConnectionContext::GetHTTPRouter() {
    return m_pmpmProtocol ? m_pHTTPRouter.load(std::memory_order_relaxed) : nullptr;
}

void CMessagingConnectionContext::SetProtocolManager(IMessagingProtocolManager* pManager) {
    // Both change together, where a conversation starts or ends.
    m_pHTTPRouter.store(dynamic_cast<IHTTPRequestRouter*>(pManager), std::memory_order_relaxed);
    m_pmpmProtocol = pManager;
}

bool CMessagingConnectionContext::RefuseHTTPMessage(const char* szText) {
    TRACE_FRAME("MCC::RHM");
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(u"HTTP request refused");
        message.AddParameter(u"Reason", UTF8ToWide(szText).c_str());
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    SendHTTPTextReply(400, szText);
    Web().m_bHTTPRefused = true;
    if (m_pHTTPRequest) m_pHTTPRequest->Reset();
    return DiscardRefusedInput();
}

bool CMessagingConnectionContext::RefuseHTTPInput(int64_t llHeld) {
    TRACE_FRAME("MCC::RHI");
    const bool bBudget = IsInputTrusted();
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(bBudget ? u"Input budget exhausted" : u"HTTP request too long");
        message.AddParameter(u"Length", llHeld);
        message.AddParameter(u"Maximum", kFreeInputAllowance + m_llInputReserved);
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    ReleaseInput();
    return RefuseHTTPMessage("request too long");
}

bool CMessagingConnectionContext::DiscardRefusedInput() {
    TRACE_FRAME("MCC::DRI");
    // Bounded: the reader only takes what the connection has now (wait-all refills without waiting).
    for (int32_t i = 0; i < 64 && m_pReader && m_pReader->Skip(CBufferedConnectionReader::kDefaultBufferSize, true) > 0;
         ++i) {
    }
    if (GetCurrentWriteQueueLength() > 0) return true;  // closed when the reply has been handed over
    CloseConnection();
    return false;
}

void CMessagingConnectionContext::HandleOutputDrained() {
    TRACE_FRAME("MCC::HOD");
    if (m_iDrainPeriodsLeft.load() >= 0 && GetCurrentWriteQueueLength() == 0) {
        Disconnect();
        return;
    }
    if (ClosesWhenDrained()) {
        // The report was made when the queue ran empty and is delivered later, under the conversation
        // lock: output queued since then (the body of a reply whose header went out first) is still
        // waiting, and a close now would drop it. Its own report follows once it is out.
        if (GetCurrentWriteQueueLength() == 0) CloseConnection();
        return;
    }
    // A reply streamed by an agent (a stored file) goes on once the queued output is out.
    IWebClientAgent* pAgent = m_cfConnectionFormat == cfHTTP ? GetWebClientAgent() : nullptr;
    if (pAgent != nullptr) pAgent->ContinueWithReadBlock();
}

bool CMessagingConnectionContext::ReadHTTP() {
    TRACE_FRAME("MCC::RH");
    SWebFields& web = Web();
    if (!m_pReader) return true;
    if (web.m_bHTTPRefused) return DiscardRefusedInput();
    if (web.m_bCloseAfterReply.load(std::memory_order_acquire)) {
        // Nothing after a request that asked to close is answered; its bytes are dropped, bounded.
        for (int32_t i = 0; i < 64 && m_pReader->Skip(CBufferedConnectionReader::kDefaultBufferSize, true) > 0; ++i) {
        }
        return true;
    }
    if (!m_pHTTPRequest) m_pHTTPRequest = std::make_unique<SHTTPRequestFields>();
    IHTTPRequestRouter* pRouter = GetHTTPRouter();

    // Messages are read one after the other while bytes are buffered: a pipelined request that already
    // sits in the reader's buffer would get no further data event. Each message consumes at least one
    // byte, so the loop ends with the data.
    for (;;) {
        SHTTPRequestFields* pRequest = m_pHTTPRequest.get();
        int32_t iHeaderBytes = 0;
        bool bHeaderDone = pRequest->ehttpoCurrentObject == SHTTPRequestFields::hoBody;
        if (m_cfConnectionFormat == cfRTSP && !bHeaderDone) {
            const bool bMessageNext =
                TakeInterleavedFrames(*m_pReader, *pRequest, &iHeaderBytes, pRouter, this);
            if (iHeaderBytes > 0) CountReceivedBytes(iHeaderBytes);
            iHeaderBytes = 0;
            if (!bMessageNext) return true;
        }
        while (!bHeaderDone) {
            const size_t before = pRequest->strLine.size();
            const int32_t iResult =
                m_pReader->ReadStringEndingWith(pRequest->strLine, "\n", true, SHTTPRequestFields::kMaxLineLength);
            if (iResult == rsrLimitReached) {
                if (iHeaderBytes > 0) CountReceivedBytes(iHeaderBytes);
                return RefuseHTTPMessage("line too long");
            }
            iHeaderBytes += static_cast<int32_t>(pRequest->strLine.size() - before);
            // A header is held until it is whole: within the conversation's input limits.
            const int64_t llHeld =
                static_cast<int64_t>(pRequest->iHeaderBytes) + static_cast<int64_t>(pRequest->strLine.size());
            if (!ReserveInput(llHeld)) {
                if (iHeaderBytes > 0) CountReceivedBytes(iHeaderBytes);
                return RefuseHTTPInput(llHeld);
            }
            if (iResult != rsrFound) {
                if (iHeaderBytes > 0) CountReceivedBytes(iHeaderBytes);
                return true;
            }
            pRequest->iHeaderBytes += static_cast<int32_t>(pRequest->strLine.size());
            std::string& line = pRequest->strLine;
            if (line.size() >= 2 && line[line.size() - 2] == '\r') line.resize(line.size() - 2);
            else line.pop_back();
            if (line.empty()) {
                CountReceivedBytes(iHeaderBytes);
                LeaveNearDisconnectionTCP();
                pRequest->ehttpoCurrentObject = SHTTPRequestFields::hoBody;
                bHeaderDone = true;
                break;
            }
            SHTTPContextUpdates updates;
            const int32_t iLine = ParseHTTPHeaderLine(*pRequest, line, updates);
            if (iLine != hlrAccepted) {
                CountReceivedBytes(iHeaderBytes);
                return RefuseHTTPMessage(RefusalText(iLine));
            }
            if (updates.bRTSP) m_cfConnectionFormat = cfRTSP;
            if (updates.bRequestURL) web.m_strRequestURL = std::move(updates.strRequestURL);
            if (updates.bCSeq) web.m_iRTSPSequence = updates.iCSeq;
            if (updates.bUserAgent) {
                web.m_wstrClientSoftwareName = UTF8ToWide(pRequest->strUserAgentName);
                web.m_wstrClientSoftwareVersion = UTF8ToWide(pRequest->strUserAgentVersion);
            }
            if (pRequest->iHeaderLines == 1 && !pRequest->strURL.empty()) {
                SetDisplayName(UTF8ToWide(pRequest->strURL));
            }
            line.clear();
        }

        if (!ReadHTTPBody(pRouter)) return true;
        const int32_t eKind = m_pHTTPRequest->eRequestKind;
        if (m_bServerSide && m_cfConnectionFormat == cfHTTP && eKind >= SHTTPRequestFields::rkGet &&
            eKind <= SHTTPRequestFields::rkHead && m_pHTTPRequest->AsksToClose()) {
            ArmCloseAfterReply(eKind == SHTTPRequestFields::rkHead);
        }
        ReleaseInput();  // the request is handed over whole: what it held goes back to the budget
        DispatchHTTPMessage(pRouter);
        if (web.m_bCloseAfterReply.load(std::memory_order_acquire)) {
            // A reply made during the hand-off may be complete and out already: no drained event follows.
            if (ClosesWhenDrained() && GetCurrentWriteQueueLength() == 0) CloseConnection();
            return true;
        }
        // The router may have ended the conversation or taken it out of HTTP (WebSocket upgrade).
        if (!m_pReader || !m_pHTTPRequest || m_cfConnectionFormat == cfWebSocket) return true;
        m_pHTTPRequest->Reset();
        LeaveNearDisconnectionTCP();
        if (TurnSpentAfterMessage() || m_pReader->GetBufferedLength() <= 0) return true;
    }
}

void CMessagingConnectionContext::ArmCloseAfterReply(bool bHeadRequest) {
    TRACE_FRAME("MCC::ACAR");
    SWebFields& web = Web();
    CMutualExclusionLock lock(m_mutexSend);
    web.m_replyTracker.Start(bHeadRequest);
    web.m_bReplyComplete.store(false, std::memory_order_release);
    web.m_bCloseAfterReply.store(true, std::memory_order_release);
}

void CMessagingConnectionContext::TrackReplyBytes(const void* pData, int32_t iLength) {
    SWebFields& web = Web();
    // Once the whole reply has been handed to the connection, the connection closes when its output
    // is out (the drained event, or the periodic pass); a peer that takes nothing times out as usual.
    if (!web.m_replyTracker.IsComplete() && web.m_replyTracker.Feed(pData, iLength))
        web.m_bReplyComplete.store(true, std::memory_order_release);
}

void CMessagingConnectionContext::TrackReplyLength(int32_t iLength) {
    SWebFields& web = Web();
    if (!web.m_replyTracker.IsComplete() && web.m_replyTracker.FeedLength(iLength))
        web.m_bReplyComplete.store(true, std::memory_order_release);
}

bool CMessagingConnectionContext::ReadHTTPBody(IHTTPRequestRouter* pRouter) {
    TRACE_FRAME("MCC::RHB");
    ReportConnectionState(true);
    SHTTPRequestFields* pRequest = m_pHTTPRequest.get();
    if (!pRequest->bReadBody || pRequest->iContentLength <= 0) return true;
    if (!pRequest->bBodyDecided) {
        bool bAccepted = pRequest->iContentLength <= SHTTPRequestFields::kMaxBodyWithoutAsking;
        if (!bAccepted && pRouter != nullptr) {
            // The router gets its own copy of the target and the record is looked up again after it.
            const std::string strURL = pRequest->strURL;
            const int32_t iContentLength = pRequest->iContentLength;
            bAccepted = pRouter->AcceptsLargeContent(this, strURL.c_str(), iContentLength);
            pRequest = m_pHTTPRequest.get();
            if (pRequest == nullptr || !m_pReader) return false;
        }
        pRequest->bBodyDecided = true;
        pRequest->bBodyAccepted = bAccepted;
        // An accepted body is held whole: within the input limits (a large one only once logged in,
        // the router having seen the request's credentials, and from the input budget).
        const int64_t llHeld = static_cast<int64_t>(pRequest->iHeaderBytes) + pRequest->iContentLength;
        if (bAccepted && !ReserveInput(llHeld)) {
            RefuseHTTPInput(llHeld);
            return false;
        }
        if (bAccepted) pRequest->vecBody.resize(static_cast<size_t>(pRequest->iContentLength));
    }
    while (pRequest->iBodyBytesRead < pRequest->iContentLength) {
        const int32_t iMissing = pRequest->iContentLength - pRequest->iBodyBytesRead;
        const int32_t iRead = pRequest->bBodyAccepted
                                  ? m_pReader->Read(pRequest->vecBody.data() + pRequest->iBodyBytesRead, iMissing, false)
                                  : m_pReader->Skip(iMissing, false);
        if (iRead < 1) return false;
        pRequest->iBodyBytesRead += iRead;
        CountReceivedBytes(iRead);
        if (iRead < iMissing) return false;
    }
    return true;
}

void CMessagingConnectionContext::DispatchHTTPMessage(IHTTPRequestRouter* pRouter) {
    TRACE_FRAME("MCC::DHM");
    SWebFields& web = Web();
    // A router may drop or reset the request record (the WebSocket upgrade drops it) while it still
    // uses what it was handed, so it is handed nothing that points into the record: the target, the
    // body and the transport are this call's own copies, and the record is not read after a call out.
    const SHTTPRequestFields* pRequest = m_pHTTPRequest.get();
    const int32_t eKind = pRequest->eRequestKind;
    const int32_t eMethod = pRequest->eRTSPMethod;
    const int32_t iReplyCode = pRequest->iReplyCode;
    const int32_t iContentLength = pRequest->iContentLength;
    const bool bReadBody = pRequest->bReadBody;
    const bool bRefusedBody = iContentLength != 0 && bReadBody && !pRequest->bBodyAccepted;
    const bool bWebReplyExpected = pRequest->eClientRequest == SHTTPRequestFields::crWebRequest;
    const std::string strURL = pRequest->strURL;
    const std::string strTransport = pRequest->strTransport;
    const std::string strSession = pRequest->strSession;
    const std::vector<uint8_t> vecBody = std::move(m_pHTTPRequest->vecBody);
    pRequest = nullptr;
    const uint8_t* pBody = vecBody.empty() ? nullptr : vecBody.data();

    if (!strURL.empty() && eKind >= SHTTPRequestFields::rkGet && eKind <= SHTTPRequestFields::rkHead) {
        if (eKind == SHTTPRequestFields::rkPost && bRefusedBody) {
            SendHTTPTextReply(413, "content too large");
        } else if (pRouter == nullptr) {
            SendHTTPTextReply(404, "not found");
        } else if (eKind == SHTTPRequestFields::rkPost) {
            pRouter->RoutePostRequest(this, strURL.c_str(), pBody, iContentLength);
        } else {
            pRouter->RouteGetRequest(this, strURL.c_str(), eKind == SHTTPRequestFields::rkGet);
        }
        return;
    }
    if (eKind == SHTTPRequestFields::rkReply && m_cfConnectionFormat == cfWebRequest1) {
        if (iReplyCode == 200 && bReadBody && bWebReplyExpected) {
            if (pRouter != nullptr) {
                pRouter->HandleWebReply(this, web.m_uWebRequestContext, pBody, static_cast<int32_t>(vecBody.size()));
            }
        } else if (iReplyCode == 200 && !bWebReplyExpected) {
            // The reply to the keep-alive's HEAD: consumed.
        } else if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid reply code from social network 1 web service");
            message.AddParameter(u"Reply code", iReplyCode);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    if (pRouter == nullptr) return;
    if ((eMethod >= SHTTPRequestFields::rmOptions && eMethod <= SHTTPRequestFields::rmSetParameter) ||
        eMethod == SHTTPRequestFields::rmOther) {
        pRouter->HandleRTSPRequest(this, eMethod, strURL.c_str(), strTransport.c_str());
    } else if (eMethod == SHTTPRequestFields::rmReply) {
        // The reply to the keep-alive's OPTIONS (its CSeq, now the conversation's) is not the client
        // stream's: it is consumed here.
        if (web.m_iKeepAliveRTSPSequence != 0 && web.m_iRTSPSequence == web.m_iKeepAliveRTSPSequence) {
            web.m_iKeepAliveRTSPSequence = 0;
            return;
        }
        pRouter->HandleRTSPClientReply(this, iReplyCode, strTransport.c_str(), strSession.c_str());
    }
}
