// The system services of the programs around the library: zelcap, the
// recording driver, the session reader, the simulator's control binding,
// the benchmarks and the tests. Declared once here; host_posix.cpp and
// host_win32.cpp implement them, and the build picks one of the two files
// (the static library zel_host). The library itself never links this: its
// own services are platform.h.
#pragma once

#include "platform/pe_machine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace host {

// ---- Libraries --------------------------------------------------------

// An opaque handle of a loaded library (module).
struct Library;

// The system's file name of a library named by its Windows file name:
// "morva.dll" as it is on Windows, "libmorva.so" on POSIX systems.
std::string libraryFileName(const std::string& windowsName);
// How the system's library file names end: ".dll" or ".so".
extern const char* const kLibraryExtension;

// Loads the library at `path` (a bare file name is taken in the current
// folder, never looked up in the loader's folders); Windows looks for its
// dependencies in its own folder. Null when it cannot be loaded, with the
// system's reason in *reason when given: the loader's message, or on
// Windows "error N" (error 193: a library of the other word size).
Library* loadLibrary(const std::string& path, std::string* reason = nullptr);
// Loads the library of that Windows name beside this program: POSIX by the
// full path of lib<name>.so in the program's folder (the sanitizers' own
// dlopen does not honour the program's run path); Windows by name, which
// answers a loaded module of that name first, then the program's folder.
Library* loadLibraryBesideProgram(const char* windowsName);
// A new reference to the library of that file when it is loaded already
// (as the library loads its driver); null when it is not. `file` is a
// path or the system's file name (libraryFileName).
Library* findLoadedLibrary(const std::string& file);
// An export by name; null when missing or `library` is null.
void* findSymbol(Library* library, const char* name);
// Drops one reference; null is allowed.
void freeLibrary(Library* library);
// True when `library` is the module whose code holds the address `code`.
bool isModuleOf(Library* library, const void* code);
// The folder of the module whose code holds `code`, ending in a separator
// ("./" or ".\" when it cannot be found).
std::string moduleFolder(const void* code);
// The full path of `file` in this program's folder (`file` itself when the
// folder cannot be found).
std::string besideProgram(const std::string& file);

// Where the library looks for its sensor driver: the driver's file name,
// the folders in the library's order of search (platform.h, loadLibrary),
// and the first file found there (empty when there is none). `libraryCode`
// is the address of one of the library's exports, which locates the library.
struct DriverSearch {
    std::string fileName;
    std::vector<std::string> folders;
    std::string found;
    // The driver host program beside the library (ZEL32_DRIVER_HOST=1, or
    // a 32-bit driver under a 64-bit library), and whether it is there.
    std::string host;
    bool hostFound = false;
    // The file found is a 32-bit driver and this process is 64-bit: the
    // library drives it through the host.
    bool foundNeedsHost = false;
};
DriverSearch driverSearch(const void* libraryCode);

// zelcap --simulator: loads the simulated driver from `folder` (relative to
// the folder of this program) for the rest of the process, before ZelInit,
// so that the library's load of the driver by name gets this one. Answers
// the loaded file, or "" with the reason in *error; refuses when the
// library would load another driver all the same (`libraryCode` as above).
std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error);

// ---- Environment and paths --------------------------------------------

// The value of an environment variable, empty when it is not set.
std::string environment(const char* name);
// Sets an environment variable for this process and the libraries it
// loads; a null value removes it (an empty one too, on Windows). False
// when the system refuses.
bool setVariable(const char* name, const char* value);
// The separator that the system writes between folders: '/' or '\'.
extern const char kPathSeparator;
bool isAbsolute(const std::string& path);
// `path` made absolute against the current folder (unchanged when it is,
// or when the current folder cannot be had).
std::string absolutePath(const std::string& path);
// The user's folder for temporary files, ending in a separator.
std::string tempFolder();

// ---- Files --------------------------------------------------------------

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

