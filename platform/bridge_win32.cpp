// Windows backend of the driver host's services: a named file mapping and a
// message-mode named pipe, both open only to the same user (a DACL naming
// this process's user alone, no remote clients, one pipe instance); the
// host in a job object that ends it when the library's process ends, and a
// watch on the parent's process handle in the host.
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

struct Channel {
    HANDLE pipe;
    HANDLE event; // for overlapped reads and writes
};

struct Child {
    HANDLE process;
    HANDLE job;
    DWORD id;
    bool ended;
    ChildEnd end;
};

namespace {

constexpr DWORD kPipeBuffer = 4096;

// A security descriptor that grants everything to this process's user and
// nothing to anyone else. Released with LocalFree.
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
    PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    if (descriptor == nullptr) return false;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::string name = "\\\\.\\pipe\\" + uniqueEndpointName("zel32-host");
    // One instance only, taken by our own client end below: no other
    // process can connect to it.
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     1, kPipeBuffer, kPipeBuffer, 0, &attributes);
    LocalFree(descriptor);
    if (server == INVALID_HANDLE_VALUE) return false;
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        CloseHandle(server);
        return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    HANDLE serverEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pair->mine = new (std::nothrow) Channel{server, serverEvent};
    pair->theirs = new (std::nothrow) Channel{client, nullptr};
    if (pair->mine == nullptr || pair->theirs == nullptr || serverEvent == nullptr) {
        if (pair->mine == nullptr) CloseHandle(server);
        if (pair->theirs == nullptr) CloseHandle(client);
        if (pair->mine == nullptr && serverEvent != nullptr) CloseHandle(serverEvent);
        closeChannel(pair->mine);
        closeChannel(pair->theirs);
        pair->mine = pair->theirs = nullptr;
        return false;
    }
    return true;
}

Channel* openChannel(const char* token)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(token, &end, 10);
    if (end == token || *end != '\0' || value == 0) return nullptr;
    HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    if (GetFileType(pipe) != FILE_TYPE_PIPE) return nullptr;
    SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    Channel* channel = new (std::nothrow) Channel{pipe, event};
    if (channel == nullptr) CloseHandle(event);
    return channel;
}

std::string channelToken(Channel* theirs)
{
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(theirs->pipe)));
}

Received receiveMessage(Channel* channel, void* message, size_t size, uint32_t timeoutMs)
{
    // One byte more than asked for tells a longer message.
    unsigned char buffer[1024];
    if (size + 1 > sizeof(buffer)) return Received::kWrongSize;
    OVERLAPPED overlapped{};
    overlapped.hEvent = channel->event;
    ResetEvent(channel->event);
    DWORD got = 0;
    BOOL done = ReadFile(channel->pipe, buffer, static_cast<DWORD>(size + 1), &got, &overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
        const DWORD wait = WaitForSingleObject(channel->event, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
        if (wait != WAIT_OBJECT_0) CancelIoEx(channel->pipe, &overlapped);
        done = GetOverlappedResult(channel->pipe, &overlapped, &got, TRUE);
        error = done ? ERROR_SUCCESS : GetLastError();
        if (!done && error == ERROR_OPERATION_ABORTED) return Received::kTimedOut;
    }
    if (!done && error == ERROR_MORE_DATA) {
        // Drain the rest of the long message, so that the next one reads cleanly.
        for (;;) {
            ResetEvent(channel->event);
            OVERLAPPED more{};
            more.hEvent = channel->event;
            BOOL read = ReadFile(channel->pipe, buffer, sizeof(buffer), &got, &more);
            if (!read && GetLastError() == ERROR_IO_PENDING) read = GetOverlappedResult(channel->pipe, &more, &got, TRUE);
            if (read || GetLastError() != ERROR_MORE_DATA) break;
        }
        return Received::kWrongSize;
    }
    if (!done) return Received::kClosed;
    if (got != size) return Received::kWrongSize;
    std::memcpy(message, buffer, size);
    return Received::kMessage;
}

bool sendMessage(Channel* channel, const void* message, size_t size)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = channel->event;
    ResetEvent(channel->event);
    DWORD sent = 0;
    BOOL done = WriteFile(channel->pipe, message, static_cast<DWORD>(size), &sent, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(channel->pipe, &overlapped, &sent, TRUE);
    return done && sent == size;
}

void closeChannel(Channel* channel)
{
    if (channel == nullptr) return;
    CloseHandle(channel->pipe);
    if (channel->event != nullptr) CloseHandle(channel->event);
    delete channel;
}

Child* startChild(const std::string& path, const std::vector<std::string>& arguments, Channel* theirs)
{
    std::string commandLine = quoted(path);
    for (const std::string& argument : arguments) commandLine += " " + quoted(argument);

    // The host inherits its end of the channel and nothing else.
    HANDLE inherited = theirs->pipe;
    if (!SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return nullptr;
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    void* listMemory = std::malloc(listSize);
    auto list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory);
    const bool listed = list != nullptr && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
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
    SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, 0);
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
