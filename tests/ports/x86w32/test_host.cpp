/*
 * test_host.cpp - the host layer beneath the port: semaphores with a maximum, the mutex
 * its owner may take again, synchronous suspension that waits and sleeps survive
 * (threads held in their waits without a signal as well as running threads stopped by
 * one, and their races), thread starts and ends, the periodic timer caught up by its
 * waiter, console output on a pipe and at SIGTERM, key input from a pipe, and the
 * terminal's key mode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "host/host_int.h"

/* ---- Helpers --------------------------------------------------------------------------- */

static long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static long long nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/** The scheduler state letter of one of this process's threads ('S' while it sleeps in the kernel). */
static char threadState(std::uint32_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", static_cast<unsigned>(tid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        return '?';
    }
    char text[512] = "";
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char *close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

/** Waits (no time limit but the child's) until the thread sleeps in the kernel. */
static void waitUntilAsleep(std::uint32_t tid)
{
    while (threadState(tid) != 'S') {
        host_sleepMs(1);
    }
}

/* ---- Semaphores -------------------------------------------------------------------------- */

struct SemCase {
    std::int32_t initial, maximum;
    int releasesThatFit;
};

TEST(HostSem, ReleaseBeyondTheMaximumFailsAndChangesNothing)
{
    const SemCase cases[] = {{0, 1, 1}, {1, 1, 0}, {0, 80, 80}, {79, 80, 1}, {3, 5, 2}};
    for (const SemCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum));
        HostSem *sem = host_semCreate(c.initial, c.maximum);
        ASSERT_NE(sem, nullptr);
        for (int i = 0; i < c.releasesThatFit; ++i) {
            EXPECT_TRUE(host_semRelease(sem));
        }
        EXPECT_FALSE(host_semRelease(sem));
        /* Exactly the maximum can be taken now without waiting; then it is empty. */
        for (int i = 0; i < c.maximum; ++i) {
            EXPECT_TRUE(host_semWait(sem));
        }
        EXPECT_TRUE(host_semRelease(sem));
        EXPECT_TRUE(host_semWait(sem));
        host_semClose(sem);
    }
    EXPECT_EQ(host_semCreate(2, 1), nullptr);
    EXPECT_EQ(host_semCreate(0, 0), nullptr);
    EXPECT_EQ(host_semCreate(-1, 1), nullptr);
}

static void *takeOnce(void *p)
{
    host_semWait(static_cast<HostSem *>(p));
    return nullptr;
}

TEST(HostSem, WaitBlocksUntilARelease)
{
    HostSem *sem = host_semCreate(0, 1);
    ASSERT_NE(sem, nullptr);
    pthread_t waiter;
    pthread_create(&waiter, nullptr, takeOnce, sem);
    host_sleepMs(50);
    EXPECT_TRUE(host_semRelease(sem)) << "the waiter took nothing before the release";
    pthread_join(waiter, nullptr);
    EXPECT_TRUE(host_semRelease(sem)) << "the waiter took the one unit";
    host_semClose(sem);
}

/* ---- Mutex --------------------------------------------------------------------------------- */

static std::atomic<int> otherHeld{0};

static void *lockOnce(void *p)
{
    host_mutexLock(static_cast<HostMutex *>(p));
    otherHeld.store(1);
    host_mutexUnlock(static_cast<HostMutex *>(p));
    return nullptr;
}

TEST(HostMutex, OwnerTakesItAgainAndOthersWaitForTheLastRelease)
{
    HostMutex *mutex = host_mutexCreate();
    ASSERT_NE(mutex, nullptr);
    ASSERT_TRUE(host_mutexLock(mutex));
    ASSERT_TRUE(host_mutexLock(mutex));
    pthread_t other;
    pthread_create(&other, nullptr, lockOnce, mutex);
    host_sleepMs(30);
    EXPECT_TRUE(host_mutexUnlock(mutex));
    host_sleepMs(30);
    EXPECT_EQ(otherHeld.load(), 0) << "still held once by its owner";
    EXPECT_TRUE(host_mutexUnlock(mutex));
    pthread_join(other, nullptr);
    EXPECT_EQ(otherHeld.load(), 1);
    EXPECT_FALSE(host_mutexUnlock(mutex)) << "not owned any more";
}

/* ---- Suspension ------------------------------------------------------------------------------- */

