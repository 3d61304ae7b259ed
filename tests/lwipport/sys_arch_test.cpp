/*
 * sys_arch_test.cpp - lwIP's operating-system layer on the kernel.
 *
 * Each scenario boots the kernel in a child process; its first task runs sys_init and
 * then drives the layer, checking results and tick counts the kernel guarantees. A
 * scenario that needs a quiet stretch starts right after a tick (vdlTaskSleep(1)), so
 * that nothing of it is cut by the next tick 25 ms later. After every step that
 * touches the mailboxes the slot pool is checked: the free list and the slots in use
 * add up to the slots ever handed out, and every slot in use hangs on a mailbox.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "sys_arch_int.h"

/* ---- Fixture ------------------------------------------------------------------------- */

static void checkSlots(const char *where)
{
    // The lock covers both walks and the copies of the counters. Without it another task could
    // move a slot between the free list and a mailbox halfway through, and the sums would not
    // match although the pool is in order.
    vdlSchedulerLock();
    std::uint32_t freeCount = 0;
    // A free slot has no message to carry, so its msg field links it to the next free slot.
    for (sysarch_msg *s = sysarch_free_msgs; s != nullptr; s = static_cast<sysarch_msg *>(s->msg)) {
        ++freeCount;
    }
    std::uint32_t queued = 0;
    // Only records below sysarch_mbox_next have ever been handed out. A record that went back to
    // the free list uses its list head as the link to the next free record, so its length must not
    // be added to the queued slots.
    for (std::uint32_t i = 0; i < sysarch_mbox_next; ++i) {
        VdlListHead &list = sysarch_mbox_pool[i].list;
        bool onFreeList = false;
        for (sysarch_mbox *m = sysarch_free_mboxes; m != nullptr;
             m = reinterpret_cast<sysarch_mbox *>(m->list.next)) {
            onFreeList = onFreeList || m == &sysarch_mbox_pool[i];
        }
        if (!onFreeList) {
            queued += static_cast<std::uint32_t>(list.length);
        }
    }
    // The counters are copied under the lock, so that the comparison and the log after the unlock
    // use the values that belong to the two walks.
    std::uint32_t inUse = sysarch_msgs_in_use, next = sysarch_msg_next;
    vdlSchedulerUnlock();
    // Two rules are checked. With 4 messages posted and 1 fetched, 1 free + 3 in use must equal
    // the 4 handed out, and the mailboxes together must hold 3. A lost slot breaks the first sum,
    // a slot in use that hangs on no mailbox the second.
    if (freeCount + inUse != next || queued != inUse) {
        vt_log("FAIL: slots at %s: %u free + %u in use, %u handed out, %u queued\n", where,
               freeCount, inUse, next, queued);
        vt_finish(1);
    }
}

/* Waits for the next tick, so that the caller has a whole tick before the following one. */
static std::uint32_t syncTick()
{
    vdlTaskSleep(1);
    return tickCounter_g;
}

// Boots the kernel in a child and returns its result. The first task has priority 10, and the
// helper tasks are chosen against it: 11 and 12 run as soon as they are created, 5 only while the
// first task sleeps or waits.
static VtResult runScenario(VdlTaskFunc first, int timeoutMs = 10000)
{
    VtOptions options;
    options.timeoutMs = timeoutMs;
    // The layer's own reports read "Assertion ... failed" and are looked for in stdout, so they do
    // not match this text and the scenarios that provoke them run on.
    options.stopOnStderr = "ASSERTION FAILED";
    return vt_runKernel(first, nullptr, 10, options);
}

/* The scenario runs once; a failure shows that run's own output. */
#define EXPECT_SCENARIO(r)                                                        \
    do {                                                                          \
        const VtResult scenarioResult_ = (r);                                     \
        EXPECT_EQ(scenarioResult_.exitCode, 0) << scenarioResult_.out << scenarioResult_.err; \
    } while (0)

/* ---- Conversions ------------------------------------------------------------------------ */

TEST(SysArchTime, MillisecondsToTicks)
{
    struct Case {
        std::uint32_t ms;
        std::int32_t ticks;
    };
    // Zero means no limit. From 1 to 24 ms the result is rounded up to one tick, so that a short
    // time-out still waits; from 25 ms on it is rounded down, as 74 / 25 gives 2. The largest
    // value gives 4294967295 / 25 = 171798691.
    const Case cases[] = {
        {0, VDL_WAIT_FOREVER}, {1, 1}, {24, 1}, {25, 1}, {49, 1}, {50, 2},
        {74, 2}, {75, 3}, {1000, 40}, {0xFFFFFFFFu, 171798691},   /* no wrap of ms * 40 */
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sysarch_msToTicks(c.ms), c.ticks) << c.ms << " ms";
    }
}

TEST(SysArchTime, TicksToMilliseconds)
{
    struct Case {
        std::uint32_t ticks;
        std::uint32_t ms;
    };
    // The last case is the largest tick count whose milliseconds fit in 32 bits: 171798691 * 25 =
    // 4294967275, and one tick more would pass 4294967295.
    const Case cases[] = {{0, 0}, {1, 25}, {2, 50}, {3, 75}, {40, 1000}, {171798691, 4294967275u}};
    for (const Case &c : cases) {
        EXPECT_EQ(sysarch_ticksToMs(c.ticks), c.ms) << c.ticks << " ticks";
    }
}

