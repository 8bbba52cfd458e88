// Windows entry point of Zel32.dll: process attach and detach notifications.
#include "library/process.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) zel::processAttached();
    else if (reason == DLL_PROCESS_DETACH) zel::processDetached();
    return TRUE;
}
