#include "connection/MessageBuffer.h"

#include <cstdint>

void SMessageRing::Record(uint32_t dwSerial, const std::string& strText) {
    SRecordedMessage& entry = aEntries[iIndex];
    entry.dwSerial = dwSerial;
    entry.strText = strText;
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
