// The kernel services behind the platform layer, the same on both backends:
// auto-reset events, waits with a time-out, thread ends, mutexes and pauses.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#if defined(_WIN32)
#  include <windows.h>
#endif
#if defined(__linux__)
#  include <cerrno>
#  include <sched.h>
#  include <sys/resource.h>
#  include <sys/syscall.h>
#  include <unistd.h>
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

struct Waiters {
    Event* event;
    std::atomic<int> released{0};
};

uint32_t waitOnce(void* raw)
{
    auto* w = static_cast<Waiters*>(raw);
    if (waitEvent(w->event, kWaitForever)) w->released.fetch_add(1);
    return 0;
}

// Three threads wait; each signal releases exactly one of them, and a
// release leaves the others waiting.
TEST(Event, EachSignalReleasesOneOfSeveralWaiters)
{
    Waiters w{createEvent()};
    Thread* threads[3];
    for (Thread*& t : threads) {
        t = startThread(waitOnce, &w);
        ASSERT_NE(t, nullptr);
    }
    sleepMs(20);  // most likely all asleep by now; a signal that comes earlier waits for them
    for (int k = 1; k <= 3; ++k) {
        signalEvent(w.event);
        for (int i = 0; i < 5000 && w.released.load() < k; ++i) sleepMs(1);
        ASSERT_EQ(w.released.load(), k);
        sleepMs(10);
        EXPECT_EQ(w.released.load(), k) << "one signal released more than one wait";
    }
    for (Thread* t : threads) {
        EXPECT_TRUE(waitThread(t, 5000));
        closeThread(t);
    }
    EXPECT_FALSE(waitEvent(w.event, 0));
    closeEvent(w.event);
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

#if defined(__linux__)
// What a thread sees of its own scheduling once the test has raised it.
struct Scheduling {
    std::atomic<bool> raised{false};
    std::atomic<bool> reported{false};
    int policy = -1;
    int nice = 0;
};

uint32_t reportScheduling(void* raw)
{
    auto* seen = static_cast<Scheduling*>(raw);
    while (!seen->raised.load()) sleepMs(1);
    seen->policy = sched_getscheduler(0);
    errno = 0;
    seen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    seen->reported.store(true);
    return 0;
}

// Time-critical is the top of the time-sharing range, not a real-time class:
// the worker stays in the scheduler that places woken threads by cache.
TEST(Thread, TimeCriticalIsTheHighestTimeSharingPriority)
{
    Scheduling seen;
    Thread* t = startThread(reportScheduling, &seen);
    ASSERT_NE(t, nullptr);
    const bool raised = raiseToTimeCritical(t);
    seen.raised.store(true);
    ASSERT_TRUE(waitThread(t, 5000));
    closeThread(t);
    ASSERT_TRUE(seen.reported.load());
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    if (!raised) GTEST_SKIP() << "raising the priority needs a privilege this process lacks";
    EXPECT_EQ(seen.nice, -20);
}
#endif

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

// Every pause lasts at least its time. While fine pauses are asked for (as
// capture does), the shortest of a series of pauses also ends before a whole
// timer tick (15.6 ms on Windows by default, where a plain Sleep ends on a
// tick, so every pause of a series lasts a tick or more); the shortest of
// many, so that a busy machine's late wake-ups do not count.
TEST(Pause, LastsItsTimeAndNotATimerTickLonger)
{
    using Clock = std::chrono::steady_clock;
    beginFinePauses();
    beginFinePauses();  // nested, as a restart while capture runs would
    for (const uint32_t ms : {1u, 5u, 10u}) {
        SCOPED_TRACE(::testing::Message() << ms << " ms");
        double shortest = 1e9;
        for (int i = 0; i < 20; ++i) {
            const Clock::time_point start = Clock::now();
            sleepMs(ms);
            const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            EXPECT_GE(elapsed, static_cast<double>(ms));
            shortest = std::min(shortest, elapsed);
        }
        EXPECT_LT(shortest, 15.0);
    }
    endFinePauses();
    endFinePauses();
    // Outside capture a pause still lasts at least its time.
    const Clock::time_point start = Clock::now();
    sleepMs(5);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 5.0);
}

} // namespace
} // namespace platform
} // namespace zel