// Creates one folder, readable by its owner only where the system allows.
// True when it was created by this call (false when it exists or fails).
bool makeFolder(const std::string& path);
// True when `path` is a folder (a link to one included).
bool isFolder(const std::string& path);
// A new empty folder that only this user can enter, in the system's
// temporary folder, named `prefix` and a random part; "" on failure.
std::string makePrivateFolder(const std::string& prefix);
// Removes an empty folder.
bool removeFolder(const std::string& path);

// A folder created by this call and held open, so that its files are
// created in it and nowhere else, even if the folder is renamed or a link
// is put in its place (the parent may be a shared folder such as /tmp). On
// POSIX systems the folder must be this user's, closed to others.
class OwnFolder {
public:
    // ok() is false when `path` exists already or cannot be created or held.
    explicit OwnFolder(const std::string& path);
    ~OwnFolder();
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    bool ok() const { return _made; }
    const std::string& path() const { return _path; }
    // Removes a file of the folder (one left half-written).
    void remove(const std::string& name) const;

private:
    friend class FolderFile;
    std::string _path;
    intptr_t _handle = -1; // POSIX: the folder's descriptor
    bool _made = false;
};

// A file created new in an OwnFolder, readable by its owner only where the
// system allows: never an existing file, never through a link. Written in
// whole pieces; closed by the destructor.
class FolderFile {
public:
    FolderFile(const OwnFolder& folder, const std::string& name);
    ~FolderFile();
    FolderFile(const FolderFile&) = delete;
    FolderFile& operator=(const FolderFile&) = delete;

    bool ok() const { return _handle != -1; }
    // False when not all of it could be written; error() says why.
    bool write(const void* data, size_t size);
    // Closes the file; false when the system reports a write error at last.
    bool close();
    // The system's reason for the last failure ("No space left on device").
    const std::string& error() const { return _error; }

private:
    intptr_t _handle = -1;
    std::string _error;
};

// Reading a file that is outside input: only a regular file is read, never
// a link (a folder's names cannot lead out of it), a FIFO or a device
// (nothing may wait on a writer or touch hardware) or a folder.
enum class FileRead {
    kOk,
    kMissing,
    kNotRegular, // a link, FIFO, device, socket or folder
    kTooLarge,   // more than the bytes allowed
    kFailed,     // another error of the system
};
// Reads the whole of `path` into *bytes when it is a regular file of at
// most `maxBytes`. Otherwise *why says what the file is or what failed, to
// follow its name: "is not a regular file (a FIFO)", "is missing".
FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* why);

// ---- The process ------------------------------------------------------

// Installs the interrupt handler: the first Ctrl-C sets the stop request,
// the second ends the process at once with the interrupted exit code.
void installInterruptHandler(int abortExitCode);
bool stopRequested();
// For a server thread: interrupts go to the other threads, never to this one
// or to the threads it starts.
void blockInterruptsInThisThread();
// Writing to a connection that the peer closed fails instead of ending the process.
void ignoreBrokenPipes();
// Options for a listening socket (its native handle): the port stays this
// process's alone while it listens (no other socket may bind it, not even
// with address reuse), and a restart may take it again at once. False on failure.
bool useListeningPortAlone(intptr_t socket);
// A write past the file size limit (RLIMIT_FSIZE) fails with an error
// instead of ending the process.
void ignoreFileSizeLimitSignal();
// Writes all of `data` to standard output, unchanged (binary on Windows too).
bool writeStandardOutput(const uint8_t* data, size_t size, std::string* reason);
// Fills `out` with `size` bytes from the system's random generator.
bool randomBytes(uint8_t* out, size_t size);
// A number that differs between concurrently running processes.
unsigned long processId();
// The system's number of the calling thread.
uint64_t threadId();
// CPU seconds (user and system) this process has used so far.
double processCpuSeconds();
// CPU seconds of this process's children that run the program of file name
// `name` ("morva-host", "morva-host32.exe"), those still running; 0 when
// there is none.
double childCpuSeconds(const char* name);

// ---- Time ---------------------------------------------------------------

// Monotonic milliseconds, from the clock that clockName() names.
double nowMs();
// "QueryPerformanceCounter" or "steady_clock".
const char* clockName();
// The current time as "2026-12-23 10:52:42 UTC".
std::string utcNow();

} // namespace host
} // namespace zel
