// Windows backend of the driver host's services: a named file mapping open
// only to the same user (a DACL naming this process's user alone) for the
// frame, a mailbox with an event pair for the messages (unnamed, inherited
// by the host alone), the host in a job object that ends it when the
// library's process ends, and a watch on the parent's process handle in the
// host. (Measured under Wine, the event pair takes a fraction of the time of
// a message pipe's overlapped reads.)
#define _CRT_RAND_S
#include "platform/bridge.h"
#include "platform/platform.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zel {
namespace platform {

struct Section {
    HANDLE mapping;
    void* memory;
};

// The channel: a small mailbox of one slot per direction in an unnamed
// mapping, and an auto-reset event per direction that says a message is in
// its slot. Requests and answers alternate, so a slot is never written
// while it is read.
constexpr size_t kSlotBytes = 1024;
struct Slot {
    volatile LONG size;
    volatile uint8_t data[kSlotBytes];
};
struct Mailbox {
    Slot slots[2]; // 0: library to host, 1: host to library
};

struct Channel {
    HANDLE mapping;
    Mailbox* box;
    HANDLE sendEvent;
    HANDLE receiveEvent;
    int side;    // 0 library, 1 host
    HANDLE peer; // the host's process, on the library's side (not owned)
};

struct Child {
    HANDLE process;
    HANDLE job;
    DWORD id;
    bool ended;
    ChildEnd end;
};

namespace {

// A channel over the three handles, which it owns from then on; null
// (the handles closed) when the mailbox cannot be mapped.
Channel* makeChannel(HANDLE mapping, HANDLE sendEvent, HANDLE receiveEvent, int side)
{
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Mailbox));
    Channel* channel = view != nullptr ? new (std::nothrow) Channel{mapping, static_cast<Mailbox*>(view), sendEvent,
                                                                     receiveEvent, side, nullptr}
                                       : nullptr;
    if (channel == nullptr) {
        if (view != nullptr) UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(sendEvent);
        CloseHandle(receiveEvent);
    }
    return channel;
}

std::string folderOfModule(HMODULE module)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

std::string quoted(const std::string& argument)
{
    // Arguments are paths, names and numbers: no quotes of their own.
    return "\"" + argument + "\"";
}

void settle(Child* child, DWORD timeoutMs)
{
    if (child->ended) return;
    if (WaitForSingleObject(child->process, timeoutMs) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    child->ended = true;
    if (GetExitCodeProcess(child->process, &code)) {
        child->end.known = true;
        child->end.code = static_cast<int32_t>(code);
    }
}

struct ParentWatch {
    HANDLE parent;
};

DWORD WINAPI watchParent(LPVOID raw)
{
    HANDLE parent = static_cast<ParentWatch*>(raw)->parent;
    delete static_cast<ParentWatch*>(raw);
    WaitForSingleObject(parent, INFINITE);
    endProcess(0);
}

} // namespace

PSECURITY_DESCRIPTOR ownerOnlyDescriptor()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    void* buffer = length != 0 ? std::malloc(length) : nullptr;
    if (buffer != nullptr && GetTokenInformation(token, TokenUser, buffer, length, &length)) {
        char* sid = nullptr;
        if (ConvertSidToStringSidA(static_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            const std::string sddl = std::string("D:P(A;;GA;;;") + sid + ")";
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
            LocalFree(sid);
        }
    }
    std::free(buffer);
    CloseHandle(token);
    return descriptor;
}

const char* hostProgramName() { return "morva-host32.exe"; }

std::string ownModuleFolder()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ownModuleFolder), &module)) {
        return {};
    }
    return folderOfModule(module);
}

bool fileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string libraryFileFound(const char* windowsName)
{
    // loadLibrary's order: the folder of this module, the application's
    // folder, the system folder.
    std::vector<std::string> folders = {ownModuleFolder(), folderOfModule(nullptr)};
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH) folders.push_back(std::string(system, length) + "\\");
    for (const std::string& folder : folders) {
        if (!folder.empty() && fileExists(folder + windowsName)) return folder + windowsName;
    }
    return {};
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