static void nowFollowsTicks(void *)
{
    sys_init();
    // Starting right after a tick keeps the tick count read here and the one sys_now uses the
    // same.
    std::uint32_t t = syncTick();
    vt_expectEq(sys_now(), t * 25, "sys_now is the tick count times 25");
    vdlTaskSleep(2);
    vt_expectEq(sys_now(), (t + 2) * 25, "two ticks later");
    vt_finish(0);
}

TEST(SysArchTime, NowCountsMillisecondsOfTicks)
{
    EXPECT_SCENARIO(runScenario(nowFollowsTicks));
}

/* ---- Semaphores ------------------------------------------------------------------------- */

static sys_sem_t lateSignalSem;

// Runs at priority 11, above the first task, so it starts its sleep within the call that creates
// it. The three ticks therefore count from the tick in which the caller begins to wait.
static void signalAfterThreeTicks(void *)
{
    vdlTaskSleep(3);
    sys_sem_signal(&lateSignalSem);
}

// Checks the returned milliseconds and the ticks that really passed side by side, because they
// differ: a timed wait that ends within its tick reports 12 ms, or its time-out if that is less,
// while a wait without limit reports 0.
static void semWaitResults(void *)
{
    sys_init();
    struct Case {
        const char *what;
        u32_t timeout;
        u32_t result;
        std::uint32_t ticks;   /* ticks the wait takes */
    };
    /* A unit is there: the wait ends before the next tick. */
    const Case ready[] = {
        {"no limit, unit there", 0, 0, 0},
        {"100 ms, unit there", 100, 12, 0},
        {"5 ms, unit there", 5, 5, 0},
    };
    sys_sem_t s;
    vt_expectEq(sys_sem_new(&s, 0), ERR_OK, "sys_sem_new");
    for (const Case &c : ready) {
        // The unit is given before the tick is awaited, so the wait finds it at once. Each pass
        // uses up the unit it gave, which leaves the count at 0 for the cases without a signal.
        sys_sem_signal(&s);
        std::uint32_t t = syncTick();
        vt_expectEq(sys_arch_sem_wait(&s, c.timeout), c.result, c.what);
        vt_expectEq(tickCounter_g - t, c.ticks, c.what);
    }
    /* Nobody signals: the wait takes its ticks and times out. */
    const Case silent[] = {
        {"10 ms, no signal", 10, SYS_ARCH_TIMEOUT, 1},
        {"60 ms, no signal", 60, SYS_ARCH_TIMEOUT, 2},
    };
    // The ticks follow the conversion of the time-out: 10 ms is rounded up to 1 tick, 60 ms is
    // rounded down to 2.
    for (const Case &c : silent) {
        std::uint32_t t = syncTick();
        vt_expectEq(sys_arch_sem_wait(&s, c.timeout), c.result, c.what);
        vt_expectEq(tickCounter_g - t, c.ticks, c.what);
    }
    /* Signalled three ticks after the call. */
    lateSignalSem = s;
    std::uint32_t t = syncTick();
    vt_expect(vdlTaskCreate(signalAfterThreeTicks, nullptr, 11, 0) != nullptr, "signaller");
    // Three ticks of 25 ms make 75. The limit of 1000 ms is 40 ticks, so the signal comes well
    // before it.
    vt_expectEq(sys_arch_sem_wait(&s, 1000), 75, "1000 ms, signalled after 3 ticks");
    vt_expectEq(tickCounter_g - t, 3, "woken at the third tick");
    t = syncTick();
    vt_expect(vdlTaskCreate(signalAfterThreeTicks, nullptr, 11, 0) != nullptr, "signaller");
    vt_expectEq(sys_arch_sem_wait(&s, 0), 0, "no limit, signalled after 3 ticks");
    vt_expectEq(tickCounter_g - t, 3, "woken at the third tick");
    /* No semaphore. */
    sys_sem_t none = nullptr;
    // A missing semaphore must return at once with 0, which is not the time-out value, even though
    // a limit of 1000 ms is given.
    t = syncTick();
    vt_expectEq(sys_arch_sem_wait(&none, 1000), 0, "null semaphore");
    vt_expectEq(sys_arch_sem_wait(nullptr, 1000), 0, "null pointer");
    vt_expectEq(tickCounter_g - t, 0, "no wait");
    vt_finish(0);
}

TEST(SysArchSem, WaitResultsAndTicks)
{
    EXPECT_SCENARIO(runScenario(semWaitResults));
}

/* A freed semaphore is destroyed by the second free after its own; the kernel hands
   the block it was given back last out first, which shows which one was destroyed. */
