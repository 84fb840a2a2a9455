#pragma once
#include <cstdint>
#include <string>

class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;

// What the file transfer agents need of the relay server that owns them: the storage roots, the
// recorders' busy files and the schedulers their work runs on. The relay server implements it above
// this layer; it outlives every agent it hands itself to (its release closes the agents first).
// Every operation may be called from any thread.
class IFileTransferHost {
  public:
    // The root folder of a transfer kind (1 recordings, 2 software updates, 3 downloads); "" when the
    // kind has none.
    virtual std::u16string GetFileTransferFolder(int32_t iKind) = 0;
    // Whether a media recorder is writing the file at `wstrPath` now.
    virtual bool IsRecorderWritingFile(const std::u16string& wstrPath) = 0;
    // The scheduler that runs file reads and writes, and the one that runs short tasks (not counted:
    // callers add their own reference). Null once the server is released.
    virtual IScheduler* GetStorageScheduler() = 0;
    virtual IScheduler* GetTaskScheduler() = 0;
    // The server's logger (not counted; null: none).
    virtual IXMLLogger* GetLogger() = 0;
    // Sends a built file transfer packet (blocks, file end, all-blocks-sent) on the conversation
    // `dwContextId`: a binary frame on a binary conversation, a "Binary Packet" message on an XML one.
    // The bytes are copied; the packet stays the caller's. False when the conversation is gone or did
    // not take the packet.
    virtual bool SendFileTransferPacket(uint32_t /*dwContextId*/, SBinaryPacketFields* /*pPacket*/) {
        return false;
    }
    // Whether the conversation can take file data now (room in its output queue).
    virtual bool CanSendFileData(uint32_t /*dwContextId*/) { return false; }

  protected:
    ~IFileTransferHost() = default;
};
