// Reads one file of a session folder, which is outside input: only a
// regular file is read, never a link (the folder's names cannot lead out of
// it), a FIFO or a device (nothing may wait on a writer or touch hardware)
// or a folder. One file per platform: session_file_posix.cpp,
// session_file_win32.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace session {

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

} // namespace session
