/*
 * sched_test.cpp - the scheduler and the task lifecycle: round robin, sleeping, creation
 * and its limits, block reuse, ending, the scheduler lock and the core's checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"
#include "vdl_event.h"

/* ---- Round robin ------------------------------------------------------------------------- */

static volatile int rrLastId;
static int rrOrder[64];
static volatile int rrCount;

/* Busy task: records itself each time it gets the processor after another spinner. (The
   tick routine runs beside the outgoing task until the switch, so the order of turns is
   read from the tasks that run, not from who first sees a new tick value.) */
static void rrSpinner(void *arg)
{
    int id = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    for (;;) {
        if (rrLastId != id && rrCount < 64) {
            rrLastId = id;
            rrOrder[rrCount] = id;
            rrCount = rrCount + 1;
        }
    }
}

static void rrFirst(void *)
{
    rrLastId = -1;
    for (std::intptr_t id = 0; id < 3; ++id) {
        vdlTaskCreate(rrSpinner, reinterpret_cast<void *>(id), 2, 0);
    }
    std::uint32_t start = tickCounter_g;
    vdlTaskSleep(13);
    std::uint32_t ticks = tickCounter_g - start;
    /* One turn per tick: the first turn starts at the sleep, one more at every tick
       but the one that wakes this task. */
    vt_expectEq(rrCount, static_cast<long long>(ticks), "turns");
    for (int i = 0; i < rrCount; ++i) {
        vt_expectEq(rrOrder[i], i % 3, "slot of this turn");
    }
    vt_finish(0);
}

