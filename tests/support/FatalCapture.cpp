/*
 * Collects fatal reports in one mutex-guarded list, which is global because the hook is a plain
 * function without an object.
 */
#include "tests/support/FatalCapture.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<FatalCapture::Report> g_reports;

void Record(const char* kind, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back({kind, text});
}

}  // namespace

FatalCapture::FatalCapture() {
    {
        // Emptied before the hook goes in; the reports stay readable after destruction, until the
        // next capture starts.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    m_previous = platform::SetFatalHook(&Record);
}

FatalCapture::~FatalCapture() { platform::SetFatalHook(m_previous); }

std::vector<FatalCapture::Report> FatalCapture::Reports() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reports;
}
