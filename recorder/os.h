// The few system services of the recording driver, one file per platform.
#pragma once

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
// The system's number of the calling thread.
uint64_t osThreadId();
// The current time as "2026-12-23 10:52:42 UTC".
std::string utcNow();

} // namespace recorder