static void semRing(void *)
{
    sys_init();
    sys_sem_t s[4];
    for (sys_sem_t &x : s) {
        vt_expectEq(sys_sem_new(&x, 0), ERR_OK, "sys_sem_new");
    }
    // Takes a block and gives it straight back, so the pool is left as it was. The address
    // returned is that of the block the kernel would hand out next, which is the one destroyed
    // last.
    auto probe = [] {
        VdlEvent *e = vdlSemaCreate(0);
        vdlSemaDestroy(e);
        return e;
    };
    // The frees work on copies, so that s keeps the four addresses for the comparisons whatever a
    // free does to the handle it is given.
    sys_sem_t copy[4] = {s[0], s[1], s[2], s[3]};
    sys_sem_free(&copy[0]);
    sys_sem_free(&copy[1]);
    VdlEvent *fresh = probe();
    vt_expect(fresh != s[0] && fresh != s[1], "s1 and s2 survive two frees");
    // A semaphore freed once must still work, as a task may hold its handle a little longer.
    sys_sem_signal(&s[0]);
    vt_expectEq(vdlSemaWait(s[0], 0), 0, "s1 still counts");
    sys_sem_t none = nullptr;
    // A null free does not move the delay on. If it did, s1 would be destroyed here and the next
    // probe would return its block.
    sys_sem_free(&none);
    sys_sem_free(nullptr);
    vt_expect(probe() == fresh, "freeing null changes nothing");
    // The delay holds two semaphores, s1 and s2 at this point. Adding s3 pushes out the oldest,
    // s1, and adding s4 then pushes out s2.
    sys_sem_free(&copy[2]);
    vt_expect(probe() == s[0], "s3's free destroys s1");
    sys_sem_free(&copy[3]);
    vt_expect(probe() == s[1], "s4's free destroys s2");
    vt_finish(0);
}

TEST(SysArchSem, TwoSlotDelayedDestruction)
{
    EXPECT_SCENARIO(runScenario(semRing));
}

static void semStatistics(void *)
{
    sys_init();
    stats_syselem &st = lwip_stats.sys.sem;
    vt_expectEq(st.used, 1, "sys_init's semaphore is counted");
    vt_expectEq(st.max, 1, "max follows used");
    // The later checks are relative to this count, which already holds the semaphore made by
    // sys_init. With 1 here, three new ones bring used and max to 4, and the free takes used back
    // to 3 while max stays.
    std::uint16_t u = st.used, err = st.err;
    sys_sem_t a, b, c;
    sys_sem_new(&a, 0);
    sys_sem_new(&b, 0);
    sys_sem_new(&c, 0);
    sys_sem_free(&a);
    // A semaphore leaves the count when it is freed, although its destruction comes later.
    // Mailboxes differ: they count until they are released.
    vt_expectEq(st.used, u + 2, "three new, one freed");
    vt_expectEq(st.max, u + 3, "the highest used");
    /* Exhaust the kernel's event pool. */
    while (vdlSemaCreate(0) != nullptr) {
    }
    // The handle starts out valid, so finding null in it afterwards proves that the failed call
    // wrote it. The pool was emptied through the kernel directly, which leaves lwIP's counters
    // alone.
    sys_sem_t d = b;
    vt_expectEq(sys_sem_new(&d, 3), ERR_MEM, "no event block left");
    vt_expect(d == nullptr, "no semaphore handed out");
    vt_expectEq(st.err, err + 1, "the failure is counted");
    vt_expectEq(st.used, u + 2, "used is unchanged");
    vt_finish(0);
}

TEST(SysArchSem, Statistics)
{
    EXPECT_SCENARIO(runScenario(semStatistics));
}

/* ---- Threads ------------------------------------------------------------------------------ */

static void sleepForEver(void *)
{
    // The task must not return, since its place at its priority has to stay taken for the whole
    // scenario.
    for (;;) {
        vdlTaskSleep(10000);
    }
}

static void threadPriorities(void *)
{
    sys_init();
    /* Fill priorities 31 and 5. */
    for (std::uint32_t prio : {31u, 5u}) {
        // A priority takes 32 tasks, so this loop leaves no place at 31 and 5. Larger numbers are
        // the higher priorities.
        for (std::uint32_t i = 0; i < 32; ++i) {
            vt_expect(vdlTaskCreate(sleepForEver, nullptr, prio, 0) != nullptr, "filler");
        }
    }
    struct Case {
        const char *what;
        int prio;
        int expected;   /* -1: no task */
    };
    // The cases build on each other, because the threads they create stay. A priority outside the
    // range starts the search at 1; from there it goes upwards only, so 5 ends at 6, and 31 has
    // nowhere left to go.
    const Case cases[] = {
        {"above 31 starts at 1", 254, 1},
        {"negative starts at 1", -1, 1},
        {"free priority", 7, 7},
        {"full priority: the next higher", 5, 6},
        {"31 full: none", 31, -1},
    };
    for (const Case &c : cases) {
        sys_thread_t t = sys_thread_new("t", sleepForEver, nullptr, 4096, c.prio);
        if (c.expected < 0) {
            vt_expect(t == nullptr, c.what);
        } else {
            vt_expect(t != nullptr, c.what);
            vt_expectEq(vdlTaskGetPriority(t), c.expected, c.what);
        }
    }
    vt_finish(0);
}

