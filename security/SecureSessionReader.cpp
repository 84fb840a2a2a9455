/*
 * Replays bytes that were already taken from a connection, then goes on reading from the
 * connection itself. Reading, the queue state and the available size all treat the unread prefix
 * as data that comes before the connection's own, so byte order is kept.
 */
#include "security/SecureSessionReader.h"

#include <cstring>

CConnectionSessionReader::CConnectionSessionReader(IConnection* pConnection, const uint8_t* pPrefix,
                                                   int32_t iPrefixLength)
    : m_pConnection(pConnection) {
    if (pPrefix != nullptr && iPrefixLength > 0) m_prefix.assign(pPrefix, pPrefix + iPrefixLength);
}

int32_t CConnectionSessionReader::Read(void* pDestination, int32_t iCount) {
    if (iCount < 1 || pDestination == nullptr) return 0;
    uint8_t* destination = static_cast<uint8_t*>(pDestination);
    int32_t copied = 0;
    if (m_prefixOffset < m_prefix.size()) {
        const size_t n = std::min(m_prefix.size() - m_prefixOffset, static_cast<size_t>(iCount));
        std::memcpy(destination, m_prefix.data() + m_prefixOffset, n);
        m_prefixOffset += n;
        copied = static_cast<int32_t>(n);
        if (m_prefixOffset == m_prefix.size()) Reset();
    }
    // One call can span both sources: with 3 prefix bytes left and a request for 10, the
    // connection is asked for 7. A result of zero or less from it keeps the 3 already copied.
    if (copied < iCount && m_pConnection) {
        const int32_t received = m_pConnection->Receive(destination + copied, iCount - copied);
        if (received > 0) copied += received;
    }
    return copied;
}

int32_t CConnectionSessionReader::GetReadQueueState() {
    if (m_prefixOffset < m_prefix.size()) return rqsDataWaiting;
    if (!m_pConnection) return rqsClosed;
    return m_pConnection->GetReadQueueState();
}

int32_t CConnectionSessionReader::GetAvailableReadQueueSize() {
    const int32_t held = static_cast<int32_t>(m_prefix.size() - m_prefixOffset);
    return held + (m_pConnection ? m_pConnection->GetAvailableReadQueueLength() : 0);
}

void CConnectionSessionReader::Reset() {
    m_prefix.clear();
    m_prefix.shrink_to_fit();
    // The offset must return to 0 with the emptied vector, or the unsigned subtraction in the size
    // query would wrap.
    m_prefixOffset = 0;
}
