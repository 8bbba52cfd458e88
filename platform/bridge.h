// The system services of the driver host: the program that runs the sensor
// driver in a process of its own, and the library's side that starts it.
// A shared memory section carries the frame, a message channel carries the
// requests and answers, and the host's process is watched from both ends.
// Declared once here; bridge_posix.cpp and bridge_win32.cpp implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace platform {

struct Section;
struct Channel;
struct Child;

// The host program's file name, beside the library ("morva-host" on Linux,
// "morva-host32.exe" on Windows).
const char* hostProgramName();
// The folder of the module that holds this code, with its trailing
// separator; empty when it cannot be told.
std::string ownModuleFolder();
bool fileExists(const std::string& path);
// The file that loadLibrary(windowsName) would load, by the same search,
// without loading it: on Windows the first of the folders that holds the
// file. Empty when none does, and on POSIX, where the dynamic loader's own
// search decides.
std::string libraryFileFound(const char* windowsName);
uint32_t currentProcessId();
// A name for an endpoint that no other process can guess: the stem, this
// process's id, a running count and a random part.
std::string uniqueEndpointName(const char* stem);

// A shared memory section of `size` bytes, open only to the same user.
// create makes a new one (false when the name exists already); open maps
// one that another process made. Both null on failure.
Section* createSection(const std::string& name, size_t size);
Section* openSection(const std::string& name, size_t size);
void* sectionMemory(Section* section);
// Removes the name (the mapping stays): no other process can open it from then on.
void unnameSection(Section* section);
void closeSection(Section* section);
#if defined(_WIN32)
// The security descriptor of the sections (a PSECURITY_DESCRIPTOR): all
// rights to this process's user, none to anyone else, for other named
// objects too. Released with LocalFree; null on failure.
void* ownerOnlyDescriptor();
#endif

// A message channel between the library and one host, with a token that
// names the host's end on its command line. Messages keep their boundaries.
struct ChannelPair {
    Channel* mine = nullptr;
    Channel* theirs = nullptr;
};
bool createChannelPair(ChannelPair* pair);
// The host's end, from the token given on its command line; null when it is not one.
Channel* openChannel(const char* token);
std::string channelToken(Channel* theirs);
// From then on a receive on `mine` answers kClosed once the child ends
// (where the channel itself does not tell).
void watchPeer(Channel* mine, Child* child);
enum class Received { kMessage, kTimedOut, kClosed, kWrongSize };
// kWrongSize: a message arrived whose size is not `size`; kClosed: the
// other end is gone.
Received receiveMessage(Channel* channel, void* message, size_t size, uint32_t timeoutMs);
bool sendMessage(Channel* channel, const void* message, size_t size);
void closeChannel(Channel* channel);

// How a child process ended.
struct ChildEnd {
    bool known = false;     // false: not seen (still running, or reaped elsewhere)
    bool signalled = false; // ended by a signal (POSIX) rather than an exit code
    int32_t code = 0;       // the exit code, or the signal's number
};

// Starts the program at `path` with the arguments, handing it `theirs`
// (closed in this process afterwards). Where the kernel can end the child
// with the thread that starts it and that thread lives as long as the
// process (the main thread on Linux), the argument kKernelWatchArgument is
// added for endWithParent. Null when it cannot be started.
Child* startChild(const std::string& path, const std::vector<std::string>& arguments, Channel* theirs);
uint32_t childId(Child* child);
// Ends the child at once.
void killChild(Child* child);
// Waits up to the time-out for the child to end; its end when it did.
ChildEnd waitChild(Child* child, uint32_t timeoutMs);
// Kills the child when it still runs, reaps it and releases the record.
void closeChild(Child* child);

constexpr const char* kKernelWatchArgument = "--kernel-watch";
// In the host: ends this process when the process `parentId` ends: a
// thread that watches the parent, and with kernelWatch the kernel's own
// signal at the parent's end as well.
bool endWithParent(uint32_t parentId, bool kernelWatch);
// In the host: ends this process at once with the code.
[[noreturn]] void endProcess(int32_t code);

} // namespace platform
} // namespace zel
