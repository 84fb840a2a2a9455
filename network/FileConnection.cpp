/*
 * Lets a file stand in for a network connection, with reads and writes passed straight to a file
 * object. That object is either owned, made by Open, or attached and belonging to the caller; an
 * attached one takes precedence. The connection keeps its own byte position next to the file's,
 * and Receive uses it to choose the key byte. Without an open file, transfers return -1 and the
 * state queries report a closed link.
 */
#include "network/FileConnection.h"

#include <algorithm>
#include <cstdint>

#include "foundation/DataTransportHandler.h"

CFileConnection::~CFileConnection() = default;

bool CFileConnection::Open(const std::u16string& wstrPath, int32_t iMode, bool bShared) {
    m_pAttached = nullptr;
    auto file = std::make_unique<CFileAccess>();
    // Stored before the attempt, so Reconnect can retry a path that failed to open.
    m_wstrPath = wstrPath;
    m_iMode = iMode;
    m_bShared = bShared;
    m_llPosition = 0;
    if (!file->Open(wstrPath, iMode, bShared)) {
        m_pOwned.reset();
        return false;
    }
    m_pOwned = std::move(file);
    return true;
}

void CFileConnection::AttachFile(CFileAccess* pFile) {
    m_pOwned.reset();
    m_wstrPath.clear();
    m_pAttached = pFile;
    m_llPosition = 0;
    if (pFile != nullptr && pFile->IsOpen()) {
        const int64_t llPosition = pFile->GetPosition();
        m_llPosition = llPosition < 0 ? 0 : llPosition;
    }
}

void CFileConnection::SetKey(const uint8_t* pKey, int32_t iLength) {
    if (pKey == nullptr || iLength <= 0) {
        m_key.clear();
    } else {
        m_key.assign(pKey, static_cast<size_t>(iLength));
    }
}

bool CFileConnection::HasOpenFile() const {
    const CFileAccess* pFile = File();
    return pFile != nullptr && pFile->IsOpen();
}

void CFileConnection::Disconnect() {
    // The closed object and its path stay, so Reconnect can open the same file again.
    if (m_pOwned) m_pOwned->Close();
    m_pAttached = nullptr;
}

int32_t CFileConnection::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    if (!HasOpenFile()) return -1;
    const int32_t iWritten = File()->Write(pData, iLength);
    if (iWritten > 0) m_llPosition += iWritten;
    // Told before Send returns, and also after a short or failed write, but not when no file is
    // open.
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, iWritten != iLength ? 1 : 0);
    return iWritten;
}

int32_t CFileConnection::Receive(void* pBuffer, int32_t iLength) {
    if (!HasOpenFile()) return -1;
    const int32_t iRead = File()->Read(pBuffer, iLength);
    if (iRead < 1) return iRead;
    if (!m_key.empty()) {
        uint8_t* pBytes = static_cast<uint8_t*>(pBuffer);
        const uint64_t qwKeyLength = m_key.size();
        for (int32_t i = 0; i < iRead; ++i) {
            // The index follows the file position, so split reads decode like one long read. With
            // a 3-byte key at position 4, the first bytes use key[1], key[2], key[0]. The position
            // must therefore advance only after this loop.
            pBytes[i] ^=
                m_key[(static_cast<uint64_t>(m_llPosition) + static_cast<uint64_t>(i)) % qwKeyLength];
        }
    }
    m_llPosition += iRead;
    return iRead;
}

int32_t CFileConnection::GetConnectionState() {
    return HasOpenFile() ? 3 : 1;
}

int32_t CFileConnection::Reconnect() {
    // AttachFile clears the path, so this still returns 2 after Disconnect has dropped an attached
    // file.
    if (m_pAttached != nullptr || m_wstrPath.empty()) return 2;
    if (!m_pOwned) m_pOwned = std::make_unique<CFileAccess>();
    m_llPosition = 0;
    return m_pOwned->Open(m_wstrPath, m_iMode, m_bShared) ? 0 : 1;
}

int32_t CFileConnection::GetReadQueueState() {
    if (!HasOpenFile()) return 2;
    const int64_t llPosition = File()->GetPosition();
    // In a 100-byte file, position 99 gives 4 and position 100 gives 3; a negative position also
    // gives 3.
    return llPosition >= 0 && static_cast<uint64_t>(llPosition) < File()->GetSize() ? 4 : 3;
}

int32_t CFileConnection::GetAvailableReadQueueLength() {
    if (!HasOpenFile()) return 0;
    const int64_t llPosition = File()->GetPosition();
    const int64_t llSize = static_cast<int64_t>(File()->GetSize());
    if (llPosition < 0 || llPosition >= llSize) return 0;
    // Cut, not truncated: the low 32 bits of a larger count could read as nothing waiting.
    return static_cast<int32_t>(std::min<int64_t>(llSize - llPosition, INT32_MAX));
}

int32_t CFileConnection::GetAvailableWriteQueueLength() {
    return HasOpenFile() ? -1 : 0;
}

int32_t CFileConnection::GetMaximalWriteQueueLength() {
    return HasOpenFile() ? -1 : 0;
}
