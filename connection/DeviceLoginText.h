#pragma once
#include <cstddef>
#include <cstdint>

// Whether a message that has not arrived whole is a device's login: a "qvx:Message" document whose
// first element is "qvx:CaptureDeviceConfig". A device's configuration is its login, so it arrives
// before the conversation has logged in, yet a device with many ports and channels sends more than a
// conversation without a login may hold; such a document may take what it holds beyond that from its
// address's share of the input budget, while any other message stays within the small limit.
enum EDeviceLoginText : int32_t {
    dltUndecided = 0,  // the text ends before it shows what it is
    dltDeviceLogin = 1,
    dltOther = 2,
};

// Reads the start of a document (`pText`, `length` bytes): optional white space and an XML
// declaration, the "qvx:Message" start tag (its attribute values may hold any character), white
// space, then the first element's name. A start that shows nothing within kDeviceLoginDecisionBytes
// is dltOther.
EDeviceLoginText ClassifyDeviceLoginText(const char* pText, size_t length);

// The start of a binary frame body: an embedded packet ("QVX") is dltOther, XML text in the clear
// is read as above, anything else is inflated (zlib) as far as the bytes at hand allow and read as
// above; a body that stops inflating before its text decides is dltOther.
EDeviceLoginText ClassifyDeviceLoginFrameBody(const uint8_t* pBody, size_t length);

constexpr size_t kDeviceLoginDecisionBytes = 4096;
