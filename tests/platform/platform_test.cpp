// The kernel services behind the platform layer, the same on both backends:
// auto-reset events, waits with a time-out, thread ends and mutexes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace zel {
namespace platform {
namespace {

TEST(Event, OneSignalReleasesOneWait)
{
    Event* e = createEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(waitEvent(e, 0)); // created unsignalled
    signalEvent(e);
    signalEvent(e); // signals before a wait count as one
    EXPECT_TRUE(waitEvent(e, 0));
    EXPECT_FALSE(waitEvent(e, 0)); // auto-reset
    signalEvent(e);
    resetEvent(e);
    EXPECT_FALSE(waitEvent(e, 5));
    closeEvent(e);
}

struct Signaller {
    Event* event;
    std::atomic<int> started{0};
};

uint32_t signalAfterStart(void* raw)
{
    auto* s = static_cast<Signaller*>(raw);
    s->started.store(1);
    sleepMs(20);
    signalEvent(s->event);
    return 0;
}

TEST(Event, WaitForeverWakesOnASignalFromAnotherThread)
{
    Signaller s{createEvent()};
    Thread* t = startThread(signalAfterStart, &s);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(waitEvent(s.event, kWaitForever));
    EXPECT_TRUE(waitThread(t, 5000));
    EXPECT_TRUE(threadEnded(t));
    closeThread(t);
    closeEvent(s.event);
}

uint32_t blockOn(void* raw)
{
    waitEvent(static_cast<Event*>(raw), kWaitForever);
    return 0;
}

TEST(Thread, WaitTimesOutWhileTheThreadRunsAndSucceedsOnceItEnds)
{
    Event* release = createEvent();
    Thread* t = startThread(blockOn, release);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(waitThread(t, 20));
    EXPECT_FALSE(threadEnded(t));
    signalEvent(release);
    EXPECT_TRUE(waitThread(t, 5000));
    EXPECT_TRUE(threadEnded(t));
    closeThread(t);
    closeEvent(release);
}

TEST(Mutex, OwnerMayLockAgain)
{
    Mutex* m = createMutex();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(lockMutex(m));
    EXPECT_TRUE(lockMutex(m));
    unlockMutex(m);
    unlockMutex(m);
    closeMutex(m);
}

#if defined(_WIN32)
uint32_t lockAndVanish(void* raw)
{
    lockMutex(static_cast<Mutex*>(raw));
    ExitThread(0); // ended while holding it, as the system ends threads at exit
}

TEST(Mutex, ReportsAnOwnerThatEndedWhileHoldingIt)
{
    Mutex* m = createMutex();
    Thread* t = startThread(lockAndVanish, m);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(waitThread(t, 5000));
    {
        MutexLock hold(m);
        EXPECT_TRUE(hold.abandoned());
    }
    MutexLock again(m);
    EXPECT_FALSE(again.abandoned());
    closeThread(t);
}
#endif

} // namespace
} // namespace platform
} // namespace zel
