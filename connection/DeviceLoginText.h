#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The start of a device's login holds what decides it: the configuration's start tag carries the
// device's id and password. It must end within this many bytes of the document (the free allowance
// of a conversation without a login), so that a login is decided before more is held.
constexpr size_t kDeviceLoginStartBytes = 64 * 1024;

// Finds the start of a device's login in a document's first `length` bytes: dltDeviceLogin with
// `*pStartLength` the bytes through the '>' of the "qvx:CaptureDeviceConfig" start tag; dltUndecided
// while more text may still show it (fewer than kDeviceLoginStartBytes at hand); dltOther for any other
// document, and for a configuration whose start tag does not end within kDeviceLoginStartBytes.
EDeviceLoginText FindDeviceLoginStart(const char* pText, size_t length, size_t* pStartLength);

// A document of its own made of a device login's start (`start`, as FindDeviceLoginStart found it):
// the start closed by the end tags it lacks, so that it parses into the message and an empty
// configuration element with the start tag's attributes.
std::string DeviceLoginStartDocument(std::string_view start);

// FindDeviceLoginStart for the start of a binary frame body (clear text or a zlib stream, inflated as
// far as these bytes and kDeviceLoginStartBytes allow): on dltDeviceLogin `*pDocument` is the start's
// DeviceLoginStartDocument. An embedded packet, or a stream that stops inflating before its start
// decides, is dltOther.
EDeviceLoginText FindDeviceLoginFrameStart(const uint8_t* pBody, size_t length, std::string* pDocument);
