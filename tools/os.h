// The few operating-system services zelcap needs, one file per platform.
#pragma once

#include <string>

namespace zelcap {

// Installs the interrupt handler: the first Ctrl-C sets the stop request,
// the second ends the process at once with the interrupted exit code.
void installInterruptHandler(int abortExitCode);
bool stopRequested();

// Renames `from` to `to`, replacing `to` if it exists. False on failure.
bool replaceFile(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// A number that differs between concurrently running processes.
unsigned long processId();
// Monotonic milliseconds.
double nowMs();

} // namespace zelcap
