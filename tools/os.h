// The few operating-system services zelcap needs, one file per platform.
#pragma once

#include <string>
#include <vector>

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

// For a server thread: interrupts go to the other threads, never to this one
// or to the threads it starts.
void blockInterruptsInThisThread();
// Writing to a connection that the peer closed fails instead of ending the process.
void ignoreBrokenPipes();
// A new empty folder that only this user can enter, in the system's
// temporary folder; "" on failure. removeFolder removes an empty folder.
std::string makePrivateFolder();
bool removeFolder(const std::string& path);

// Where the library looks for its sensor driver: the driver's file name,
// the folders in the library's order of search, and the first file found
// there (empty when there is none). `libraryCode` is the address of one of
// the library's exports, which locates the library.
struct DriverSearch {
    std::string fileName;
    std::vector<std::string> folders;
    std::string found;
};
DriverSearch driverSearch(const void* libraryCode);

// zelcap --simulator: loads the simulated driver from `folder` (relative to
// the folder of this program) for the rest of the process, before ZelInit,
// so that the library's load of the driver by name gets this one. Answers
// the loaded file, or "" with the reason in *error; refuses when the
// library would load another driver all the same (`libraryCode` as above).
std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error);

} // namespace zelcap
