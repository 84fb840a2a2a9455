#pragma once
#include <string>
#include <vector>

#include "platform/CrashReport.h"

// Replaces the fatal-error hook for the life of the object: fatal reports are recorded instead of
// aborting. Not thread-safe against other captures; one at a time per test.
class FatalCapture {
public:
    FatalCapture();
    ~FatalCapture();
    FatalCapture(const FatalCapture&) = delete;
    FatalCapture& operator=(const FatalCapture&) = delete;

    struct Report {
        std::string kind;
        std::string text;
    };
    // Every report made while this capture was installed, in order.
    static std::vector<Report> Reports();

private:
    platform::FatalHook m_previous;
};
