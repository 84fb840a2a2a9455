#pragma once
#include <memory>

#include "app/MainDialogWindow.h"

// The dialog as a GTK 3 window: "Sorrelby Configuration" with the group "QVX Server Connection"
// ("Local Server", "Remote Server", the address, "Connect", "Device ID: ?", "Config", "Web Site",
// "Support", "Upgrade") and the group "Log" (the log and "Clear"). Controls sit at fixed places, as in
// a dialog resource; the places are listed below for tools that drive the window.
//
// Log text and queued commands from other threads reach the window through the GLib main loop.

// Places of the push buttons in the window's client area, in pixels: left, top, width, height.
struct SGtkControlPlace {
    int x, y, width, height;
};
inline constexpr int kGtkWindowWidth = 520;
inline constexpr int kGtkWindowHeight = 400;
inline constexpr SGtkControlPlace kGtkConnectPlace{360, 50, 90, 30};
inline constexpr SGtkControlPlace kGtkConfigPlace{150, 86, 86, 30};
inline constexpr SGtkControlPlace kGtkWebSitePlace{240, 86, 86, 30};
inline constexpr SGtkControlPlace kGtkSupportPlace{330, 86, 86, 30};
inline constexpr SGtkControlPlace kGtkUpgradePlace{420, 86, 86, 30};
inline constexpr SGtkControlPlace kGtkClearPlace{18, 356, 80, 30};
inline constexpr SGtkControlPlace kGtkCancelUpgradePlace{382, 356, 120, 30};

// Starts GTK and makes the window view. Null when GTK cannot open a display.
std::unique_ptr<IMainDialogWindow> CreateGtkView(int* argc, char*** argv);
