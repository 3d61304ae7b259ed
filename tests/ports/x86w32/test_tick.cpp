/*
 * test_tick.cpp - the tick while the system is locked from a plain host thread: no tick
 * reaches the kernel, at most 80 stay pending and the rest are lost.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "arch_port.h"
#include "host/host_int.h"
#include "harness.h"

/* ---- Locking the system from a plain thread, and the limit of pending ticks ------------------------ */

static std::atomic<int> lockDone{0};
static unsigned ticksLocked, ticksFirstSecond, ticksAfter;
static int pendingAtUnlock;

static void *holdTheSystem(void *)
{
    host_sleepMs(100);
    arch_systemLock();
    unsigned atLock = tickCounter_g;
    /* About 100 timer periods with the interrupt thread held up: only 80 stay pending. */
    host_sleepMs(2500);
    ticksLocked = tickCounter_g - atLock;
    /* The host timer releases the ticks of ended periods when it is caught up, which the
       blocked interrupt thread cannot do now. */
    host_timerCatchUp();
    pendingAtUnlock = tickSem_g.load()->count.load();
    arch_systemUnlock();
    unsigned atUnlock = tickCounter_g;
    host_sleepMs(1000);
    ticksFirstSecond = tickCounter_g - atUnlock;
    host_sleepMs(4000);
    ticksAfter = tickCounter_g - atUnlock;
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
    vt_log("locked %u, pending %d, first second %u, after %u\n", ticksLocked, pendingAtUnlock,
           ticksFirstSecond, ticksAfter);
    vt_expectEq(ticksLocked, 0, "no tick while the system is locked");
    vt_expectEq(pendingAtUnlock, 80, "ticks pending when the system is unlocked");
    /* The backlog is worked off at no more than one tick per 12 ms. */
    vt_expect(ticksFirstSecond <= 1000 / 12 + 1, "at most one tick per 12 ms");
    /* The 80 pending ticks and the one the interrupt thread held all reach the kernel. */
    vt_expect(ticksAfter >= 81, "the pending ticks reach the kernel");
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
