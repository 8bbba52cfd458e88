// The few operating-system services zelcap needs, one file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {

// Installs the interrupt handler: the first Ctrl-C sets the stop request,
// the second ends the process at once with the interrupted exit code.
void installInterruptHandler(int abortExitCode);
bool stopRequested();

// Renames `from` to `to`, replacing `to` if it exists (a link at `to` is
// replaced itself, never followed). False on failure, with the system's
// reason in *reason when given.
bool replaceFile(const std::string& from, const std::string& to, std::string* reason = nullptr);
bool removeFile(const std::string& path);

// A new file, open for writing. The constructor creates it exclusively: it
// fails when anything has the name already, a link or a dangling link
// included, and it never follows a link. The destructor closes it (it does
// not remove it).
class NewFile {
public:
    explicit NewFile(const std::string& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool isOpen() const { return _open; }
    // The creation failed because the name was taken.
    bool nameTaken() const { return _nameTaken; }
    // Writes all of `data`; false at the first failed write.
    bool write(const uint8_t* data, size_t size);
    // Closes the file; false when the system reports a failure (of this or
    // of an earlier write).
    bool close();
    // The system's reason for the last failure.
    const std::string& reason() const { return _reason; }

private:
    intptr_t _handle = -1;
    bool _open = false;
    bool _nameTaken = false;
    std::string _reason;
};

// Fills `out` with `size` bytes from the system's random generator.
bool randomBytes(uint8_t* out, size_t size);
// Writes all of `data` to standard output, unchanged (binary on Windows too).
bool writeStandardOutput(const uint8_t* data, size_t size, std::string* reason);
// A write past the file size limit (RLIMIT_FSIZE) fails with an error
// instead of ending the process.
void ignoreFileSizeLimitSignal();
// A number that differs between concurrently running processes.
unsigned long processId();
// Monotonic milliseconds.
double nowMs();

// For a server thread: interrupts go to the other threads, never to this one
// or to the threads it starts.
void blockInterruptsInThisThread();
// Options for a listening socket (its native handle): the port stays this
// process's alone while it listens (no other socket may bind it, not even
// with address reuse), and a restart may take it again at once. False on failure.
bool useListeningPortAlone(intptr_t socket);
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
    // The driver host program beside the library (ZEL32_DRIVER_HOST=1), and whether it is there.
    std::string host;
    bool hostFound = false;
};
DriverSearch driverSearch(const void* libraryCode);

// zelcap --simulator: loads the simulated driver from `folder` (relative to
// the folder of this program) for the rest of the process, before ZelInit,
// so that the library's load of the driver by name gets this one. Answers
// the loaded file, or "" with the reason in *error; refuses when the
// library would load another driver all the same (`libraryCode` as above).
std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error);

// driver-check: a library loaded by its path, for the rest of the process
// (null, with the system's reason in *reason, when it cannot be loaded);
// an export of it by name, null when missing.
void* loadLibraryFile(const std::string& path, std::string* reason);
void* librarySymbol(void* library, const char* name);
// The folder of this program, ending in a separator; "" when unknown.
std::string programFolder();
// `path` made absolute against the current folder (unchanged when it is).
std::string absolutePath(const std::string& path);
// Sets an environment variable of this process, seen by the libraries it loads.
bool setEnvironment(const char* name, const std::string& value);

} // namespace zelcap
