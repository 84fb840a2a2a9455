#pragma once
#include <memory>

#include "app/MainDialogWindow.h"

// The dialog as a GTK 3 window: "Sorrelby Configuration" with the group "QVX Server Connection"
// ("Local Server", "Remote Server", the address, "Connect", "Device ID: ?", "Config", "Web Site",
// "Support", "Upgrade") and the group "Log" (the log and "Clear"). The server controls sit at fixed
// places, as in a dialog resource; the log group fills the rest of the window and follows its size as
// it grows and shrinks again (long records wrap at the log's width, whatever width it had before).
// The places are listed below for tools that drive the window.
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
// The log band starts below the server controls and takes the rest of the window.
inline constexpr int kGtkLogBandTop = 128;

// Places in the log band (relative to its top left corner) for a band of `width` x `height` pixels:
// the "Log" frame, the log inside it, "Clear" at its bottom left and "Cancel Upgrade" at its bottom
// right, right-aligned with the log; `cancelWidth` is the width "Cancel Upgrade" takes (at least its
// place's, more when its label needs it), so that it stays inside the frame. At the window's own size
// they are the dialog's places (the log at 18,154 484x194, "Clear" at kGtkClearPlace and "Cancel
// Upgrade" at kGtkCancelUpgradePlace of the window, widened to the left for a longer label).
inline constexpr SGtkControlPlace kGtkCancelUpgradePlace{382, 356, 120, 30};
struct SGtkLogBandPlaces {
    SGtkControlPlace frame, log, clear, cancelUpgrade;
};
inline SGtkLogBandPlaces GtkLogBandPlaces(int width, int height,
                                          int cancelWidth = kGtkCancelUpgradePlace.width) {
    if (cancelWidth < kGtkCancelUpgradePlace.width) cancelWidth = kGtkCancelUpgradePlace.width;
    return {{8, 4, width - 16, height - 10},
            {18, 26, width - 36, height - 78},
            {kGtkClearPlace.x, height - 44, kGtkClearPlace.width, kGtkClearPlace.height},
            {width - 18 - cancelWidth, height - 44, cancelWidth, kGtkCancelUpgradePlace.height}};
}

// Starts GTK and makes the window view. Null when GTK cannot open a display.
std::unique_ptr<IMainDialogWindow> CreateGtkView(int* argc, char*** argv);