TEST(SysArchThread, PrioritySearch)
{
    EXPECT_SCENARIO(runScenario(threadPriorities));
}

static volatile int threadArgSeen;

static void recordArg(void *arg)
{
    threadArgSeen = *static_cast<int *>(arg);
}

// The thread's priority 12 is above the first task's 10, so it runs to its end inside
// sys_thread_new and the argument can be checked right after the call without a sleep.
static void threadRunsWithArg(void *)
{
    sys_init();
    static int value = 42;
    vt_expect(sys_thread_new("t", recordArg, &value, 0, 12) != nullptr, "created");
    vt_expectEq(threadArgSeen, 42, "a higher thread ran at once with its argument");
    vt_finish(0);
}

TEST(SysArchThread, RunsWithItsArgument)
{
    EXPECT_SCENARIO(runScenario(threadRunsWithArg));
}

/* ---- Protection ----------------------------------------------------------------------------- */

static volatile int protectStep;

// Records how far it got: 1 before it asks for the protection, 2 once it holds it. The first task
// reads the step to see whether this task is still shut out.
static void protectOther(void *)
{
    protectStep = 1;
    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    protectStep = 2;
    SYS_ARCH_UNPROTECT(lev);
}

static void protectNesting(void *)
{
    sys_init();
    SYS_ARCH_DECL_PROTECT(outer);
    SYS_ARCH_DECL_PROTECT(inner);
    SYS_ARCH_PROTECT(outer);
    vt_expectEq(outer, 0, "the level is 0");
    SYS_ARCH_PROTECT(inner);
    // The other task has priority 11 and runs at once, up to its SYS_ARCH_PROTECT, where it must
    // block. Step 1 thus shows that it ran and is waiting, not that it has yet to start.
    vt_expect(vdlTaskCreate(protectOther, nullptr, 11, 0) != nullptr, "other task");
    vt_expectEq(protectStep, 1, "the other task waits");
    SYS_ARCH_UNPROTECT(inner);
    // The sleep gives the processor away for a tick while the outer protection is held. If the
    // inner unprotect had released the mutex, the other task would reach step 2 here.
    vdlTaskSleep(1);
    vt_expectEq(protectStep, 1, "still held after the inner unprotect");
    SYS_ARCH_UNPROTECT(outer);
    vdlTaskSleep(1);
    vt_expectEq(protectStep, 2, "the other task got it after the outer unprotect");
    // Taking the mutex without waiting shows that the other task gave it back; the unlock that
    // follows undoes this take.
    vt_expectEq(vdlMutexTryLock(sysarch_prot_mutex), 0, "free again");
    vdlMutexUnlock(sysarch_prot_mutex);
    vt_finish(0);
}

TEST(SysArchProtect, NestsForItsOwnerAndExcludesOthers)
{
    EXPECT_SCENARIO(runScenario(protectNesting));
}

/* ---- Mailboxes ------------------------------------------------------------------------------- */

static int msgs[200];

static void mboxFifo(void *)
{
    sys_init();
    sys_mbox_t box;
    vt_expectEq(sys_mbox_new(&box, 0), ERR_OK, "sys_mbox_new");
    for (int i = 0; i < 3; ++i) {
        sys_mbox_post(&box, &msgs[i]);
    }
    // A null pointer is a message like the others and takes a slot of its own, which makes the
    // count 4 rather than 3.
    sys_mbox_post(&box, nullptr);
    checkSlots("after four posts");
    vt_expectEq(sysarch_msgs_in_use, 4, "four slots in use");
    for (int i = 0; i < 3; ++i) {
        void *m = nullptr;
        vt_expect(sys_arch_mbox_fetch(&box, &m, 0) != SYS_ARCH_TIMEOUT, "fetch");
        vt_expect(m == &msgs[i], "first in, first out");
    }
    // Set to something other than null first, so that the null found after the fetch must have
    // been written by it.
    void *m = &msgs[9];
    vt_expectEq(sys_arch_mbox_tryfetch(&box, &m), 0, "the null message is queued too");
    vt_expect(m == nullptr, "and fetched as null");
    vt_expectEq(sys_arch_mbox_tryfetch(&box, &m), SYS_MBOX_EMPTY, "empty");
    checkSlots("after the fetches");
    vt_expectEq(sysarch_msgs_in_use, 0, "all slots back");
    /* A null msg still takes the message and frees its slot. */
    sys_mbox_post(&box, &msgs[5]);
    // Only the time-out value is excluded here, since the milliseconds a successful fetch returns
    // depend on when the mailbox was last fetched from.
    vt_expect(sys_arch_mbox_fetch(&box, nullptr, 100) != SYS_ARCH_TIMEOUT, "fetch into null");
    vt_expectEq(sysarch_msgs_in_use, 0, "slot freed");
    checkSlots("after the null fetch");
    /* Nothing to fetch with 1 ms: one tick, msg untouched. */
    m = &msgs[7];
    std::uint32_t t = syncTick();
    vt_expectEq(sys_arch_mbox_fetch(&box, &m, 1), SYS_ARCH_TIMEOUT, "1 ms on an empty mailbox");
    vt_expectEq(tickCounter_g - t, 1, "one tick");
    vt_expect(m == &msgs[7], "msg not written");
    /* Null mailboxes. */
    sys_mbox_t none = nullptr;
    // Each call on a missing mailbox must come back at once, even the fetch with time-out 0, which
    // on a real mailbox would wait without limit.
    sys_mbox_post(&none, &msgs[1]);
    vt_expectEq(sysarch_msgs_in_use, 0, "a post to no mailbox takes no slot");
    vt_expectEq(sys_mbox_trypost(&none, &msgs[1]), ERR_ARG, "trypost to no mailbox");
    vt_expectEq(sys_arch_mbox_fetch(&none, &m, 0), SYS_ARCH_TIMEOUT, "fetch from no mailbox");
    vt_expectEq(sys_arch_mbox_tryfetch(&none, &m), SYS_MBOX_EMPTY, "tryfetch from no mailbox");
    vt_finish(0);
}

