#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

// Network namespaces for tests that need interfaces and addresses of their own. Nothing made here
// reaches the machine's own network: the namespace starts with only a loopback interface, and links
// are veth pairs inside it (this kernel has no dummy links). Needs root (CI runs tests as root).
//
// RunInNetNamespace forks; `body` runs in the child, inside a fresh namespace with loopback up. gtest
// assertions work there: the child prints its failures and exits non-zero, which fails the parent.
// Every child is bounded by `timeoutMs` and killed when it overruns. Processes the body started and
// left running (a program a failed script never stopped) are killed when the body returns.
::testing::AssertionResult RunInNetNamespace(const std::function<void()>& body, int timeoutMs = 60'000);

// Runs a command line with /bin/sh in the calling process (inside the namespace when called from a
// body). Returns its exit status, or -1 when it could not run. Output goes to the test's output.
int RunNetCommand(const std::string& command);

// Shortcuts over `ip` for use inside a body; each returns true on success.
bool AddVethPair(const std::string& first, const std::string& second);  // both ends set up
bool SetLinkUp(const std::string& link, bool up);
// Adds "10.9.0.1/24" with the broadcast address its prefix gives.
bool AddAddress(const std::string& link, const std::string& addressWithPrefix);
bool RemoveAddress(const std::string& link, const std::string& addressWithPrefix);
// Waits (at most `timeoutMs`) until `link` is operationally up (carrier present).
bool WaitForLinkRunning(const std::string& link, int timeoutMs = 5000);
