#pragma once
#include <string>

// The call stacks of every thread of this test process, for a test that gives up waiting on a server
// of its own (a lock that is never released, a conversation that is never read): gdb attaches for a
// moment, prints the stacks and lets the process go on. Ended after `timeoutSeconds`. When gdb is not
// installed, or may not attach, the text says so instead. Any thread; the process pauses meanwhile.
std::string ThisProcessThreadStacks(int timeoutSeconds = 60);
