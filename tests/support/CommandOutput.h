#pragma once
#include <string>
#include <vector>

// Runs `command` through /bin/sh and captures its standard output. Returns the exit status (0 on
// success), or -1 when the shell could not be started. Standard error is left to the test's own.
int RunCommandCapture(const std::string& command, std::string* output);

// Whether `tool` is found on PATH.
bool ToolAvailable(const std::string& tool);

// The lines of a command's output, without their line ends.
std::vector<std::string> OutputLines(const std::string& output);
