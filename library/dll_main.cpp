// Windows entry point of Zel32.dll: process attach and detach notifications.
#include "library/process.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) zel::processAttached();
    // A detach with `reserved` set comes at the end of the process, after
    // the system has ended every other thread.
    else if (reason == DLL_PROCESS_DETACH) zel::processDetached(reserved != nullptr);
    return TRUE;
}
