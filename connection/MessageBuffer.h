#pragma once
#include <cstdint>
#include <string>

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/XMLElement.h"

// One recorded message: the serial it went under and its text.
struct SRecordedMessage {
    uint32_t dwSerial = 0;
    std::string strText;
};

// The last ten message texts of one direction, oldest overwritten first.
struct SMessageRing {
    static constexpr int32_t kSize = 10;
    static constexpr size_t kMaxRecordedText = 4096;  // a longer text is recorded by its start

    SRecordedMessage aEntries[kSize];
    int32_t iIndex = 0;  // next slot; wraps from 10 to 0
    int32_t iCount = 0;  // messages recorded (grows past 10)

    // Stores `strText` (its first kMaxRecordedText bytes) with `dwSerial` in the next slot.
    void Record(uint32_t dwSerial, const std::string& strText);
    // Empties the index and count (the texts are overwritten later).
    void Clear() {
        iIndex = 0;
        iCount = 0;
    }
};

// A message buffer of a connection context: the text of the message being read or handled, the child
// element of "qvx:Message" being dispatched (the manager's handlers read the message through it), a
// data block with a read position (a received body, or the binary attachment of an XML message) and
// the blocks of the binary readers and writers. Owned by its context; used by the thread that reads
// the conversation, except the blocks that the two locks guard.
struct SMessageBuffer {
    uint32_t dwReadPosition = 0;  // next unread byte of the data block
    uint32_t dwDataLength = 0;    // bytes held in the data block
    uint32_t dwReserved = 0;
    CMemBlockPtr mbData;         // received body or attachment
    CMemBlockPtr mbRaw;          // raw frame body (binary reader)
    CMemBlockPtr mbOutput;       // framed output (binary writer), under `mutexOutput`
    CMemBlockPtr mbCompression;  // compressed output, under `mutexCompression`
    CMemBlockPtr mbCopy;         // copies of sends that complete later
    CMutualExclusion mutexCompression;
    CMutualExclusion mutexOutput;
    std::string strMessageText;  // XML text of the message being read or handled
    CXMLElement xmlDocument;     // the parsed message; `xmlCurrentElement` points into it
    CXMLElementRef xmlCurrentElement;
    SMessageRing ringReceived;  // last ten messages handled on this buffer

    // Read position, length and reserved word 0, current element released, text emptied, ring
    // emptied. The blocks keep their memory.
    void Reset();
};
