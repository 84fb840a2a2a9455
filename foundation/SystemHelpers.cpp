/*
 * Answers the system questions of its callers with fixed values where nothing needs doing, and
 * passes yielding, sleeping and error texts on to the platform layer.
 */
#include "foundation/SystemHelpers.h"

#include "foundation/TraceFrame.h"
#include "platform/ErrorCodes.h"
#include "platform/NativeThread.h"

int StartWinSock() { return 0; }

bool IsVistaOrLater() { return true; }

bool YieldThread(const char*) {
    platform::YieldProcessor();
    return true;
}

void SleepMS(uint32_t milliseconds) {
    TRACE_FRAME("SlMS");
    // The trace macro takes the variable's address together with a type tag that describes it.
    TRACE_VARIABLE("iSleepTimeMS", &milliseconds, tvtInt32);
    platform::SleepMilliseconds(milliseconds);
}

std::u16string GetErrorText(int errorCode) {
    std::u16string text = platform::ErrorTextW(errorCode);
    const size_t lineBreak = text.find_first_of(u"\r\n");
    // Cuts at whichever of CR or LF comes first, so the text fits on one line.
    if (lineBreak != std::u16string::npos) text.resize(lineBreak);
    return text;
}

char16_t GetPathSeparator() { return u'/'; }
