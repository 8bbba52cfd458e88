// Loading and unloading the library as an application that binds it at run
// time: the worker thread must have left the library's code before it can
// be unloaded, unloading without ZelDone must not pull the code from under
// a running worker, and a process may end with the device still open.
#include "platform/host.h"
#include "zel32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

namespace host = zel::host;

using Module = host::Library*;
// Beside the program (POSIX: by full path, as the sanitizers' own dlopen
// does not honour the program's run path).
Module load() { return host::loadLibraryBesideProgram("Zel32.dll"); }
void* find(Module m, const char* name) { return host::findSymbol(m, name); }
void unload(Module m) { host::freeLibrary(m); }
bool stillLoaded()
{
    Module m = host::findLoadedLibrary(host::besideProgram(host::libraryFileName("Zel32.dll")));
    if (m == nullptr) return false;
    host::freeLibrary(m);
    return true;
}

// The exports this test needs, bound at run time.
struct Zel {
    ZelStatus(ZEL_CALL* init)(void);
    ZelStatus(ZEL_CALL* done)(void);
    ZelStatus(ZEL_CALL* capture)(uint16_t, uint8_t*, uint16_t);
    ZelStatus(ZEL_CALL* start)(uint16_t);
    ZelStatus(ZEL_CALL* getMode)(uint16_t*);

    explicit Zel(Module m)
        : init(reinterpret_cast<decltype(init)>(find(m, "ZelInit"))),
          done(reinterpret_cast<decltype(done)>(find(m, "ZelDone"))),
          capture(reinterpret_cast<decltype(capture)>(find(m, "ZelCaptureFrame"))),
          start(reinterpret_cast<decltype(start)>(find(m, "ZelStartCapture"))),
          getMode(reinterpret_cast<decltype(getMode)>(find(m, "ZelGetMode")))
    {
    }
    bool complete() const { return init && done && capture && start && getMode; }
};

TEST(Unload, RightAfterDoneTheLibraryLeavesMemory)
{
    ASSERT_FALSE(stillLoaded());
    Module m = load();
    ASSERT_NE(m, nullptr);
    Zel zel(m);
    ASSERT_TRUE(zel.complete());
    ASSERT_EQ(zel.init(), ZEL_OK);
    std::vector<uint8_t> buffer(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);
    EXPECT_EQ(zel.capture(0, buffer.data(), 0), ZEL_OK);
    EXPECT_EQ(zel.done(), ZEL_OK);
    unload(m);
    EXPECT_FALSE(stillLoaded());
}

TEST(Unload, WithoutDoneTheRunningWorkerKeepsTheLibraryLoaded)
{
    Module m = load();
    ASSERT_NE(m, nullptr);
    Zel zel(m);
    ASSERT_TRUE(zel.complete());
    ASSERT_EQ(zel.init(), ZEL_OK);
    unload(m);
    // The worker thread still holds the library: its code stays mapped and
    // the device stays usable through a new binding.
    ASSERT_TRUE(stillLoaded());
    Module again = load();
    ASSERT_NE(again, nullptr);
    Zel zel2(again);
    uint16_t mode = 9;
    EXPECT_EQ(zel2.getMode(&mode), ZEL_OK);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(zel2.done(), ZEL_OK);
    unload(again);
    EXPECT_FALSE(stillLoaded());
}

TEST(UnloadDeathTest, ProcessMayEndDuringContinuousCapture)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Module m = load();
            Zel zel(m);
            if (!zel.complete() || zel.init() != ZEL_OK || zel.start(0) != ZEL_OK) std::exit(3);
            std::vector<uint8_t> buffer(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);
            if (zel.capture(0, buffer.data(), 0) != ZEL_OK) std::exit(4);
            std::exit(0); // the unload notification tears the device down
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