TEST(SysArchMbox, FirstInFirstOut)
{
    EXPECT_SCENARIO(runScenario(mboxFifo));
}

static sys_mbox_t laterBox;

static void postAfterTwoTicks(void *)
{
    vdlTaskSleep(2);
    sys_mbox_post(&laterBox, &msgs[3]);
}

// A timed fetch that finds a message reports the time since the mailbox's last fetch ended, not
// since its own call. The mailbox keeps that tick in its stamp, so each case first sets the stamp
// and then lets a known number of ticks go by.
static void mboxFetchTimes(void *)
{
    sys_init();
    vt_expectEq(sys_mbox_new(&laterBox, 0), ERR_OK, "sys_mbox_new");
    /* Without limit: waits for the post, counts as 0. */
    syncTick();
    vt_expect(vdlTaskCreate(postAfterTwoTicks, nullptr, 11, 0) != nullptr, "poster");
    void *m = nullptr;
    vt_expectEq(sys_arch_mbox_fetch(&laterBox, &m, 0), 0, "no limit returns 0");
    vt_expect(m == &msgs[3], "the posted message");

    /* A message already there, fetched 0, 1 or 2 ticks after the last fetch ended. */
    struct Case {
        const char *what;
        std::uint32_t gap;
        u32_t timeout;
        u32_t result;
    };
    // One tick since the stamp counts as 25 ms, but never more than the time-out, hence 10 in the
    // third case. A gap of two ticks is reported as 0, not as 50.
    const Case cases[] = {
        {"same tick", 0, 1000, 0},
        {"one tick later", 1, 1000, 25},
        {"one tick later, short time-out", 1, 10, 10},
        {"two ticks later", 2, 1000, 0},
    };
    for (const Case &c : cases) {
        // This first message is there only to be fetched right after a tick, which sets the stamp
        // to that tick. The second one is queued before the gap, so the measured fetch does not
        // have to wait.
        sys_mbox_post(&laterBox, &msgs[4]);
        syncTick();
        vt_expect(sys_arch_mbox_fetch(&laterBox, &m, 1000) != SYS_ARCH_TIMEOUT, "stamping fetch");
        sys_mbox_post(&laterBox, &msgs[4]);
        if (c.gap > 0) {
            vdlTaskSleep(c.gap);
        }
        vt_expectEq(sys_arch_mbox_fetch(&laterBox, &m, c.timeout), c.result, c.what);
        checkSlots(c.what);
    }

    /* A time-out of 250 ms (10 ticks) stamps its due tick; a fetch starting then measures
       from there. */
    std::uint32_t t = syncTick();
    vt_expectEq(sys_arch_mbox_fetch(&laterBox, &m, 250), SYS_ARCH_TIMEOUT, "250 ms, nothing");
    vt_expectEq(tickCounter_g - t, 10, "ten ticks");
    // The fetch after this shows the effect of the stamp: it runs at tick t + 11, one tick after t
    // + 10, and so reports 25. Measured from the start of the timed-out fetch it would be 11
    // ticks.
    vt_expectEq(laterBox->stamp, t + 10, "stamped with the due tick");
    sys_mbox_post(&laterBox, &msgs[6]);
    vdlTaskSleep(1);
    vt_expectEq(sys_arch_mbox_fetch(&laterBox, &m, 1000), 25, "measured from the due tick");
    vt_finish(0);
}

TEST(SysArchMbox, FetchTimeAccounting)
{
    EXPECT_SCENARIO(runScenario(mboxFetchTimes));
}