std::string uniqueEndpointName(const char* stem)
{
    static volatile LONG count = 0;
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        high = static_cast<unsigned int>(now.HighPart) ^ GetCurrentThreadId();
        low = static_cast<unsigned int>(now.LowPart);
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%s-%lu-%ld-%08x%08x", stem, static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<long>(InterlockedIncrement(&count)), high, low);
    return text;
}

Section* createSection(const std::string& name, size_t size)
{
    PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    if (descriptor == nullptr) return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::string full = "Local\\" + name;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(size), full.c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (mapping == nullptr) return nullptr;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return nullptr;
    }
    void* memory = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    Section* section = memory != nullptr ? new (std::nothrow) Section{mapping, memory} : nullptr;
    if (section == nullptr) {
        if (memory != nullptr) UnmapViewOfFile(memory);
        CloseHandle(mapping);
    }
    return section;
}

Section* openSection(const std::string& name, size_t size)
{
    const std::string full = "Local\\" + name;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, full.c_str());
    if (mapping == nullptr) return nullptr;
    void* memory = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region{};
    // A section smaller than asked for would fault on access.
    if (memory == nullptr || VirtualQuery(memory, &region, sizeof(region)) == 0 || region.RegionSize < size) {
        if (memory != nullptr) UnmapViewOfFile(memory);
        CloseHandle(mapping);
        return nullptr;
    }
    Section* section = new (std::nothrow) Section{mapping, memory};
    if (section == nullptr) {
        UnmapViewOfFile(memory);
        CloseHandle(mapping);
    }
    return section;
}

void* sectionMemory(Section* section) { return section != nullptr ? section->memory : nullptr; }

// A Windows name lives as long as a handle is open; the DACL keeps others out.
void unnameSection(Section*) {}

void closeSection(Section* section)
{
    if (section == nullptr) return;
    UnmapViewOfFile(section->memory);
    CloseHandle(section->mapping);
    delete section;
}

bool createChannelPair(ChannelPair* pair)
{
    // Unnamed objects, handed to the host by inheritance only: no other
    // process can open them.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Mailbox), nullptr);
    HANDLE toHost = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE toLibrary = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Channel* mine = mapping != nullptr && toHost != nullptr && toLibrary != nullptr ? makeChannel(mapping, toHost, toLibrary, 0) : nullptr;
    HANDLE mapping2 = nullptr, toHost2 = nullptr, toLibrary2 = nullptr;
    const HANDLE self = GetCurrentProcess();
    const bool copied = mine != nullptr && DuplicateHandle(self, mapping, self, &mapping2, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                        DuplicateHandle(self, toHost, self, &toHost2, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                        DuplicateHandle(self, toLibrary, self, &toLibrary2, 0, FALSE, DUPLICATE_SAME_ACCESS);
    Channel* theirs = copied ? makeChannel(mapping2, toLibrary2, toHost2, 1) : nullptr;
    if (theirs == nullptr) {
        if (mine != nullptr) {
            closeChannel(mine);
        } else {
            if (mapping != nullptr) CloseHandle(mapping);
            if (toHost != nullptr) CloseHandle(toHost);
            if (toLibrary != nullptr) CloseHandle(toLibrary);
        }
        for (HANDLE h : {mapping2, toHost2, toLibrary2}) {
            if (h != nullptr) CloseHandle(h);
        }
        return false;
    }
    pair->mine = mine;
    pair->theirs = theirs;
    return true;
}

Channel* openChannel(const char* token)
{
    // "<mapping>:<receive event>:<send event>", the inherited handles' values.
    HANDLE handles[3] = {};
    const char* p = token;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(p, &end, 10);
        if (end == p || value == 0 || (i < 2 ? *end != ':' : *end != '\0')) return nullptr;
        handles[i] = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
        p = end + 1;
    }
    for (HANDLE h : handles) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    return makeChannel(handles[0], handles[2], handles[1], 1);
}

std::string channelToken(Channel* theirs)
{
    auto text = [](HANDLE h) { return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h))); };
    return text(theirs->mapping) + ":" + text(theirs->receiveEvent) + ":" + text(theirs->sendEvent);
}

void watchPeer(Channel* mine, Child* child)
{
    if (mine != nullptr && child != nullptr) mine->peer = child->process;
}

