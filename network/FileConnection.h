#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/FileAccess.h"
#include "network/ConnectionInterfaces.h"

// A file presented as a connection, so that readers and writers made for connections (framed
// records, history files) can work on a file: the location history search reads its files through a
// buffered reader over one. Reading can undo a repeating-key XOR applied to the file. Create as
// AutoDeleteSimpleObjectImpl<CFileConnection>: one thread uses it at a time.
class CFileConnection : public IConnection {
  public:
    CFileConnection() = default;
    ~CFileConnection() override;
    CFileConnection(const CFileConnection&) = delete;
    CFileConnection& operator=(const CFileConnection&) = delete;

    // Opens `wstrPath` in `iMode` (CFileAccess modes 1-4) as a file the connection owns; the path and
    // mode are kept for Reconnect. False when it cannot be opened (no file is then held).
    bool Open(const std::u16string& wstrPath, int32_t iMode, bool bShared);
    // Attaches a file the caller owns (it must outlive the attachment) and takes its current position
    // as the connection's. An owned file is closed and deleted first. Null detaches.
    void AttachFile(CFileAccess* pFile);
    // The key XORed into every byte read: byte i of the file is XORed with key[i mod length]. The key's
    // bytes are copied; an empty key (or null) reads the file as it is.
    void SetKey(const uint8_t* pKey, int32_t iLength);
    int64_t GetPosition() const { return m_llPosition; }

    // IDisconnectable: an owned file is closed; an attached one is only forgotten.
    void Disconnect() override;
    // ILink: nothing is ever queued.
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    // Writes at the file's position and advances by the count written; a handler is told
    // (data, length, written count differs from length). The count, or -1 without a file.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override;
    // Reads at the file's position, undoing the key; advances by the count read. The count (0 at the
    // end, the position then unchanged), or -1 without a file.
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    // 3 while a file is held, else 1.
    int32_t GetConnectionState() override;
    // 2 for an attached file (or none); else the owned file is opened again with its mode and sharing:
    // 0 done, 1 failed.
    int32_t Reconnect() override;
    // 2 without a file; 4 while the file's position is below its size, 3 at or past its end.
    int32_t GetReadQueueState() override;
    // The bytes between the file's position and its end, at most 2^31 - 1 (what one receive can
    // report); 0 without a file.
    int32_t GetAvailableReadQueueLength() override;
    // -1 (no limit) with a file, else 0.
    int32_t GetAvailableWriteQueueLength() override;
    int32_t GetMaximalWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override { return 0; }

  private:
    CFileAccess* File() const { return m_pAttached != nullptr ? m_pAttached : m_pOwned.get(); }
    bool HasOpenFile() const;

    std::unique_ptr<CFileAccess> m_pOwned;
    CFileAccess* m_pAttached = nullptr;
    std::basic_string<uint8_t> m_key;
    int64_t m_llPosition = 0;
    std::u16string m_wstrPath;
    int32_t m_iMode = 0;
    bool m_bShared = false;
};
