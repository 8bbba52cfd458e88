// The few system services of the recording driver, one file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace recorder {

// Loads a library by its path; null with the system's reason in *error.
void* loadLibrary(const std::string& path, std::string* error);
void* findSymbol(void* library, const char* name);
void freeLibrary(void* library);
// True when `library` is the recording driver itself.
bool isOwnModule(void* library);
// The folder of the recording driver's own file, ending in a separator.
std::string ownFolder();
bool isAbsolute(const std::string& path);
// The value of an environment variable, empty when it is not set.
std::string environment(const char* name);
// The user's folder for temporary files, ending in a separator.
std::string tempFolder();
// Creates one folder, readable by its owner only where the system allows.
// True when it was created by this call (false when it exists or fails).
bool makeFolder(const std::string& path);
// A session folder created by this call and held open, so that its files
// are created in it and nowhere else, even if the folder is renamed or a
// link is put in its place (the parent may be a shared folder such as
// /tmp). On POSIX systems the folder must be this user's, closed to
// others.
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
    friend class NewFile;
    std::string _path;
    intptr_t _handle = -1; // POSIX: the folder's descriptor
    bool _made = false;
};

// A file created new in an OwnFolder: never an existing file, never
// through a link. Written in whole pieces; closed by the destructor.
class NewFile {
public:
    NewFile(const OwnFolder& folder, const std::string& name);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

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

// The system's number of the calling thread.
uint64_t osThreadId();
// The current time as "2026-12-23 10:52:42 UTC".
std::string utcNow();

} // namespace recorder