/* Release two frees later; the released record is the next one handed out. */
static void mboxDelayedRelease(void *)
{
    sys_init();
    stats_syselem &st = lwip_stats.sys.mbox;
    sys_mbox_t a, b, c, d;
    for (sys_mbox_t *x : {&a, &b, &c}) {
        vt_expectEq(sys_mbox_new(x, 0), ERR_OK, "sys_mbox_new");
    }
    vt_expectEq(st.used, 3, "three used");
    sys_mbox_post(&a, &msgs[0]);
    sys_mbox_post(&a, &msgs[1]);
    // The frees get copies, so that a, b and c still name the records when they are used and
    // compared later.
    sys_mbox_t fa = a, fb = b, fc = c;
    sys_mbox_free(&fa);
    sys_mbox_free(&fb);
    vt_expectEq(st.used, 3, "freed mailboxes count until released");
    vt_expectEq(sysarch_msgs_in_use, 2, "a's messages wait with it");
    void *m = nullptr;
    // One of a's two messages is fetched and another is posted, so a holds two again when it is
    // released.
    vt_expectEq(sys_arch_mbox_tryfetch(&a, &m), 0, "a still works after its free");
    vt_expect(m == &msgs[0], "a's oldest message");
    sys_mbox_post(&a, &msgs[2]);
    vt_expectEq(sys_mbox_new(&d, 0), ERR_OK, "a fourth mailbox");
    vt_expect(d != a && d != b, "neither a nor b is handed out again yet");
    // The third free pushes a out of the two-place delay. Its two messages are dropped and their
    // slots go back, and used goes from 4, with d, to 3.
    sys_mbox_free(&fc);
    checkSlots("after a's release");
    vt_expectEq(sysarch_msgs_in_use, 0, "a's two messages dropped, slots back");
    vt_expectEq(st.used, 3, "a released: b, c, d");
    sys_mbox_t e;
    vt_expectEq(sys_mbox_new(&e, 0), ERR_OK, "a fifth mailbox");
    vt_expect(e == a, "a's record comes back");
    sys_mbox_t none = nullptr;
    // Unlike a null semaphore free, this one takes a place in the delay. The delay held b and c,
    // so b is pushed out and its record is the next to be handed out.
    sys_mbox_free(&none);
    sys_mbox_t f;
    vt_expectEq(sys_mbox_new(&f, 0), ERR_OK, "sixth");
    vt_expect(f == b, "a null free counts as one: b released");
    vt_finish(0);
}

TEST(SysArchMbox, DelayedRelease)
{
    EXPECT_SCENARIO(runScenario(mboxDelayedRelease));
}

static void mboxPoolLimit(void *)
{
    sys_init();
    stats_syselem &st = lwip_stats.sys.mbox;
    sys_mbox_t boxes[SYS_MBOX_MAX];
    for (sys_mbox_t &b : boxes) {
        vt_expectEq(sys_mbox_new(&b, 0), ERR_OK, "sys_mbox_new");
    }
    vt_expectEq(st.max, SYS_MBOX_MAX, "max");
    // Starts as a valid handle, so that the null checked below can only come from the failed call.
    sys_mbox_t extra = boxes[0];
    vt_expectEq(sys_mbox_new(&extra, 0), ERR_MEM, "the 29th");
    vt_expect(extra == nullptr, "none handed out");
    vt_expectEq(st.err, 1, "counted");
    vt_expectEq(st.used, SYS_MBOX_MAX, "used unchanged");
    vt_finish(0);
}

TEST(SysArchMbox, PoolOf28)
{
    EXPECT_SCENARIO(runScenario(mboxPoolLimit));
}

/* ---- Message slots -------------------------------------------------------------------------- */

static sys_mbox_t fullBox;
static volatile std::uint32_t posterTicks;
static volatile int posterDone;

// Posts one message to a full pool and measures how long the post took. The ticks are stored
// before posterDone, so they are valid once that is 1; if the post ends the task, posterDone stays
// 0.
static void timedPoster(void *)
{
    std::uint32_t t = tickCounter_g;
    sys_mbox_post(&fullBox, &msgs[199]);
    posterTicks = tickCounter_g - t;
    posterDone = 1;
}