static std::atomic<long> spins{0};

static void spinner(void *)
{
    for (;;) {
        spins.store(spins.load() + 1);
    }
}

static void suspendSpinner(void *)
{
    host_init(false);
    std::uint32_t tid = 0;
    HostThread *t = host_threadStart(spinner, nullptr, 65536, &tid);
    vt_expect(t != nullptr && tid != 0, "started");
    host_sleepMs(10);
    for (int round = 0; round < 50; ++round) {
        vt_expectEq(host_threadSuspend(t), 0, "first suspension of a running thread");
        long frozen = spins.load();
        vt_expectEq(host_threadSuspend(t), 1, "a second suspension counts");
        vt_expectEq(host_threadResume(t), 2, "one resumption of two");
        host_sleepMs(2);
        vt_expectEq(spins.load(), frozen, "a suspended thread runs no further");
        vt_expectEq(host_threadResume(t), 1, "the last resumption");
        long before = spins.load();
        for (int wait = 0; wait < 100 && spins.load() == before; ++wait) {
            host_sleepMs(1);
        }
        vt_expect(spins.load() != before, "a resumed thread runs again");
    }
    vt_expectEq(host_threadResume(t), 0, "resuming a running thread changes nothing");
    vt_finish(0);
}

TEST(HostThread, SuspensionIsSynchronousAndCounted)
{
    VtResult r = vt_runChild(suspendSpinner, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* A resumption in two steps: a suspension between the two steps is served (once the wake
   has come, if the thread was still asleep in its suspension), and the wake lets the
   thread run again. */
static std::atomic<HostThread *> toWake{nullptr};

static void *wakeLater(void *)
{
    host_sleepMs(30);
    host_threadResumeEnd(toWake.load());
    return nullptr;
}

static void resumeInTwoSteps(void *)
{
    host_init(false);
    std::uint32_t tid = 0;
    HostThread *t = host_threadStart(spinner, nullptr, 65536, &tid);
    vt_expect(t != nullptr, "started");
    host_sleepMs(10);
    for (int round = 0; round < 10; ++round) {
        vt_expectEq(host_threadSuspend(t), 0, "suspend the spinning thread");
        vt_expectEq(host_threadResumeBegin(t), 1, "the first step undoes the suspension");
        /* Suspended again before the wake: the suspension waits for the thread's answer,
           which a thread still asleep in its suspension gives only once woken. */
        toWake.store(t);
        pthread_t waker;
        pthread_create(&waker, nullptr, wakeLater, nullptr);
        vt_expectEq(host_threadSuspend(t), 0, "a suspension between the two steps");
        pthread_join(waker, nullptr);
        long frozen = spins.load();
        host_sleepMs(3);
        vt_expectEq(spins.load(), frozen, "suspended again, it runs no further");
        vt_expectEq(host_threadResumeBegin(t), 1, "the next resumption");
        host_threadResumeEnd(t);
        long before = spins.load();
        for (int wait = 0; wait < 100 && spins.load() == before; ++wait) {
            host_sleepMs(1);
        }
        vt_expect(spins.load() != before, "woken, it runs again");
    }
    vt_finish(0);
}

TEST(HostThread, ResumptionInTwoStepsServesASuspensionBetweenThem)
{
    VtResult r = vt_runChild(resumeInTwoSteps, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static HostSem *gate;
static std::atomic<int> passed{0};
static std::atomic<long long> sleptMs{0};

static void gateWaiter(void *)
{
    for (;;) {
        host_semWait(gate);
        passed.store(passed.load() + 1);
    }
}

static void sleeper(void *)
{
    long long start = nowMs();
    host_sleepMs(150);
    sleptMs.store(nowMs() - start);
}

static void suspendWaiters(void *)
{
    host_init(false);
    gate = host_semCreate(0, 1);
    std::uint32_t tid;
    HostThread *w = host_threadStart(gateWaiter, nullptr, 65536, &tid);
    host_sleepMs(20);
    for (int round = 1; round <= 20; ++round) {
        /* Suspended inside its wait: a release while it is suspended is taken only after
           the resumption, and the interrupted wait goes on as if nothing happened. */
        vt_expectEq(host_threadSuspend(w), 0, "suspend a waiting thread");
        host_semRelease(gate);
        host_sleepMs(3);
        vt_expectEq(passed.load(), round - 1, "a suspended waiter takes nothing");
        host_threadResume(w);
        for (int wait = 0; wait < 200 && passed.load() < round; ++wait) {
            host_sleepMs(1);
        }
        vt_expectEq(passed.load(), round, "the resumed waiter took the unit");
    }
    HostThread *s = host_threadStart(sleeper, nullptr, 65536, &tid);
    for (int i = 0; i < 10; ++i) {
        host_sleepMs(5);
        host_threadSuspend(s);
        host_threadResume(s);
    }
    for (int wait = 0; wait < 500 && sleptMs.load() == 0; ++wait) {
        host_sleepMs(2);
    }
    vt_expect(sleptMs.load() >= 150, "an interrupted sleep sleeps its whole time");
    vt_finish(0);
}

TEST(HostThread, WaitsAndSleepsSurviveSuspension)
{
    VtResult r = vt_runChild(suspendWaiters, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* Two threads wait on one semaphore, the first of them suspended in its wait. */
static HostSem *shared;
static std::atomic<int> firstEntered{0}, firstTook{0}, secondTook{0};

static void firstWaiter(void *)
{
    firstEntered.store(1);
    host_semWait(shared);
    firstTook.store(1);
    for (;;) {
        host_sleepMs(1000);
    }
}

static void secondWaiter(void *)
{
    host_semWait(shared);
    secondTook.store(1);
    for (;;) {
        host_sleepMs(1000);
    }
}

static void heldWaiterPassesTheWakeOn(void *)
{
    host_init(false);
    shared = host_semCreate(0, 1);
    std::uint32_t firstTid = 0, secondTid = 0;
    HostThread *first = host_threadStart(firstWaiter, nullptr, 65536, &firstTid);
    while (firstEntered.load() == 0) {
        host_sleepMs(1);
    }
    waitUntilAsleep(firstTid);
    /* The second waits behind the first, so a release's one wake-up goes to the first. */
    host_threadStart(secondWaiter, nullptr, 65536, &secondTid);
    waitUntilAsleep(secondTid);
    vt_expectEq(host_threadSuspend(first), 0, "suspend the first waiter in its wait");
    vt_expect(host_semRelease(shared), "release one unit");
    while (secondTook.load() == 0) {
        host_sleepMs(1);  /* a lost wake-up leaves the second asleep: the child times out */
    }
    vt_expectEq(firstTook.load(), 0, "the suspended waiter took nothing");
    vt_expectEq(shared->count.load(), 0, "the unit went to the second waiter");
    vt_expectEq(host_threadResume(first), 1, "resume the first");
    vt_expect(host_semRelease(shared), "a unit for the resumed waiter");
    while (firstTook.load() == 0) {
        host_sleepMs(1);
    }
    vt_finish(0);
}

TEST(HostThread, WaiterSuspendedInItsWaitTakesNothingAndAnotherWaiterGetsTheUnit)
{
    VtOptions options;
    options.timeoutMs = 5000;
    VtResult r = vt_runChild(heldWaiterPassesTheWakeOn, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* A sleep that ends while its thread is suspended. */
static std::atomic<long long> sleepStartNs{0};
static std::atomic<int> sleepDone{0};

static void shortSleeper(void *)
{
    sleepStartNs.store(nowNs());
    host_sleepMs(30);
    sleepDone.store(1);
}

static void sleepEndsWhileSuspended(void *)
{
    host_init(false);
    std::uint32_t tid = 0;
    HostThread *t = host_threadStart(shortSleeper, nullptr, 65536, &tid);
    while (sleepStartNs.load() == 0) {
        host_sleepMs(0);
    }
    waitUntilAsleep(tid);
    vt_expectEq(host_threadSuspend(t), 0, "suspend the sleeper in its sleep");
    while (nowNs() < sleepStartNs.load() + 60 * 1000000LL) {
        host_sleepMs(5);
    }
    vt_expectEq(sleepDone.load(), 0, "its sleep is over, but it runs nothing while suspended");
    vt_expectEq(host_threadResume(t), 1, "resume it");
    while (sleepDone.load() == 0) {
        host_sleepMs(1);
    }
    vt_finish(0);
}

TEST(HostThread, SleepThatEndsWhileSuspendedGoesOnOnlyOnceResumed)
{
    VtOptions options;
    options.timeoutMs = 5000;
    VtResult r = vt_runChild(sleepEndsWhileSuspended, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* Suspensions that race with the target's own wait: it may be about to wait, asleep in
   the wait, woken by the release, or past it and running; and a resumption right before
   the next suspension (the count 1, 0, 1 again before the target has run). On one
   processor, as the port runs, and with the target on another processor, where it runs
   at the same time as the suspender. */
static HostSem *raceGate, *raceAck;
static std::atomic<long> raceTaken{0};

static void raceWaiter(void *)
{
    for (;;) {
        host_semWait(raceGate);
        long taken = raceTaken.load() + 1;
        raceTaken.store(taken);
        host_semRelease(raceAck);
        /* Some way still to go before the next wait, a different way each round. */
        for (volatile long spin = 0; spin < taken % 16 * 4000; spin = spin + 1) {
        }
    }
}

static void stillFrozen(long taken, const char *what)
{
    for (int i = 0; i < 3; ++i) {
        host_sleepMs(0);
    }
    vt_expectEq(raceTaken.load(), taken, what);
}

/** Moves a thread to the next processor after the calling thread's (when there is one). */
static void moveToAnotherCpu(std::uint32_t tid)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t other;
    CPU_ZERO(&other);
    CPU_SET(static_cast<int>((sched_getcpu() + 1) % (cpus > 0 ? cpus : 1)), &other);
    sched_setaffinity(static_cast<pid_t>(tid), sizeof other, &other);
}

static void suspendResumeRaces(void *arg)
{
    bool spread = *static_cast<bool *>(arg);
    host_init(false);
    raceGate = host_semCreate(0, 1);
    raceAck = host_semCreate(0, 1);
    std::uint32_t tid = 0;
    HostThread *w = host_threadStart(raceWaiter, nullptr, 65536, &tid);
    if (spread) {
        moveToAnotherCpu(tid);
    }
    for (long round = 1; round <= 3000; ++round) {
        host_semRelease(raceGate);
        if (round % 3 == 0) {
            host_sleepMs(0);  /* let it reach its wait, or leave it, now and then */
        }
        vt_expectEq(host_threadSuspend(w), 0, "suspension from running or waiting");
        long taken = raceTaken.load();
        stillFrozen(taken, "nothing runs while suspended");
        if (round % 2 == 0) {
            vt_expectEq(host_threadSuspend(w), 1, "a second suspension counts");
            vt_expectEq(host_threadResume(w), 2, "and is undone first");
            stillFrozen(taken, "still suspended once");
        }
        vt_expectEq(host_threadResume(w), 1, "resumption");
        vt_expectEq(host_threadSuspend(w), 0, "suspension right after the resumption");
        taken = raceTaken.load();
        stillFrozen(taken, "nothing runs after the quick suspension");
        vt_expectEq(host_threadResume(w), 1, "resumption after the quick suspension");
        host_semWait(raceAck);
        vt_expectEq(raceTaken.load(), round, "every unit taken once, no resumption lost");
    }
    vt_finish(0);
}

TEST(HostThread, SuspendAndResumeRaceWithTheTargetsWait)
{
    for (bool spread : {false, true}) {
        SCOPED_TRACE(spread ? "target on any processor" : "one processor");
        VtOptions options;
        options.timeoutMs = 30000;
        VtResult r = vt_runChild(suspendResumeRaces, &spread, options);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

/* ---- Thread starts and ends ----------------------------------------------------------------------- */

static std::atomic<int> ran{0};
static std::atomic<std::size_t> seenStack{0};

static void endAtOnce(void *arg)
{
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    seenStack.store(size);
    ran.store(ran.load() + 1);
    host_threadEnd();
}

static void startMany(void *)
{
    host_init(false);
    /* Far more starts than thread records: every ended thread can carry a later one. */
    for (int i = 1; i <= 400; ++i) {
        std::uint32_t tid = 0;
        std::uint32_t stack = i % 100 == 0 ? 1u << 20 : 65536;
        HostThread *t = host_threadStart(endAtOnce, nullptr, stack, &tid);
        vt_expect(t != nullptr, "a thread could be started");
        for (int wait = 0; wait < 2000 && ran.load() < i; ++wait) {
            host_sleepMs(0);
        }
        vt_expectEq(ran.load(), i, "the thread ran");
        vt_expect(seenStack.load() >= stack, "the stack is at least the size asked for");
        host_threadClose(t);
    }
    vt_finish(0);
}

TEST(HostThread, EndedThreadsCarryLaterStarts)
{
    VtResult r = vt_runChild(startMany, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static HostSem *reuseGate;
static std::atomic<int> reuseTook{0};

static void takeGateThenEnd(void *)
{
    host_semWait(reuseGate);
    reuseTook.store(reuseTook.load() + 1);
    host_threadEnd();
}

/* Each job is held in its wait, its wait is satisfied meanwhile, and it ends after the
   resumption; the next job lands on one of those carriers and must run unhindered. */
static void heldThenReused(void *)
{
    host_init(false);
    reuseGate = host_semCreate(0, 1);
    for (int round = 1; round <= 40; ++round) {
        std::uint32_t tid = 0;
        HostThread *t = host_threadStart(takeGateThenEnd, nullptr, 65536, &tid);
        vt_expect(t != nullptr, "a thread could be started");
        waitUntilAsleep(tid);
        if (round % 2 == 0) {
            vt_expectEq(host_threadSuspend(t), 0, "held in its wait");
            host_semRelease(reuseGate);
            for (int i = 0; i < 20; ++i) {
                host_sleepMs(0);
            }
            vt_expectEq(reuseTook.load(), round - 1, "a held waiter takes nothing");
            vt_expectEq(host_threadResume(t), 1, "resumption");
        } else {
            /* An unsuspended start: a mark or a count left from the last job would keep it
               from ever taking the unit. */
            host_semRelease(reuseGate);
        }
        for (int wait = 0; wait < 2000 && reuseTook.load() < round; ++wait) {
            host_sleepMs(1);
        }
        vt_expectEq(reuseTook.load(), round, "the job took its unit once");
        vt_expectEq(host_semTryWait(reuseGate) ? 1 : 0, 0, "and no unit is left over");
        host_threadClose(t);
    }
    vt_finish(0);
}

TEST(HostThread, CarrierOfAJobHeldInItsWaitCarriesTheNextUnhindered)
{
    VtResult r = vt_runChild(heldThenReused, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Periodic timer ---------------------------------------------------------------------------------- */

static HostSem *ticks;

static void releaseTick(void)
{
    host_semRelease(ticks);
}

static void countPeriods(void *)
{
    host_init(false);
    ticks = host_semCreate(0, 80);
    long long start = nowMs();
    vt_expect(host_timerStart(25, releaseTick), "timer started");
    vt_expect(!host_timerStart(25, releaseTick), "only once");
    int count = 0;
    while (nowMs() < start + 1000 + 12) {
        vt_expect(host_timerWait(ticks, 0), "a tick");
        long long now = nowNs();
        vt_expect(host_timerLastDeadlineNs() <= now, "never before its period's end");
        ++count;
        /* Work that takes a third of the period must not stretch the period. */
        host_sleepMs(8);
    }
    vt_log("periods=%d in %lld ms\n", count, nowMs() - start);
    /* Paced on absolute time: 40 periods in one second, one period either way. */
    vt_expect(count >= 39 && count <= 41, "40 periods per second");
    vt_finish(0);
}

TEST(HostTimer, PacedOnAbsoluteTime)
{
    VtResult r = vt_runChild(countPeriods, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static void catchUpLate(void *)
{
    host_init(false);
    ticks = host_semCreate(0, 5);
    vt_expect(host_timerStart(25, releaseTick), "timer started");
    /* Nobody catches the timer up for 12 periods: then 5 stay pending, the rest are lost. */
    host_sleepMs(12 * 25 + 5);
    vt_expectEq(ticks->count.load(), 0, "nothing released before a catch-up");
    std::int64_t next = host_timerCatchUp();
    vt_expectEq(ticks->count.load(), 5, "the maximum pending after the catch-up");
    vt_expect(host_timerLastDeadlineNs() < next, "the next period is still to come");
    for (int i = 0; i < 5; ++i) {
        vt_expect(host_timerWait(ticks, 0), "a pending tick");
    }
    vt_expect(host_timerWait(ticks, 0), "one more tick");
    vt_expect(host_timerLastDeadlineNs() >= next, "the sixth comes from a later period, not a lost one");
    vt_expect(nowNs() >= next, "and not before that period's end");

    /* A backlog is taken no faster than the pause allows. */
    host_sleepMs(4 * 25);
    for (int i = 0; i < 3; ++i) {
        long long before = nowNs();
        vt_expect(host_timerWait(ticks, 12), "a tick after the pause");
        vt_expect(nowNs() - before >= 12 * 1000000LL, "the pause comes first");
    }
    vt_finish(0);
}

TEST(HostTimer, CaughtUpLateKeepsTheMaximumAndLosesTheRest)
{
    VtResult r = vt_runChild(catchUpLate, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Console output ------------------------------------------------------------------------------------ */

static void putText(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        host_putChar(*p);
    }
}

static void printThenHang(void *)
{
    host_init(false);
    putText("first line\nsecond line\n");
    host_sleepMs(100);
    host_errPrintf("printed\n");
    host_stopForever();
}

TEST(HostConsole, CompleteLinesReachAPipeAsTheyAreWritten)
{
    VtOptions options;
    options.stopOnStderr = "printed\n";
    options.settleMs = 100;
    VtResult r = vt_runChild(printThenHang, nullptr, options);
    EXPECT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.out, "first line\nsecond line\n");
}

static void printThenStop(void *arg)
{
    host_init(false);
    putText("one\ntwo\nno line end yet");
    kill(getpid(), *static_cast<int *>(arg));
    host_stopForever();
}

TEST(HostConsole, SigintAndSigtermLoseNothingAlreadyPrinted)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        VtResult r = vt_runChild(printThenStop, &sig, {});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, -1) << "ended by the signal";
        EXPECT_EQ(r.out, "one\ntwo\nno line end yet");
    }
}

/* ---- Key input ------------------------------------------------------------------------------------------------ */

static void readKeys(void *)
{
    host_init(true);
    std::string keys;
    for (int wait = 0; wait < 100 && !host_keyWaiting(); ++wait) {
        host_sleepMs(5);
    }
    while (host_keyWaiting()) {
        keys += static_cast<char>(host_keyRead());
    }
    vt_expectEq(static_cast<long long>(keys.size()), 5, "every byte is a key");
    vt_expect(keys == std::string("ab\0\xff" "c", 5), "in order, 0 and 255 included");
    vt_expect(!host_keyWaiting(), "no key after the end of input");
    vt_expectEq(host_keyRead(), 0, "reading after the end gives 0");
    vt_finish(0);
}

TEST(HostKeys, PipeBytesAreKeysUntilTheEndOfInput)
{
    VtOptions options;
    options.stdinData = std::string("ab\0\xff" "c", 5);
    VtResult r = vt_runChild(readKeys, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static void noKeyOnOpenPipe(void *)
{
    host_init(true);
    long long start = nowMs();
    vt_expect(!host_keyWaiting(), "an open, empty pipe has no key");
    vt_expect(nowMs() - start < 20, "looking for a key does not wait");
    vt_finish(0);
}

TEST(HostKeys, EmptyOpenPipeHasNoKey)
{
    VtOptions options;
    options.closeStdin = false;
    VtResult r = vt_runChild(noKeyOnOpenPipe, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static void terminalModes(void *)
{
    int master, slave;
    vt_expect(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "pty opened");
    int ready[2];
    vt_expect(pipe(ready) == 0, "pipe");
    pid_t program = fork();
    if (program == 0) {
        dup2(slave, 0);
        host_init(true);
        (void)!write(ready[1], "r", 1);
        host_stopForever();
    }
    char byte;
    vt_expect(read(ready[0], &byte, 1) == 1, "the program is up");
    termios t;
    tcgetattr(slave, &t);
    vt_expect((t.c_lflag & (ICANON | ECHO)) == 0, "non-canonical, no echo while it runs");
    kill(program, SIGTERM);
    int status = 0;
    waitpid(program, &status, 0);
    vt_expect(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, "ended by SIGTERM");
    tcgetattr(slave, &t);
    vt_expect((t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0, "restored at its end");
    vt_finish(0);
}

TEST(HostKeys, TerminalInKeyModeWhileRunningAndRestoredOnSigterm)
{
    VtResult r = vt_runChild(terminalModes, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
