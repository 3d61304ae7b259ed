/*
 * test_tick.cpp - the tick while the system is locked from a plain host thread: no tick
 * reaches the kernel, at most 80 stay pending and the rest are lost.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <pthread.h>

#include "arch_port.h"
#include "harness.h"

/* ---- Locking the system from a plain thread, and the limit of pending ticks ------------------------ */

static std::atomic<int> lockDone{0};
static unsigned ticksLocked, ticksAfter;
static long long lockedMs, totalMs;

static long long monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void *holdTheSystem(void *)
{
    host_sleepMs(100);
    arch_systemLock();
    long long start = monotonicMs();
    unsigned atLock = tickCounter_g;
    /* About 100 timer periods with the interrupt thread held up: only 80 stay pending. */
    host_sleepMs(2500);
    ticksLocked = tickCounter_g - atLock;
    lockedMs = monotonicMs() - start;
    arch_systemUnlock();
    /* The backlog is worked off at no more than one tick per 12 ms while new ticks keep
       coming, so it takes about two seconds on an idle machine; a loaded one (a sanitizer
       build beside the rest of the suite) needs longer. */
    host_sleepMs(5000);
    ticksAfter = tickCounter_g - atLock;
    totalMs = monotonicMs() - start;
    lockDone.store(1);
    return nullptr;
}

static void lockObserver(void *)
{
    pthread_t holder;
    pthread_create(&holder, nullptr, holdTheSystem, nullptr);
    while (lockDone.load() == 0) {
        vdlTaskSleep(4);
    }
    vt_log("locked %u after %u in %lld of %lld ms\n", ticksLocked, ticksAfter, lockedMs, totalMs);
    vt_expectEq(ticksLocked, 0, "no tick while the system is locked");
    /* Every period of the whole time counts, except those beyond the 80 pending while the
       system was locked; a period may be in flight at either end. */
    long long expected = totalMs / 25 - (lockedMs / 25 - 80);
    vt_expect(ticksAfter + 2 >= expected && ticksAfter <= expected + 2, "the kernel saw 80 of the missed ticks");
    vt_finish(0);
}

TEST(PortTick, LockedSystemGetsNoTickAndKeepsOnly80Pending)
{
    VtOptions options;
    options.timeoutMs = 20000;
    VtResult r = vt_runKernel(lockObserver, nullptr, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
