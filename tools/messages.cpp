// zelcap's messages: lines on standard error, the meaning and exit code of
// every library status, and why ZelInit failed.
#include "tools/commands.h"
#include "platform/host.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelcap {

using zel::host::DriverSearch;
using zel::host::driverSearch;

// The simulated driver loaded for --simulator, or "".
std::string simulatorFile;

// Adds the prefix and the newline itself, so callers pass neither. The text goes through fputs and
// not as a printf format, so a percent sign in a file name prints unchanged.
void say(const std::string& text)
{
    std::fputs("zelcap: ", stderr);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

// Meant for failures only: ZEL_OK has no case and would get the undocumented-status text. The
// results are string literals, so nobody frees them.
const char* statusMeaning(ZelStatus status)
{
    switch (status) {
    case ZEL_FAILED: return "the sensor refused, a value was out of range, no frame came in time or the sensor failed";
    case ZEL_NOT_INITIALISED: return "there is no device (initialisation failed or was not done)";
    case ZEL_CANNOT_CREATE: return "the library could not create its work area or image processor (out of memory)";
    default: return "the library answered a status it does not document";
    }
}

int exitFor(ZelStatus status)
{
    switch (status) {
    case ZEL_OK: return kExitOk;
    case ZEL_FAILED: return kExitFailed;
    case ZEL_NOT_INITIALISED: return kExitNotInitialised;
    case ZEL_CANNOT_CREATE: return kExitCannotCreate;
    default: return kExitOtherStatus;
    }
}

// Reports a failed call; returns its exit code.
int libraryError(const char* call, ZelStatus status)
{
    // The number is printed beside the name, so a status outside the known set can still be
    // identified.
    say(std::string(call) + " answered " + std::to_string(status) + " (" + ZelStatusName(status) +
        "): " + statusMeaning(status));
    return exitFor(status);
}

// ZelInit answers ZEL_FAILED both for a driver library that cannot be found
// and for a sensor that will not open; the search tells the two apart.
int initError(ZelStatus status)
{
    if (status != ZEL_FAILED) return libraryError("ZelInit", status);
    const DriverSearch search = driverSearch(reinterpret_cast<const void*>(&ZelInit));
    std::string text = "ZelInit answered 1 (ZEL_FAILED): ";
    const char* hosted = std::getenv("ZEL32_DRIVER_HOST");
    // Only the exact value "1" forces the host; unset, empty or "yes" does not.
    const bool forced = hosted != nullptr && std::strcmp(hosted, "1") == 0;
    // Tested first because a missing host explains the failure whichever driver was chosen, while
    // the simulator branch and the last one would claim that a driver was loaded.
    if ((forced || search.foundNeedsHost) && !search.hostFound) {
        text += "the driver host " + (search.host.empty() ? std::string("program") : search.host) + " is missing (" +
                (forced ? std::string("ZEL32_DRIVER_HOST=1 runs the sensor driver in it")
                        : "the 32-bit sensor driver " + search.found + " runs in it under the 64-bit library") +
                ")";
    } else if (!simulatorFile.empty()) {
        // Comes before the test of search.found, since the simulated driver may be in use while
        // the search finds no installed one.
        text += "the simulated driver " + simulatorFile + " was loaded, but it gave no sensor or the sensor did not open";
    } else if (search.found.empty()) {
        text += "the sensor driver library " + search.fileName + " was not found; the library looked in";
        std::vector<std::string> listed;
        for (const std::string& folder : search.folders) {
            // A folder can occur more than once in the search order. Only its first place is
            // listed, so /a, /b, /a reads "/a, /b".
            if (std::find(listed.begin(), listed.end(), folder) != listed.end()) continue;
            // An empty list marks the first folder, so the separator must be chosen before the
            // push_back.
            text += (listed.empty() ? " " : ", ") + folder;
            listed.push_back(folder);
        }
        text += " (--simulator uses the simulated scanner)";
    } else {
        text += "the sensor driver " + search.found + " was loaded, but it gave no sensor or the sensor did not open";
    }
    say(text);
    return kExitFailed;
}

// Joins without spaces: 1, 20 and 3 give "1,20,3".
std::string settingsText(uint32_t a, uint32_t b, uint32_t c)
{
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

} // namespace zelcap
