# Cross build of the 64-bit Windows DLL with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix). SSE2 and SSE maths are the x86-64 baseline.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
