#include "connection/MessageBuffer.h"

#include <cstdint>

void SMessageRing::Record(uint32_t dwSerial, const std::string& strText) {
    SRecordedMessage& entry = aEntries[iIndex];
    entry.dwSerial = dwSerial;
    // A large message is remembered by its start: the ring serves diagnosis and must not keep ten
    // whole documents of up to megabytes per conversation.
    if (strText.size() > kMaxRecordedText) {
        entry.strText = std::string(strText, 0, kMaxRecordedText);
    } else if (entry.strText.capacity() > kMaxRecordedText) {
        entry.strText = std::string(strText);  // the room a large one left goes back
    } else {
        entry.strText = strText;
    }
    iIndex = (iIndex + 1) % kSize;
    if (iCount < INT32_MAX) ++iCount;  // a long conversation must not overflow the count
}

void SMessageBuffer::Reset() {
    dwReadPosition = 0;
    dwDataLength = 0;
    dwReserved = 0;
    xmlCurrentElement.Clear();
    xmlDocument = CXMLElement();
    strMessageText.clear();
    ringReceived.Clear();
}
