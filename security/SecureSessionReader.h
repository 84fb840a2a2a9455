#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Sticky.h"
#include "network/BufferedConnectionReader.h"
#include "network/ConnectionInterfaces.h"

// What the secure session needs of the reader over its carrier: reads that never wait, the read-queue
// state and a reset. The conversation hands the session the reader it read the first bytes with, so
// bytes it has already taken from the carrier are not lost. Used by one thread at a time.
class ISecureSessionReader {
  public:
    virtual ~ISecureSessionReader() = default;
    // Copies at most `iCount` bytes that are available now into `pDestination`. Returns the count; 0
    // when nothing is available.
    virtual int32_t Read(void* pDestination, int32_t iCount) = 0;
    // An EReadQueueState value (data waiting while bytes are held or the carrier has some).
    virtual int32_t GetReadQueueState() = 0;
    // Bytes readable now.
    virtual int32_t GetAvailableReadQueueSize() = 0;
    // Drops the bytes held, for a new conversation on the same carrier.
    virtual void Reset() = 0;
};

// A reader straight over a connection, optionally starting with bytes already taken from it (the
// first bytes by which the conversation recognised the handshake). Keeps a counted reference to the
// connection.
class CConnectionSessionReader final : public ISecureSessionReader {
  public:
    explicit CConnectionSessionReader(IConnection* pConnection, const uint8_t* pPrefix = nullptr,
                                      int32_t iPrefixLength = 0);
    int32_t Read(void* pDestination, int32_t iCount) override;
    int32_t GetReadQueueState() override;
    int32_t GetAvailableReadQueueSize() override;
    void Reset() override;

  private:
    CStickyPtr<IConnection> m_pConnection;
    std::vector<uint8_t> m_prefix;
    size_t m_prefixOffset = 0;
};

// The conversation's own buffered reader, handed over to the session with whatever it already holds
// (the conversation peeked at the first byte to recognise the handshake). The session owns it.
class CBufferedSessionReader final : public ISecureSessionReader {
  public:
    explicit CBufferedSessionReader(std::unique_ptr<CBufferedConnectionReader> pReader)
        : m_pReader(std::move(pReader)) {}
    int32_t Read(void* pDestination, int32_t iCount) override {
        return m_pReader ? m_pReader->Read(pDestination, iCount, false) : 0;
    }
    int32_t GetReadQueueState() override { return m_pReader ? m_pReader->GetReadQueueState() : rqsClosed; }
    int32_t GetAvailableReadQueueSize() override {
        return m_pReader ? m_pReader->GetAvailableReadQueueSize() : 0;
    }
    void Reset() override {
        if (m_pReader) m_pReader->Reset();
    }

  private:
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
};
