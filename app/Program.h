#pragma once
#include <memory>

#include "app/MainDialogWindow.h"

// Makes the window view, or returns null when no window can be shown (no display, or the window
// library cannot start). May take its own options out of argc/argv.
using WindowViewFactory = std::unique_ptr<IMainDialogWindow> (*)(int* argc, char*** argv);

// The program: parses the command line, prepares the process-wide services, runs the main dialog in
// the chosen view until it is closed (by the operator or by SIGTERM/SIGINT) and tears down in order.
// Returns the process exit code: 0 after a normal close, 2 for a bad command line, 1 when the program
// cannot start. `windowFactory` is null in a build without the window view. Main thread only, once.
int RunProgram(int argc, char** argv, WindowViewFactory windowFactory);
