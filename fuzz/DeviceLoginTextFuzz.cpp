// fuzz-links: qvx_connection
// Telling a device's login from other messages by the start of a message that has not arrived whole,
// in the clear and as a frame body (an embedded packet, clear text or a zlib stream inflated as far as
// it goes), and finding the start tag of a login that decides it (device id, password). Properties: no
// crash; an answer once given holds for every longer start of the same message (a login stays a login
// with the same start, anything else stays so), a start is found only for a login, and a clear frame
// body is read as its text.
//
// Input: byte 0 selects the reading (even: text, odd: frame body); the rest is the message's start.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/DeviceLoginText.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

EDeviceLoginText Classify(bool frame, const uint8_t* data, size_t size) {
    return frame ? ClassifyDeviceLoginFrameBody(data, size)
                 : ClassifyDeviceLoginText(reinterpret_cast<const char*>(data), size);
}

struct SStart {
    EDeviceLoginText kind = dltUndecided;
    std::string document;  // the start's own document, for a login
};

SStart FindStart(bool frame, const uint8_t* data, size_t size) {
    SStart start;
    if (frame) {
        start.kind = FindDeviceLoginFrameStart(data, size, &start.document);
    } else {
        size_t length = 0;
        const char* text = reinterpret_cast<const char*>(data);
        start.kind = FindDeviceLoginStart(text, size, &length);
        if (start.kind == dltDeviceLogin) {
            Check(length > 0 && length <= size && length <= kDeviceLoginStartBytes && text[length - 1] == '>');
            start.document = DeviceLoginStartDocument(std::string_view(text, length));
        }
    }
    return start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool frame = (data[0] & 1) != 0;
    const uint8_t* message = data + 1;
    const size_t length = size - 1;
    const EDeviceLoginText whole = Classify(frame, message, length);
    // Every shorter start is undecided or gives the same answer.
    const size_t step = length / 64 + 1;
    for (size_t cut = 0; cut < length; cut += step) {
        const EDeviceLoginText part = Classify(frame, message, cut);
        Check(part == dltUndecided || part == whole);
    }
    // The start of a login: found only for a login, and the same for every longer start.
    const SStart start = FindStart(frame, message, length);
    if (start.kind == dltDeviceLogin) Check(whole == dltDeviceLogin);
    if (whole == dltOther) Check(start.kind == dltOther);
    for (size_t cut = 0; cut < length; cut += step) {
        const SStart part = FindStart(frame, message, cut);
        Check(part.kind == dltUndecided || part.kind == start.kind);
        if (part.kind == dltDeviceLogin) Check(part.document == start.document);
    }
    if (frame && length >= 5 && message[0] == '<' && message[1] == 'q' && message[2] == 'v' && message[3] == 'x' &&
        message[4] == ':')
        Check(whole == ClassifyDeviceLoginText(reinterpret_cast<const char*>(message), length));
    return 0;
}