TEST(Scheduler, EqualPrioritiesTakeTurnsEveryTick)
{
    VtResult r = vt_runKernel(rrFirst, nullptr, 3, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Sleeping ---------------------------------------------------------------------------- */

static void sleepFirst(void *)
{
    static const std::uint32_t counts[] = {1, 2, 5, 9};
    for (std::uint32_t n : counts) {
        alignToTick();
        std::uint32_t before = tickCounter_g;
        vdlTaskSleep(n);
        std::uint32_t woke = tickCounter_g;
        vt_log("sleep %u woke after %u\n", n, woke - before);
    }
    vt_finish(0);
}

TEST(Scheduler, SleepWakesOnTheNthTick)
{
    VtResult r = vt_runKernel(sleepFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "sleep 1 woke after 1\nsleep 2 woke after 2\nsleep 5 woke after 5\nsleep 9 woke after 9\n");
}

static void sleepZeroPeer(void *)
{
    vt_log("peer runs\n");
    vdlTaskSleep(0);
    vt_log("peer again\n");
    vdlTaskSleep(1000);
}

static void sleepZeroFirst(void *)
{
    alignToTick();
    std::uint32_t start = tickCounter_g;
    vdlTaskSleep(0); /* alone at its priority: goes on at once */
    vt_log("alone: %s\n", tickCounter_g == start ? "same tick" : "later");
    vdlTaskCreate(sleepZeroPeer, nullptr, 5, 0);
    vt_log("created\n");
    vdlTaskSleep(0);
    vt_log("first again\n");
    vdlTaskSleep(0);
    vt_log("first last\n");
    vt_finish(0);
}

TEST(Scheduler, SleepZeroPassesToTheNextTaskOfTheSamePriority)
{
    VtResult r = vt_runKernel(sleepZeroFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    /* The peer takes the next round-robin turn inside vdlTaskCreate's schedule step. */
    EXPECT_EQ(r.out, "alone: same tick\npeer runs\ncreated\npeer again\nfirst again\nfirst last\n");
}

/* A second sleep while the scheduler lock keeps the task from being switched out re-arms the
   count instead of putting the task on the sleep list twice. */
static void doubleSleepFirst(void *)
{
    alignToTick();
    std::uint32_t start = tickCounter_g;
    vdlSchedulerLock();
    vdlTaskSleep(3);
    vdlTaskSleep(4);
    vt_expect(sleepList_g == thisTask_g && thisTask_g->next == nullptr, "on the sleep list once");
    vdlSchedulerUnlock(); /* not ready: switched out here, though no tick came since the sleeps */
    vt_log("woke after %u\n", tickCounter_g - start);
    vt_expect(sleepList_g == nullptr, "sleep list empty again");
    vt_finish(0);
}

TEST(Scheduler, SecondSleepUnderTheLockReArmsTheCount)
{
    VtResult r = vt_runKernel(doubleSleepFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "woke after 4\n");
}

/* ---- A sleep under the scheduler lock ------------------------------------------------------ */

/* A task that sleeps under the lock cannot be switched out; it must be switched out by the
   unlock that releases the lock, also when no tick or wake-up asked for a reschedule since
   the sleep. Each case's helper (priority 6, above the first task) does that with a 5-tick
   sleep and then its follow-up; the first task (priority 5) looks at the outcome 12 ticks
   after the helper started. */

struct LockedSleepCase {
    const char *name;
    int depth;            /* nesting of the scheduler lock around the sleep */
    void (*after)(void);  /* the helper's follow-up once the unlock returned */
    void (*check)(void);  /* the first task's look, 12 ticks after the helper started */
    const char *out;      /* the whole standard output */
};

static VdlEvent *lsSema;
static VdlEvent *lsMutex;
static VdlTask *volatile lsHelper;
static volatile std::uint32_t lsStart;
static volatile int lsDone;
static const LockedSleepCase *lsCase;

static bool lsIsWaiting(const VdlEvent *event, const VdlTask *task)
{
    return (event->waitBits[task->group] & task->bitmask) != 0;
}

static void lsSleeper(void *)
{
    for (int i = 0; i < lsCase->depth; ++i) {
        vdlSchedulerLock();
    }
    vdlTaskSleep(5);
    for (int i = 1; i < lsCase->depth; ++i) {
        vdlSchedulerUnlock();
        vt_expect(tickCounter_g - lsStart < 5, "an inner unlock does not switch");
    }
    vdlSchedulerUnlock();
    vt_log("unlock returned after %u\n", tickCounter_g - lsStart);
    lsCase->after();
}

static void lsNothing(void) {}

static void lsParks(void)
{
    vdlTaskSleep(100000);
}

static void lsWaitsForever(void)
{
    std::int32_t r = vdlSemaWait(lsSema, VDL_WAIT_FOREVER);
    vt_log("wait %d after %u\n", r, tickCounter_g - lsStart);
    lsDone = 1;
    lsParks();
}

static void lsLocks(void)
{
    vdlMutexLock(lsMutex);
    vt_log("locked after %u\n", tickCounter_g - lsStart);
    lsDone = 1;
    vdlMutexUnlock(lsMutex);
    lsParks();
}

static void lsCheckParked(void)
{
    vt_expect(sleepList_g == lsHelper && lsHelper->next == nullptr, "only the helper sleeps");
    vt_expect((readyBits_g[lsHelper->group] & lsHelper->bitmask) == 0, "and it is not ready");
}

static void lsCheckSemaWait(void)
{
    vt_expectEq(lsDone, 0, "the wait is still waiting");
    vt_expect(lsIsWaiting(lsSema, lsHelper), "registered as the semaphore's waiter");
    vdlSemaSignal(lsSema);
    vdlTaskSleep(0); /* the helper, woken and more important, runs here */
    vt_expectEq(lsDone, 1, "the signal ended the wait");
    vt_expectEq(lsSema->count, 0, "its unit went to the waiter");
    vt_expectEq(lsSema->waitGroups, 0, "no waiter left behind");
    vdlSemaSignal(lsSema);
    vt_expectEq(lsSema->count, 1, "the next signal is kept");
}

static void lsCheckMutex(void)
{
    vt_expectEq(lsDone, 0, "the lock waits while this task holds the mutex");
    vt_expect(lsIsWaiting(lsMutex, lsHelper), "registered as the mutex's waiter");
    vdlMutexUnlock(lsMutex);
    vdlTaskSleep(0);
    vt_expectEq(lsDone, 1, "the unlock handed the mutex over");
    vt_expectEq(lsMutex->count, 1, "free after the helper's unlock");
}

static void lsNext(void *)
{
    vt_log("next runs\n");
}

static void lsCheckEnded(void)
{
    vt_expectEq(vdlTaskUnused(lsHelper), 1, "the helper ended");
    vt_expect(sleepList_g == nullptr, "its block is not on the sleep list");
    /* The ended block is the next one taken: it must start clean. */
    VdlTask *next = vdlTaskCreate(lsNext, nullptr, 6, 0);
    vt_expect(next == lsHelper, "the block is reused");
    vdlTaskSleep(8); /* the old sleep count would have run out meanwhile */
    vt_expect(sleepList_g == nullptr, "still nothing on the sleep list");
}

static void lsFirst(void *arg)
{
    lsCase = static_cast<const LockedSleepCase *>(arg);
    lsSema = vdlSemaCreate(0);
    lsMutex = vdlMutexCreate();
    vdlMutexLock(lsMutex);
    alignToTick(); /* no reschedule pending: the unlock has nothing else asking for a switch */
    lsStart = tickCounter_g;
    lsHelper = vdlTaskCreate(lsSleeper, nullptr, 6, 0);
    vt_log("creator goes on after %u\n", tickCounter_g - lsStart);
    vdlTaskSleep(12 - (tickCounter_g - lsStart));
    lsCase->check();
    vt_finish(0);
}

static const LockedSleepCase lockedSleepCases[] = {
    {"UnlockSwitchesAwayFromTheSleeper", 1, lsParks, lsCheckParked,
     "creator goes on after 0\nunlock returned after 5\n"},
    {"LastOfNestedUnlocksSwitches", 3, lsParks, lsCheckParked,
     "creator goes on after 0\nunlock returned after 5\n"},
    {"LaterWaitForeverWaitsForItsSignal", 1, lsWaitsForever, lsCheckSemaWait,
     "creator goes on after 0\nunlock returned after 5\nwait 0 after 12\n"},
    {"LaterMutexLockWaitsForTheHolder", 1, lsLocks, lsCheckMutex,
     "creator goes on after 0\nunlock returned after 5\nlocked after 12\n"},
    {"TaskEndingAfterwardsLeavesNoSleepBehind", 1, lsNothing, lsCheckEnded,
     "creator goes on after 0\nunlock returned after 5\nnext runs\n"},
};

static void PrintTo(const LockedSleepCase &c, std::ostream *os)
{
    *os << c.name;
}

class LockedSleep : public testing::TestWithParam<LockedSleepCase> {};

TEST_P(LockedSleep, TaskIsSwitchedOutByTheUnlock)
{
    const LockedSleepCase &c = GetParam();
    VtResult r = vt_runKernel(lsFirst, const_cast<LockedSleepCase *>(&c), 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Core, LockedSleep, testing::ValuesIn(lockedSleepCases),
                         [](const testing::TestParamInfo<LockedSleepCase> &info) {
                             return std::string(info.param.name);
                         });

/* A sleep that runs out while the lock is still held leaves the task ready and off the
   sleep list: the unlock keeps it running, and it does not sleep a second time. */
static void ranOutFirst(void *)
{
    alignToTick();
    std::uint32_t start = tickCounter_g;
    vdlSchedulerLock();
    vdlTaskSleep(2);
    while (tickCounter_g - start < 4) {
    }
    std::int32_t flags;
    arch_intDisable(&flags); /* the fourth tick has ended */
    arch_intRestore(flags);
    vt_expect(sleepList_g == nullptr, "the count ran out under the lock");
    std::uint32_t before = tickCounter_g;
    vdlSchedulerUnlock();
    vt_expect(tickCounter_g - before <= 1, "the unlock keeps the task running");
    vt_expect(sleepList_g == nullptr, "and puts nothing on the sleep list");
    vt_finish(0);
}

TEST(Scheduler, SleepThatRanOutUnderTheLockLetsTheTaskGoOn)
{
    VtResult r = vt_runKernel(ranOutFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Creation ---------------------------------------------------------------------------- */

static void higherTask(void *arg)
{
    vt_log("%s runs\n", static_cast<const char *>(arg));
}

static void createFirst(void *)
{
    vt_log("before create\n");
    vdlTaskCreate(higherTask, const_cast<char *>("higher"), 6, 0);
    vt_log("after create\n");

    alignToTick();
    vdlSchedulerLock();
    vdlTaskCreate(higherTask, const_cast<char *>("locked"), 6, 0);
    vdlSchedulerUnlock(); /* nothing pending: no switch */
    vt_log("after unlock\n");
    vdlTaskSleep(0); /* the next scheduling point */
    vt_log("after sleep 0\n");

    vdlTaskCreate(higherTask, const_cast<char *>("lower"), 4, 0);
    vt_log("after lower\n");
    vt_finish(0);
}

TEST(Scheduler, HigherPriorityTaskRunsInsideCreateUnlessLocked)
{
    VtResult r = vt_runKernel(createFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "before create\nhigher runs\nafter create\nafter unlock\nlocked runs\nafter sleep 0\n"
              "after lower\n");
}

static void neverRuns(void *)
{
    vt_log("FAIL: a task of lower priority ran\n");
}

static void limitsFirst(void *)
{
    vt_expect(vdlTaskCreate(neverRuns, nullptr, 32, 0) == nullptr, "priority 32 refused");
    vt_expect(vdlTaskCreate(neverRuns, nullptr, 0xFFFFFFFFu, 0) == nullptr, "priority ~0 refused");

    /* 32 tasks fill priority 3; the 33rd is refused. */
    for (int i = 0; i < 32; ++i) {
        vt_expect(vdlTaskCreate(neverRuns, nullptr, 3, 0) != nullptr, "task of priority 3 created");
    }
    vt_expect(vdlTaskCreate(neverRuns, nullptr, 3, 0) == nullptr, "33rd task of priority 3 refused");

    /* Idle, first and 32 tasks are alive: 94 more blocks, then the pool is empty. */
    int created = 0;
    for (std::uint32_t prio = 1; prio <= 9 && created < 200; ++prio) {
        while (prio != 3 && vdlTaskCreate(neverRuns, nullptr, prio, 0) != nullptr) {
            ++created;
        }
    }
    vt_expectEq(created, 128 - 2 - 32, "tasks created until the pool was empty");
    vt_expect(freeTasks_g == nullptr, "pool empty");
    vt_finish(0);
}

TEST(Scheduler, CreationLimits)
{
    VtResult r = vt_runKernel(limitsFirst, nullptr, 10, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static void endsAtOnce(void *) {}

static void exitsExplicitly(void *)
{
    vdlTaskExit();
}

static void reuseFirst(void *)
{
    VdlTask *a = vdlTaskCreate(neverRuns, nullptr, 2, 0); /* slot 0 of priority 2 */
    VdlTask *b = vdlTaskCreate(endsAtOnce, nullptr, 7, 0); /* runs, returns, ends */
    vt_expectEq(vdlTaskUnused(b), 1, "a task whose function returned is gone");
    vt_expectEq(vdlTaskUnused(a), 0, "a live task is in use");
    VdlTask *c = vdlTaskCreate(exitsExplicitly, nullptr, 7, 0);
    vt_expect(c == b, "the block freed last is taken first");
    vt_expectEq(vdlTaskUnused(c), 1, "vdlTaskExit ended it");
    VdlTask *d = vdlTaskCreate(endsAtOnce, nullptr, 7, 0);
    vt_expect(d == c, "reused again");
    vt_expectEq(d->bitmask, 1, "the freed lowest slot is given again");
    vt_expectEq(vdlTaskUnused(&taskPool_g[VDLCFG_MAX_TASKS - 1]), 1, "a never used block is free");
    vt_finish(0);
}

TEST(Scheduler, EndedBlocksAreReusedLastFreedFirst)
{
    VtResult r = vt_runKernel(reuseFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- A task ending with a software interrupt pending ---------------------------------------- */

/* The ending task queues a software interrupt whose handler creates a task; the request is
   run by the ending task's last schedule step. The new task must get a block of its own
   (the ending one is still in use by the thread that ends on it), run, and the ending
   task's thread must end; afterwards the ending task's block is the next one taken. */
struct EndingSoftIntCase {
    const char *name;
    std::uint32_t workerPriority;  /* against the ending task's 6 and the first task's 5 */
};

static constexpr std::uint32_t ES_SOFTINT = 5;
static constexpr std::uint32_t ES_ENDING_PRIO = 6;
static volatile std::uint32_t esWorkerPriority;
static VdlTask *volatile esEnding;
static VdlTask *volatile esWorker;
static VdlEvent *esDone;

static void esWorkerTask(void *)
{
    vt_expect(vdlTaskGetCurrent() == esWorker, "the worker runs on its own block");
    vdlSemaSignal(esDone);
    vdlTaskSleep(1000);  /* stays, so the ending task's block is the one freed last */
}

static void esHandler(std::uint32_t)
{
    esWorker = vdlTaskCreate(esWorkerTask, nullptr, esWorkerPriority, 0);
}

static void esEndingTask(void *)
{
    esEnding = vdlTaskGetCurrent();
    vdlSoftInt(ES_SOFTINT, 0);
}

static void esFirst(void *arg)
{
    esWorkerPriority = static_cast<const EndingSoftIntCase *>(arg)->workerPriority;
    esDone = vdlSemaCreate(0);
    vdlSoftIntSetHandler(ES_SOFTINT, esHandler);
    VdlTask *ending = vdlTaskCreate(esEndingTask, nullptr, ES_ENDING_PRIO, 0);
    vt_expect(ending != nullptr && ending == esEnding, "the ending task ran");
    vt_expectEq(vdlSemaWait(esDone, 40), 0, "the worker made by the handler ran");
    vt_expect(esWorker != nullptr && esWorker != ending, "the worker got a block of its own");
    vt_expectEq(vdlTaskUnused(ending), 1, "the ending task's block is free afterwards");
    VdlTask *next = vdlTaskCreate(endsAtOnce, nullptr, 2, 0);
    vt_expect(next == ending, "the block freed last is the next one taken");
    vdlTaskSleep(2);
    vt_finish(0);
}

static void PrintTo(const EndingSoftIntCase &c, std::ostream *os)
{
    *os << c.name;
}

class EndingSoftInt : public testing::TestWithParam<EndingSoftIntCase> {};

TEST_P(EndingSoftInt, HandlerCreatesATask)
{
    VtResult r = vt_runKernel(esFirst, const_cast<EndingSoftIntCase *>(&GetParam()), 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

static const EndingSoftIntCase endingSoftIntCases[] = {
    {"WorkerAboveTheEndingTask", 9},
    {"WorkerAtTheEndingTasksPriority", ES_ENDING_PRIO},
    {"WorkerBelowEveryone", 3},
};

INSTANTIATE_TEST_SUITE_P(Core, EndingSoftInt, testing::ValuesIn(endingSoftIntCases),
                         [](const testing::TestParamInfo<EndingSoftIntCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Checks -------------------------------------------------------------------------------- */

static void nullFunctionFirst(void *)
{
    vdlTaskCreate(nullptr, nullptr, 3, 0);
    vt_log("FAIL: returned\n");
}

static void exitLockedFirst(void *)
{
    vdlSchedulerLock();
    vdlTaskExit();
}

static void exitHandler(std::uint32_t)
{
    vdlTaskExit();
}

static void exitInterruptFirst(void *)
{
    vdlSoftIntSetHandler(3, exitHandler);
    vdlSoftInt(3, 0);
    vdlTaskSleep(0);
    vt_log("FAIL: returned\n");
}

static void lockFromInterrupt(void)
{
    vdlSchedulerLock();
}

static InjectedInterrupt idleLockInterrupt = {lockFromInterrupt, 100};

static void idleLockedFirst(void *)
{
    injectInterrupt(&idleLockInterrupt);
    vdlTaskSleep(1000);
}

static void badFirstTask(void *)
{
    vdlInit(neverRuns, nullptr, 40, 0, 0);
}

TEST_P(KernelChecks, ReportExactlyAndHalt)
{
    const KernelCheckCase &c = GetParam();
    std::string report = vt_kernelReport(c.text, c.line);
    VtResult r = vt_runKernel(c.first, nullptr, 3, vt_haltOptions(report));
    EXPECT_TRUE(r.stopped) << "the process must stay alive after the report";
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Core, KernelChecks,
    testing::Values(
        KernelCheckCase{"CreateNullFunction", nullFunctionFirst, "vdlTaskCreate: function pointer valid", 1047},
        KernelCheckCase{"ExitUnderSchedulerLock", exitLockedFirst, "vdlTaskExit: scheduler not locked", 1119},
        KernelCheckCase{"ExitAtInterruptLevel", exitInterruptFirst, "vdlTaskExit: not in an interrupt", 1118},
        KernelCheckCase{"IdleWhileLocked", idleLockedFirst, "vdl_idletask: schedule allowed", 568}),
    kernelCheckName);

TEST(CoreStartup, FirstTaskThatCannotBeCreatedIsReported)
{
    std::string report = vt_kernelReport("vdlInit: first task created", 990);
    VtResult r = vt_runChild(badFirstTask, nullptr, vt_haltOptions(report));
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.err, report);
}