// Walks the slot pool through its stages in order: 128 slots for free use, a poster woken by a
// fetch, the reserve of 8 reached only after short waits, and all 136 given back. Each stage
// relies on the count the one before it left.
static void slotRule(void *)
{
    sys_init();
    vt_expectEq(sys_mbox_new(&fullBox, 0), ERR_OK, "sys_mbox_new");
    for (std::uint32_t i = 0; i < SYS_MSG_FREE_USE; ++i) {
        sys_mbox_post(&fullBox, &msgs[i % 100]);
    }
    vt_expectEq(sysarch_msgs_in_use, 128, "128 posted at once");
    checkSlots("128 in use");
    vt_expectEq(sys_mbox_trypost(&fullBox, &msgs[0]), ERR_MEM, "trypost leaves the reserve");

    /* A waiting poster is woken by a fetch from any mailbox and takes the freed slot. */
    vt_log("woken poster\n");
    sys_mbox_t other;
    vt_expectEq(sys_mbox_new(&other, 0), ERR_OK, "other mailbox");
    posterDone = 0;
    // The poster's short wait is one tick long. Starting right after a tick leaves almost 25 ms
    // for the fetch below to wake it before that wait runs out.
    syncTick();
    vt_expect(vdlTaskCreate(timedPoster, nullptr, 11, 0) != nullptr, "poster");
    vt_expectEq(posterDone, 0, "the poster waits");
    vt_expectEq(sysarch_msg_waiters, 1, "counted as waiting");
    void *m;
    vt_expect(sys_arch_mbox_fetch(&fullBox, &m, 0) != SYS_ARCH_TIMEOUT, "fetch one");
    vt_expectEq(sysarch_msg_waiters, 0, "the fetch took the poster off the count");
    // Gives the processor away without waiting for a tick, so that the poster can finish and still
    // measure 0 ticks.
    vdlTaskSleep(0);
    vt_expectEq(posterDone, 1, "the poster has posted");
    vt_expectEq(posterTicks, 0, "woken by the fetch, before its 25 ms ran out");
    vt_expectEq(sysarch_msgs_in_use, 128, "one fetched, one posted");
    checkSlots("after the woken post");

    /* The 129th waits four short waits, then takes a reserve slot. */
    vt_log("reserve\n");
    // Nobody fetches during this post, so all four short waits run out. Starting on a tick makes
    // them exactly four ticks.
    std::uint32_t t = syncTick();
    sys_mbox_post(&other, &msgs[1]);
    vt_expectEq(tickCounter_g - t, 4, "four waits of one tick");
    vt_expectEq(sysarch_msgs_in_use, 129, "a reserve slot");
    vt_expectEq(sysarch_msg_waiters, 0, "no waiter left counted");
    vt_expectEq(sys_mbox_trypost(&other, &msgs[0]), ERR_MEM, "trypost: 129 in use");
    checkSlots("129 in use");

    /* Fill the reserve. */
    vt_log("filling the reserve\n");
    // Seven more posts bring the count from 129 to 136. Each has to go through its short waits
    // first, about 700 ms in all, which is part of the reason for the scenario's longer time
    // limit.
    while (sysarch_msgs_in_use < SYS_MSG_MAX) {
        sys_mbox_post(&other, &msgs[2]);
    }
    vt_expectEq(sysarch_msg_next, SYS_MSG_MAX, "all 136 handed out");
    checkSlots("136 in use");
    /* Fetching in order from both mailboxes gives every slot back. */
    while (sys_arch_mbox_tryfetch(&fullBox, &m) == 0 || sys_arch_mbox_tryfetch(&other, &m) == 0) {
    }
    // The loop empties fullBox with its 128 messages first, then the 8 in the other mailbox, so
    // slots from free use and from the reserve both come back.
    vt_expectEq(sysarch_msgs_in_use, 0, "all back");
    checkSlots("all fetched");
    vt_finish(0);
}

static void outOfSlots(void *)
{
    sys_init();
    vt_expectEq(sys_mbox_new(&fullBox, 0), ERR_OK, "sys_mbox_new");
    sysarch_post_retries = 0;   /* the test's shortcut into the reserve: no short waits */
    while (sysarch_msgs_in_use < SYS_MSG_MAX) {
        sys_mbox_post(&fullBox, &msgs[0]);
    }
    // Must be restored before the poster is created, as the 44 ticks expected below include its
    // four short waits.
    sysarch_post_retries = 4;
    posterDone = 0;
    std::uint32_t t = syncTick();
    VdlTask *poster = vdlTaskCreate(timedPoster, nullptr, 11, 0);
    vt_expect(poster != nullptr, "poster");
    // The poster is expected to end inside its post, so its end is what the loop looks for. The
    // limit of 100 ticks stops the loop if the poster keeps waiting, and the checks after it then
    // fail.
    while (vdlTaskUnused(poster) == 0 && tickCounter_g - t < 100) {
        vdlTaskSleep(1);
    }
    std::uint32_t took = tickCounter_g - t;
    vt_expectEq(posterDone, 0, "the poster never posted");
    vt_expectEq(sysarch_msgs_in_use, SYS_MSG_MAX, "nothing taken");
    /* 4 waits of 1 tick and one of 40; this task looks once per tick. */
    vt_expect(took == 44 || took == 45, "four 25 ms waits and one of 1000 ms");
    vt_finish(0);
}

TEST(SysArchSlots, FreeUseLimitAndReserve)
{
    EXPECT_SCENARIO(runScenario(slotRule, 15000));
}

TEST(SysArchSlots, OutOfSlotsEndsThePoster)
{
    // The result is kept in a variable, because its output is searched after the exit code has
    // been checked.
    VtResult r = runScenario(outOfSlots, 15000);
    EXPECT_SCENARIO(r);
    EXPECT_NE(r.out.find("Assertion \"WARNING: sys_arch: out of message memory, please increase "
                         "SYS_MSG_MAX\n\" failed at line 517 in lwipport/sys_arch\n"),
              std::string::npos)
        << r.out;
}

/* ---- Set-up and reports --------------------------------------------------------------------- */

