/*
 * Starts the opener program for a target and falls back to the show callback when there is no
 * display, the target is empty or the start fails.
 */
#include "app/DesktopLauncher.h"

#include "foundation/Utf8.h"
#include "platform/Environment.h"
#include "platform/ProcessSpawn.h"

CDesktopLauncher::CDesktopLauncher(bool bDisplay, std::function<void(const std::string&)> show,
                                   std::string opener)
    : m_bDisplay(bDisplay), m_show(std::move(show)), m_opener(std::move(opener)) {}

CDesktopLauncher::~CDesktopLauncher() {
    platform::ReapEndedChildren(m_children);
}

bool CDesktopLauncher::HasDisplay() {
    return !platform::GetEnvironmentVariable("DISPLAY").empty() ||
           !platform::GetEnvironmentVariable("WAYLAND_DISPLAY").empty();
}

bool CDesktopLauncher::OpenTarget(const std::u16string& target) {
    // Each call first collects openers that have ended, so they do not pile up as zombies while
    // the program runs.
    platform::ReapEndedChildren(m_children);
    const std::string text = WideToUTF8(target);
    if (m_bDisplay && !text.empty()) {
        int error = 0;
        const int pid = platform::SpawnProgram({m_opener, text}, &error);
        // True means that the opener was started, not that it managed to open the target.
        if (pid > 0) {
            m_children.push_back(pid);
            return true;
        }
    }
    if (m_show) m_show("Open: " + text);
    return false;
}
