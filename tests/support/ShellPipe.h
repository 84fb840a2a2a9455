#pragma once
#include <string>

// Runs outside tools for the tests that check our output against real peers (python3, jq, ...).
// A tool that is missing makes the caller's test fail: CI installs every tool of scripts/packages.txt.

struct SShellResult {
    int exitCode = -1;   // the command's exit status; -1 when it could not be started or was killed
    std::string output;  // everything it wrote to standard output
};

// Runs `command` with /bin/sh, `input` on its standard input, and collects its standard output. The
// command is ended after `timeoutSeconds` (coreutils timeout). Standard error passes through to the
// test log.
SShellResult RunShellWithInput(const std::string& command, const std::string& input, int timeoutSeconds = 60);

// True when `tool` is found on PATH.
bool IsToolAvailable(const std::string& tool);

// The path of a file below the source tree, e.g. SourcePath("tests/foundation/scripts/x.py").
std::string SourcePath(const std::string& relative);
