#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sensors/MainDialogView.h"

// Opens targets with the desktop's opener, `xdg-open`, when a display exists; without one (or when the
// opener cannot be started) the target is shown as text instead, for the operator to open elsewhere.
// The opener gets the target as its one argument (no shell), so no character of it is interpreted.
// User-interface thread only.
class CDesktopLauncher final : public IDesktopLauncher {
  public:
    // `bDisplay`: whether a graphical display exists. `show` receives "Open: <target>" when the target
    // is not opened. `opener`: the program started (found on PATH).
    CDesktopLauncher(bool bDisplay, std::function<void(const std::string&)> show,
                     std::string opener = "xdg-open");
    // Collects openers that have ended; does not wait for the others.
    ~CDesktopLauncher() override;

    bool OpenTarget(const std::u16string& target) override;

    // True when the environment names a display (DISPLAY or WAYLAND_DISPLAY set and not empty).
    static bool HasDisplay();

  private:
    const bool m_bDisplay;
    std::function<void(const std::string&)> m_show;
    const std::string m_opener;
    std::vector<int> m_children;  // openers started and not collected yet
};