Received receiveMessage(Channel* channel, void* message, size_t size, uint32_t timeoutMs)
{
    HANDLE waits[2] = {channel->receiveEvent, channel->peer};
    const DWORD count = channel->peer != nullptr ? 2 : 1;
    // The message comes first when both are signalled: an answer sent just
    // before the host ended is still read.
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
    if (woke == WAIT_TIMEOUT) return Received::kTimedOut;
    if (woke != WAIT_OBJECT_0) return Received::kClosed;
    Slot& slot = channel->box->slots[channel->side == 0 ? 1 : 0];
    const LONG length = InterlockedExchange(&slot.size, 0);
    MemoryBarrier();
    if (length <= 0 || static_cast<size_t>(length) != size) return Received::kWrongSize;
    std::memcpy(message, const_cast<const uint8_t*>(slot.data), size);
    return Received::kMessage;
}

bool sendMessage(Channel* channel, const void* message, size_t size)
{
    if (size == 0 || size > kSlotBytes) return false;
    // A peer that ended takes no more messages.
    if (channel->peer != nullptr && WaitForSingleObject(channel->peer, 0) == WAIT_OBJECT_0) return false;
    Slot& slot = channel->box->slots[channel->side];
    std::memcpy(const_cast<uint8_t*>(slot.data), message, size);
    MemoryBarrier();
    InterlockedExchange(&slot.size, static_cast<LONG>(size));
    return SetEvent(channel->sendEvent) != FALSE;
}

void closeChannel(Channel* channel)
{
    if (channel == nullptr) return;
    if (channel->box != nullptr) UnmapViewOfFile(channel->box);
    CloseHandle(channel->mapping);
    CloseHandle(channel->receiveEvent);
    CloseHandle(channel->sendEvent);
    delete channel;
}

Child* startChild(const std::string& path, const std::vector<std::string>& arguments, Channel* theirs)
{
    std::string commandLine = quoted(path);
    for (const std::string& argument : arguments) commandLine += " " + quoted(argument);

    // The host inherits its end of the channel and nothing else.
    HANDLE inherited[3] = {theirs->mapping, theirs->receiveEvent, theirs->sendEvent};
    for (HANDLE h : inherited) {
        if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return nullptr;
    }
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    void* listMemory = std::malloc(listSize);
    auto list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory);
    const bool listed = list != nullptr && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof(inherited), nullptr, nullptr);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = listed ? sizeof(startup) : sizeof(startup.StartupInfo);
    startup.lpAttributeList = listed ? list : nullptr;
    PROCESS_INFORMATION info{};
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL created = CreateProcessA(path.c_str(), writable.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &info);
    if (listed) DeleteProcThreadAttributeList(list);
    std::free(listMemory);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!created) return nullptr;

    // The job ends the host when its last handle closes: when this process
    // ends, however it ends. Where the job cannot be had (a job of the
    // application's that forbids it), the host's watch on its parent remains.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
            !AssignProcessToJobObject(job, info.hProcess)) {
            CloseHandle(job);
            job = nullptr;
        }
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    Child* child = new (std::nothrow) Child{info.hProcess, job, info.dwProcessId, false, {}};
    if (child == nullptr) {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        if (job != nullptr) CloseHandle(job);
    }
    return child;
}

uint32_t childId(Child* child) { return child != nullptr ? child->id : 0; }

void killChild(Child* child)
{
    if (child != nullptr && !child->ended) TerminateProcess(child->process, 1);
}

ChildEnd waitChild(Child* child, uint32_t timeoutMs)
{
    if (child == nullptr) return {};
    settle(child, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
    return child->end;
}

void closeChild(Child* child)
{
    if (child == nullptr) return;
    if (!child->ended) {
        TerminateProcess(child->process, 1);
        settle(child, INFINITE);
    }
    CloseHandle(child->process);
    if (child->job != nullptr) CloseHandle(child->job);
    delete child;
}

bool endWithParent(uint32_t parentId, bool)
{
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parentId);
    if (parent == nullptr) return false;
    ParentWatch* watch = new (std::nothrow) ParentWatch{parent};
    HANDLE thread = watch != nullptr ? CreateThread(nullptr, 0, watchParent, watch, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete watch;
        CloseHandle(parent);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void endProcess(int32_t code)
{
    // No unload notifications: the driver's state may be anything.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

} // namespace platform
} // namespace zel