static void initOnce(void *)
{
    sys_init();
    // Remembered so that the second sys_init can be seen to keep both objects; tasks already
    // waiting on them would be left behind if new ones were made.
    VdlEvent *sem = sysarch_msg_sem, *mutex = sysarch_prot_mutex;
    vt_expect(sem != nullptr && mutex != nullptr, "semaphore and mutex made");
    sys_mbox_t box;
    sys_mbox_new(&box, 0);
    sys_mbox_post(&box, &msgs[0]);
    sys_init();   /* lwIP's lwip_init calls it again */
    vt_expect(sysarch_msg_sem == sem && sysarch_prot_mutex == mutex, "the same objects");
    // If the second call cleared the counters, the queued message would still hang on its mailbox,
    // and checkSlots would find 1 queued against 0 in use.
    vt_expectEq(sysarch_msgs_in_use, 1, "the posted message is still counted");
    void *m = nullptr;
    vt_expectEq(sys_arch_mbox_tryfetch(&box, &m), 0, "still queued");
    vt_expect(m == &msgs[0], "the message");
    checkSlots("after a second sys_init");
    vt_finish(0);
}

TEST(SysArchInit, SecondCallKeepsTheLayer)
{
    EXPECT_SCENARIO(runScenario(initOnce));
}

static volatile int reportsDone;

static void failOwn(void *)
{
    sysarch_assert_fail("own text", 7, "some/file");
}

// The mark after the call is reached only if lwIP's assertion returns, so a value of 0 in
// reportsDone shows that it did not.
static void failInLwip(void *)
{
    pbuf_free(nullptr);   /* lwIP asserts its argument */
    reportsDone = 99;
}

static void fatalReports(void *)
{
    sys_init();
    // At priority 11 the task makes its report and ends before the create call returns, so it can
    // be checked at once without a sleep.
    VdlTask *t = vdlTaskCreate(failOwn, nullptr, 11, 0);
    vt_expect(t != nullptr, "task");
    vt_expectEq(vdlTaskUnused(t), 1, "the reporting task has ended");
    t = vdlTaskCreate(failInLwip, nullptr, 11, 0);
    vt_expectEq(vdlTaskUnused(t), 1, "lwIP's assertion ended its task");
    vt_expectEq(reportsDone, 0, "nothing after the assertion ran");
    // A sleep that returns shows that the kernel still schedules and counts ticks after two tasks
    // have ended in a report.
    vdlTaskSleep(1);
    vt_log("first task goes on\n");
    vt_finish(0);
}

TEST(SysArchReport, EndsOnlyTheCallingTask)
{
    VtResult r = runScenario(fatalReports);
    EXPECT_SCENARIO(r);
    EXPECT_NE(r.out.find("Assertion \"own text\" failed at line 7 in some/file\n"), std::string::npos)
        << r.out;
    // The line number inside lwIP's source is left open, and only the end of the path is compared,
    // so the check does not depend on where lwIP was built.
    std::string::size_type at = r.out.find("Assertion \"p != NULL\" failed at line ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" in "), std::string::npos);
    // The subtraction cannot wrap: the line begins with the assertion text found above, which is
    // already longer than the path.
    EXPECT_EQ(line.substr(line.size() - std::strlen("src/core/pbuf.c")), "src/core/pbuf.c") << line;
    EXPECT_NE(r.out.find("first task goes on\n"), std::string::npos) << r.out;
}

/* A task switched out while it holds stdout's lock (as inside its own printf): the report
   of a higher task comes out all the same, and that task ends. */
static volatile int stdoutHeld;
// Volatile, because the holder spins on it without a call in the loop and has to read it afresh on
// each pass.
static volatile int stdoutRelease;

// Takes stdout's lock and spins without giving the processor away, so the tick has to switch it
// out with the lock held. Once released it sleeps for good.
static void stdoutHolder(void *)
{
    flockfile(stdout);
    stdoutHeld = 1;
    while (stdoutRelease == 0) {
    }
    funlockfile(stdout);
    for (;;) {
        vdlTaskSleep(1000);
    }
}

static void reportBesideHeldStdout(void *)
{
    sys_init();
    vt_expect(vdlTaskCreate(stdoutHolder, nullptr, 5, 0) != nullptr, "holder");
    while (stdoutHeld == 0) {
        vdlTaskSleep(1);  /* the holder spins with the lock until the tick switches it out */
    }
    // The report has to come out without waiting for stdout's lock, as its holder has the lower
    // priority 5 and cannot run now. A report that blocked would leave the task alive and the next
    // check would fail.
    VdlTask *t = vdlTaskCreate(failOwn, nullptr, 11, 0);
    vt_expectEq(vdlTaskUnused(t), 1, "the reporting task has ended");
    stdoutRelease = 1;
    // The holder runs only while this task sleeps. Two ticks let it see the flag and unlock stdout
    // before the scenario logs and finishes.
    vdlTaskSleep(2);
    vt_log("first task goes on\n");
    vt_finish(0);
}

TEST(SysArchReport, ComesOutWhileASwitchedOutTaskHoldsStdout)
{
    // The shorter limit makes a report that hangs on the lock show up after 4 seconds instead of
    // 10.
    VtResult r = runScenario(reportBesideHeldStdout, 4000);
    EXPECT_SCENARIO(r);
    EXPECT_NE(r.out.find("Assertion \"own text\" failed at line 7 in some/file\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("first task goes on\n"), std::string::npos) << r.out;
}
