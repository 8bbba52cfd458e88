#include "tools/os.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace zelcap {

namespace {

std::atomic<int> interrupts{0};
int abortCode = 1;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupts.fetch_add(1) >= 1) {
        static const char text[] = "zelcap: interrupted again, aborting\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof(text) - 1, &written, nullptr);
        ExitProcess(static_cast<UINT>(abortCode));
    }
    return TRUE;
}

} // namespace

void installInterruptHandler(int abortExitCode)
{
    abortCode = abortExitCode;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return interrupts.load() > 0; }

bool replaceFile(const std::string& from, const std::string& to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

unsigned long processId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

double nowMs()
{
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

} // namespace zelcap
