/*
 * Joins two secure sessions inside one process and reads back the records they exchanged. What one
 * session sends is logged and appended to the other carrier's input, where it waits until that
 * session is polled and calls Receive. SSessionPair does the wiring, and its Pump polls both ends
 * in turn until the queued input stops changing, which is how Handshake runs to its end without
 * threads.
 */
#include "tests/security/MemoryCarrier.h"

#include <algorithm>
#include <cstring>

int32_t CMemoryCarrier::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    // Refused calls are counted too, so the refusal window is in call numbers: starting at 2 with
    // a count of 1, the third call fails and the fourth goes through.
    const int32_t index = m_sendsTaken++;
    if (m_state != csConnected || iLength <= 0) return 0;
    if (m_refuseFromSend >= 0 && index >= m_refuseFromSend && index < m_refuseFromSend + m_refuseCount)
        return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(pData);
    m_sent.insert(m_sent.end(), bytes, bytes + iLength);
    m_sendSizes.push_back(iLength);
    if (m_peer != nullptr) m_peer->Inject(bytes, static_cast<size_t>(iLength));
    if (m_onSend) m_onSend();
    if (pHandler != nullptr) {
        if (m_deferCompletions) {
            // Only the pointer is kept, so the caller's buffer has to stay alive until
            // CompleteDeferred passes it back.
            m_deferred.push_back({pData, iLength, pHandler});
        } else {
            pHandler->HandleTransportData(pData, iLength, kTransportSent);
        }
    }
    return iLength;
}

void CMemoryCarrier::CompleteDeferred(int32_t result) {
    while (!m_deferred.empty()) {
        const SDeferred deferred = m_deferred.front();
        // The entry leaves the queue before its handler runs, so a handler that closes the carrier
        // and re-enters this loop cannot have the same send completed twice.
        m_deferred.pop_front();
        deferred.pHandler->HandleTransportData(deferred.pData, deferred.iLength, result);
    }
}

int32_t CMemoryCarrier::Receive(void* pBuffer, int32_t iLength) {
    int32_t n = std::min<int32_t>({iLength, m_readChunk, static_cast<int32_t>(m_input.size())});
    if (n < 0) n = 0;
    uint8_t* out = static_cast<uint8_t*>(pBuffer);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = m_input.front();
        m_input.pop_front();
    }
    return n;
}

SSessionPair::SSessionPair(std::shared_ptr<const CTLSServerCredentials> credentials)
    : clientCarrier(new AutoDeleteThreadObjectImpl<CMemoryCarrier>()),
      serverCarrier(new AutoDeleteThreadObjectImpl<CMemoryCarrier>()),
      client(MakeSticky<CStdSecureSession>()),
      server(MakeSticky<CStdSecureSession>()) {
    clientCarrier->Link(serverCarrier.Get());
    serverCarrier->Link(clientCarrier.Get());
    client->SetConnection(clientCarrier.Get());
    server->SetConnection(serverCarrier.Get());
    server->m_bServer = true;
    if (credentials) server->SetServerCredentials(std::move(credentials));
}

void SSessionPair::Pump() {
    for (int round = 0; round < 10000; ++round) {
        const size_t before = clientCarrier->m_input.size() + serverCarrier->m_input.size();
        // Polling the state is what makes a session pull bytes from its carrier, and its replies
        // land in the other carrier's input.
        server->GetReadQueueState();
        client->GetReadQueueState();
        const size_t after = clientCarrier->m_input.size() + serverCarrier->m_input.size();
        if (after == before && (after == 0 || (server->GetReadState() == CStdSecureSession::rsStopped &&
                                               client->GetReadState() == CStdSecureSession::rsStopped))) {
            break;
        }
        if (after == before) break;
    }
}

bool SSessionPair::Handshake() {
    // A send without data is enough to start the client's handshake.
    client->Send(nullptr, 0, nullptr);
    Pump();
    return client->GetHandshakeState() == CStdSecureSession::hsEstablished &&
           server->GetHandshakeState() == CStdSecureSession::hsEstablished;
}

std::vector<SRecordHeader> ParseRecordHeaders(const std::vector<uint8_t>& stream, size_t from) {
    std::vector<SRecordHeader> headers;
    size_t position = from;
    while (position + 5 <= stream.size()) {
        const uint32_t length = static_cast<uint32_t>(stream[position + 3]) << 8 | stream[position + 4];
        // A record cut off at the end of the stream is left out. With a body length of 4 the next
        // header starts 9 bytes on, so `from` has to lie on a record boundary.
        if (position + 5 + length > stream.size()) break;
        headers.push_back({stream[position], stream[position + 1], stream[position + 2], length});
        position += 5 + length;
    }
    return headers;
}
