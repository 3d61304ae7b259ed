/*
 * tasksvc_test.cpp - yielding, task priorities and the running task's own areas.
 */
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "vdl_event.h"

/* ---- Yield --------------------------------------------------------------------------------- */

static char yieldTrace[64];
static volatile int yieldLen;
static volatile std::uint32_t yieldEndTick;

static void yielder(void *arg)
{
    char id = *static_cast<const char *>(arg);
    for (int i = 0; i < 8; ++i) {
        yieldTrace[yieldLen] = id;
        yieldLen = yieldLen + 1;
        if (yieldLen == 16) {
            yieldEndTick = tickCounter_g;
        }
        vdlTaskYield();
    }
    vdlTaskSleep(1000);
}

static void yieldFirst(void *)
{
    /* The turns must fall inside one tick, or a tick's own pick would shift them: try
       again until a round fits (each takes far less than a tick). */
    for (int attempt = 0; attempt < 5; ++attempt) {
        yieldLen = 0;
        alignToTick();
        std::uint32_t start = tickCounter_g;
        vdlSchedulerLock();
        VdlTask *a = vdlTaskCreate(yielder, const_cast<char *>("A"), 4, 0);
        VdlTask *b = vdlTaskCreate(yielder, const_cast<char *>("B"), 4, 0);
        vdlSchedulerUnlock();
        vdlTaskSleep(2);
        (void)a;
        (void)b;
        if (yieldLen == 16 && yieldEndTick == start) {
            yieldTrace[16] = 0;
            vt_log("%s\n", yieldTrace);
            vt_finish(0);
        }
    }
    vt_log("FAIL: no round fitted in one tick\n");
    vt_finish(1);
}

TEST(Yield, EqualPrioritiesAlternateAtEveryCall)
{
    VtResult r = vt_runKernel(yieldFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ABABABABABABABAB\n");
}

static volatile std::uint32_t lowerRanAt;
static volatile int lowerArmed;

/* Once armed, records the tick in which it next runs. (Only the first read counts: the
   tick routine may run beside the outgoing task until the switch, so later reads could
   already see the next tick's count.) */
static void lowerSpinner(void *)
{
    for (;;) {
        if (lowerArmed != 0) {
            lowerRanAt = tickCounter_g;
            lowerArmed = 0;
        }
    }
}

static void yieldAloneFirst(void *)
{
    vdlTaskCreate(lowerSpinner, nullptr, 2, 0);
    alignToTick(); /* woken by a tick's pick: no reschedule pending now */
    std::uint32_t start = tickCounter_g;
    lowerRanAt = ~0u;
    lowerArmed = 1;
    vdlTaskYield();
    std::uint32_t back = tickCounter_g;
    vt_log("lower ran in tick +%u, caller back at tick +%u\n", lowerRanAt - start, back - start);
    vt_finish(0);
}

TEST(Yield, AloneAtItsPriorityLetsALowerTaskRunUntilTheNextTick)
{
    VtResult r = vt_runKernel(yieldAloneFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "lower ran in tick +0, caller back at tick +1\n");
}

/* ---- Priorities ------------------------------------------------------------------------------ */

static void idleTask(void *)
{
    vdlTaskSleep(1000);
}

static void sleeper(void *)
{
    vdlTaskSleep(4);
    vt_log("sleeper woke at priority %u\n", vdlTaskGetPriority(vdlTaskGetCurrent()));
}

static void priorityFirst(void *)
{
    VdlTask *self = vdlTaskGetCurrent();
    vt_expectEq(vdlTaskGetPriority(self), 5, "start priority");
    vt_expectEq(vdlTaskSetPriority(self, 6), 0, "raise by one");
    vt_expectEq(vdlTaskGetPriority(self), 6, "new priority");
    vt_expect(vdlTaskGetCurrent() == self, "goes on running");
    vt_expectEq(self->bitmask, 1, "lowest free slot of the new priority");

    vt_expectEq(vdlTaskSetPriority(self, 32), VDL_ERR_BAD_ARGUMENT, "priority 32");
    vt_expectEq(vdlTaskGetPriority(self), 6, "unchanged after -3");

    /* Fill priority 3 (never runs below us), then try to move into it. */
    VdlTask *inThree = nullptr;
    for (int i = 0; i < 32; ++i) {
        inThree = vdlTaskCreate(idleTask, nullptr, 3, 0);
    }
    vt_expectEq(vdlTaskSetPriority(self, 3), VDL_ERR_REFUSED, "full priority");
    vt_expectEq(vdlTaskSetPriority(inThree, 3), VDL_ERR_REFUSED, "full priority, also its own");
    vt_expectEq(vdlTaskGetPriority(self), 6, "unchanged after -1");

    /* A sleeping task is refused and keeps its sleep. */
    VdlTask *s = vdlTaskCreate(sleeper, nullptr, 8, 0);
    vt_expectEq(vdlTaskSetPriority(s, 9), VDL_ERR_REFUSED, "sleeping task");
    vdlTaskSleep(8);
    vt_finish(0);
}

TEST(Priority, SetAndGet)
{
    VtResult r = vt_runKernel(priorityFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "sleeper woke at priority 8\n");
}

static void lowTask(void *)
{
    vt_log("low runs\n");
    vdlTaskSleep(1000);
}

static void raiseOtherFirst(void *)
{
    VdlTask *low = vdlTaskCreate(lowTask, nullptr, 2, 0);
    vt_expectEq(vdlTaskSetPriority(low, 7), 0, "raise a ready task above the caller");
    vt_log("no switch inside the call\n");
    vdlTaskSleep(0);
    vt_log("first again\n");
    vt_finish(0);
}

TEST(Priority, RaisedTaskRunsAtTheNextSchedulingPoint)
{
    VtResult r = vt_runKernel(raiseOtherFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "no switch inside the call\nlow runs\nfirst again\n");
}

/* A task that sleeps under the scheduler lock goes on running until the unlock, but it is
   not ready: until its count runs out it sleeps, and a change of its own priority is refused
   (a move would make it ready at the new slot, and the unlock would then keep it running
   while it still stands on the sleep list). Once the count has run out under the lock, it is
   ready again and is moved. */

struct LockedOwnMoveCase {
    const char *name;
    std::uint32_t waitTicks;   /* ticks the task waits under the lock after a 2-tick sleep */
    std::int32_t result;       /* of its own move from 5 to 6, still under the lock */
    const char *out;
};

static void PrintTo(const LockedOwnMoveCase &c, std::ostream *os)
{
    *os << c.name;
}

static void lockedOwnMoveFirst(void *arg)
{
    const auto *c = static_cast<const LockedOwnMoveCase *>(arg);
    VdlTask *self = vdlTaskGetCurrent();
    alignToTick();
    std::uint32_t start = tickCounter_g;
    vdlSchedulerLock();
    vdlTaskSleep(2);
    while (tickCounter_g - start < c->waitTicks) {
    }
    std::int32_t flags;
    arch_intDisable(&flags); /* the last tick waited for has ended */
    arch_intRestore(flags);
    vt_expectEq(vdlTaskSetPriority(self, 6), c->result, "its own move under the lock");
    vt_expectEq(vdlTaskGetPriority(self), c->result == 0 ? 6 : 5, "its priority under the lock");
    vdlSchedulerUnlock();
    vt_log("back after %u at priority %u\n", tickCounter_g - start, vdlTaskGetPriority(self));
    vt_expect(sleepList_g == nullptr, "nothing left on the sleep list");
    vt_finish(0);
}

static const LockedOwnMoveCase lockedOwnMoveCases[] = {
    {"WhileItsCountRuns", 0, VDL_ERR_REFUSED, "back after 2 at priority 5\n"},
    {"AfterItsCountRanOut", 3, 0, "back after 3 at priority 6\n"},
};

class LockedOwnMove : public testing::TestWithParam<LockedOwnMoveCase> {};

TEST_P(LockedOwnMove, TaskThatSleptUnderTheLock)
{
    const LockedOwnMoveCase &c = GetParam();
    VtResult r = vt_runKernel(lockedOwnMoveFirst, const_cast<LockedOwnMoveCase *>(&c), 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Priority, LockedOwnMove, testing::ValuesIn(lockedOwnMoveCases),
                         [](const testing::TestParamInfo<LockedOwnMoveCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Priority of a waiter that is ready but has not run yet ------------------------------------ */

/* A waiter that a wake-up or its time-out made ready is a ready task, and a priority change
   moves it at once, before it has run. A wake-up has taken it out of its event's wait masks;
   a time-out has not, and the waiter's own clean-up after the wait then looks for it under
   its new group and slot. In each case a supervisor (priority 10) lets a worker block in its
   call, wakes it or lets its time-out run out, moves it, creates a bystander at the worker's
   old priority (it takes the worker's old slot) and computes for 3 ticks: a worker moved above
   the supervisor takes over at the next tick, one moved below it waits. Afterwards nobody is
   left registered, and a later wake of the same object must not reach the bystander. */

struct MovedWaiterCase {
    const char *name;
    void (*prepare)(void);        /* the supervisor, before the worker blocks */
    int (*wait)(std::int32_t);    /* the worker's call: 1 when it got what it waited for */
    std::int32_t timeout;         /* the worker's time-out in ticks */
    bool timesOut;                /* let the time-out run out instead of waking */
    void (*wake)(void);           /* wakes the worker; after a time-out only the later wake */
    VdlEvent *(*event)(void);     /* where the worker registers, null for a sleep */
    std::uint32_t from;           /* the worker's priority (and the bystander's) */
    std::uint32_t to;             /* the priority it is moved to before it runs */
    int got;                      /* the worker's result */
};

static void PrintTo(const MovedWaiterCase &c, std::ostream *os)
{
    *os << c.name;
}

static constexpr std::uint32_t kSupervisorPriority = 10;

static const MovedWaiterCase *mwCase;
static VdlEvent *mwSema;
static VdlEvent *mwMutex;
static VdlEvent *mwFlags;
static VdlEvent *mwNever;
static VdlListHead mwList;
static VdlListElem mwElem;
static void *mwBuf;
static VdlTask *volatile mwWorker;
static volatile int mwDone;
static volatile int mwGot;
static volatile std::uint32_t mwOwnPriority;
static volatile int mwBystanderWoke;

static bool mwWaitsOn(const VdlEvent *event, const VdlTask *task)
{
    return (event->waitBits[task->group] & task->bitmask) != 0;
}

static bool mwIsReady(const VdlTask *task)
{
    return (readyBits_g[task->group] & task->bitmask) != 0;
}

static bool mwTimedOut(const VdlTask *task)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    bool out = vdl_timedOut(task);
    arch_intRestore(flags);
    return out;
}

static void mwPrepareNothing(void) {}
static void mwPrepareMutex(void) { vdlMutexLock(mwMutex); }
static void mwPrepareMessage(void) { mwBuf = vdlMessageAlloc(); }

static int mwSemaWait(std::int32_t t) { return vdlSemaWait(mwSema, t) == 0; }
static int mwMutexLock(std::int32_t) { return vdlMutexLock(mwMutex) == 0 && mwMutex->owner == thisTask_g; }
static int mwFlagGet(std::int32_t) { return vdlFlagGet(mwFlags, VDL_FLAGS_ALL) == 8; }
static int mwFlagWait(std::int32_t t) { return vdlFlagWait(mwFlags, t) == 8; }
static int mwListGet(std::int32_t t) { return vdlListGet(&mwList, VDL_LIST_BACK, t) == &mwElem; }
static int mwSleep(std::int32_t t)
{
    vdlTaskSleep(static_cast<std::uint32_t>(t));
    return 1;
}
static int mwMessageWait(std::int32_t t)
{
    void *m = vdlMessageWait(t);
    return m != nullptr && m == mwBuf;
}

static void mwSignal(void) { vdlSemaSignal(mwSema); }
static void mwUnlock(void) { vdlMutexUnlock(mwMutex); }
static void mwSet(void) { vdlFlagSet(mwFlags, 3); }
static void mwAdd(void) { vdlListAdd(&mwList, VDL_LIST_BACK, &mwElem); }
static void mwSend(void)
{
    vdlMessageSend(mwDone != 0 ? vdlMessageAlloc() : mwBuf, mwWorker);
}
static void mwNoWake(void) {}

static VdlEvent *mwSemaEvent(void) { return mwSema; }
static VdlEvent *mwMutexEvent(void) { return mwMutex; }
static VdlEvent *mwFlagsEvent(void) { return mwFlags; }
static VdlEvent *mwListEvent(void) { return mwList.sema; }
static VdlEvent *mwMessageEvent(void) { return mwWorker->msgEvent; }
static VdlEvent *mwNoEvent(void) { return nullptr; }

static void mwWorkerTask(void *)
{
    mwGot = mwCase->wait(mwCase->timeout);
    mwOwnPriority = vdlTaskGetPriority(vdlTaskGetCurrent());
    mwDone = 1;
    vdlSemaWait(mwNever, VDL_WAIT_FOREVER);
    vt_log("FAIL: the worker woke from a semaphore nobody signals\n");
}

static void mwBystanderTask(void *)
{
    vdlSemaWait(mwNever, VDL_WAIT_FOREVER);
    mwBystanderWoke = 1;
    vt_log("FAIL: the bystander woke from a semaphore nobody signals\n");
}

/* The group masks of every event match their wait masks; the ready groups their bits. */
static void mwExpectConsistent(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    bool ok = true;
    for (const VdlEvent &event : eventPool_g) {
        for (std::uint32_t g = 0; g < VDL_GROUPS; ++g) {
            ok = ok && (((event.waitGroups >> g) & 1u) != 0) == (event.waitBits[g] != 0);
        }
    }
    for (std::uint32_t g = 0; g < VDL_GROUPS; ++g) {
        ok = ok && (((readyGroups_g >> g) & 1u) != 0) == (readyBits_g[g] != 0);
    }
    arch_intRestore(flags);
    vt_expect(ok, "wait masks and ready tables consistent");
}

static void mwSupervisor(void *arg)
{
    mwCase = static_cast<const MovedWaiterCase *>(arg);
    mwSema = vdlSemaCreate(0);
    mwMutex = vdlMutexCreate();
    mwFlags = vdlFlagCreate();
    mwNever = vdlSemaCreate(0);
    vdlListInit(&mwList);
    mwCase->prepare();

    mwWorker = vdlTaskCreate(mwWorkerTask, nullptr, mwCase->from, 0);
    VdlTask *worker = mwWorker;
    alignToTick(); /* a worker below the supervisor blocks meanwhile */
    vt_expectEq(mwDone, 0, "the worker blocked");
    VdlEvent *event = mwCase->event();
    vt_expect(event != nullptr ? mwWaitsOn(event, worker) : vdl_onSleepList(worker), "the worker is registered");

    if (mwCase->timesOut) {
        std::uint32_t limit = tickCounter_g + static_cast<std::uint32_t>(mwCase->timeout) + 2;
        while (!mwTimedOut(worker) && static_cast<std::int32_t>(tickCounter_g - limit) < 0) {
        }
        vt_expect(mwTimedOut(worker), "the time-out ran out");
    } else {
        mwCase->wake();
    }
    vt_expect(mwIsReady(worker), "the worker is ready");
    vt_expectEq(mwDone, 0, "and has not run");
    std::uint32_t oldGroup = worker->group;
    std::uint32_t oldBit = worker->bitmask;
    vt_expectEq(vdlTaskSetPriority(worker, mwCase->to), 0, "moving the worker before it ran");
    vt_expectEq(vdlTaskGetPriority(worker), mwCase->to, "its new priority");
    VdlTask *bystander = vdlTaskCreate(mwBystanderTask, nullptr, mwCase->from, 0);
    vt_expect(bystander->group == oldGroup && bystander->bitmask == oldBit, "the bystander took the old slot");

    std::uint32_t start = tickCounter_g;
    while (tickCounter_g - start < 3) {
    }
    bool raised = mwCase->to > kSupervisorPriority;
    vt_expectEq(mwDone, raised ? 1 : 0, raised ? "the raised worker took over" : "the lowered worker waited");
    vdlTaskSleep(1); /* everybody else runs */

    vt_expectEq(mwDone, 1, "the worker finished its call");
    vt_expectEq(mwGot, mwCase->got, "the worker's result");
    vt_expectEq(mwOwnPriority, mwCase->to, "the worker ran at its new priority");
    vt_expect(mwWaitsOn(mwNever, bystander), "the bystander waits");
    if (event != nullptr) {
        vt_expectEq(event->waitGroups, 0, "nobody left registered on the worker's event");
    }
    vt_expectEq(mwList.waiting, 0, "no getter left registered on the list");
    vt_expect(sleepList_g == nullptr, "nobody left on the sleep list");
    mwExpectConsistent();

    /* A later wake finds nobody registered: it must not reach the bystander. */
    mwCase->wake();
    vdlTaskSleep(1);
    vt_expectEq(mwBystanderWoke, 0, "the later wake left the bystander alone");
    if (mwCase->event == mwSemaEvent) {
        vt_expectEq(mwSema->count, 1, "the later signal's unit is kept");
    }
    vt_finish(0);
}

static const MovedWaiterCase movedWaiterCases[] = {
    {"SemaForever", mwPrepareNothing, mwSemaWait, VDL_WAIT_FOREVER, false, mwSignal, mwSemaEvent, 5, 20, 1},
    {"SemaTimed", mwPrepareNothing, mwSemaWait, 200, false, mwSignal, mwSemaEvent, 5, 20, 1},
    {"MutexHandedOver", mwPrepareMutex, mwMutexLock, VDL_WAIT_FOREVER, false, mwUnlock, mwMutexEvent, 5, 20, 1},
    {"MessageSent", mwPrepareMessage, mwMessageWait, 200, false, mwSend, mwMessageEvent, 5, 20, 1},
    {"FlagGetSet", mwPrepareNothing, mwFlagGet, VDL_WAIT_FOREVER, false, mwSet, mwFlagsEvent, 5, 20, 1},
    {"ListAdded", mwPrepareNothing, mwListGet, VDL_WAIT_FOREVER, false, mwAdd, mwListEvent, 5, 20, 1},
    /* A time-out leaves the waiter's bit in the masks: it must move with the task. */
    {"SemaTimedOut", mwPrepareNothing, mwSemaWait, 2, true, mwSignal, mwSemaEvent, 5, 20, 0},
    {"FlagWaitTimedOut", mwPrepareNothing, mwFlagWait, 2, true, mwSet, mwFlagsEvent, 5, 20, 0},
    {"MessageTimedOut", mwPrepareNothing, mwMessageWait, 2, true, mwSend, mwMessageEvent, 5, 20, 0},
    {"ListGetTimedOut", mwPrepareNothing, mwListGet, 2, true, mwAdd, mwListEvent, 5, 20, 0},
    {"LoweredFrom20To2", mwPrepareNothing, mwSemaWait, VDL_WAIT_FOREVER, false, mwSignal, mwSemaEvent, 20, 2, 1},
    /* A sleep that ran out registers nowhere. */
    {"SleepEnded", mwPrepareNothing, mwSleep, 2, true, mwNoWake, mwNoEvent, 5, 20, 1},
};

class MovedWaiter : public testing::TestWithParam<MovedWaiterCase> {};

TEST_P(MovedWaiter, IsMovedBeforeItRuns)
{
    const MovedWaiterCase &c = GetParam();
    VtResult r = vt_runKernel(mwSupervisor, const_cast<MovedWaiterCase *>(&c), kSupervisorPriority, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Priority, MovedWaiter, testing::ValuesIn(movedWaiterCases),
                         [](const testing::TestParamInfo<MovedWaiterCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Own areas ------------------------------------------------------------------------------- */

static void areaTask(void *arg)
{
    auto *area = static_cast<unsigned char *>(vdlTaskGetDataArea());
    bool clear = true;
    for (unsigned i = 0; i < VDLCFG_TASK_DATA_BYTES; ++i) {
        clear = clear && area[i] == 0;
    }
    vt_expect(clear, "data area cleared at creation");
    vt_expectEq(*vdlTaskLocalIntPtr(), 0, "local integer cleared");
    area[0] = static_cast<unsigned char>(reinterpret_cast<std::intptr_t>(arg));
    *vdlTaskLocalIntPtr() = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    vdlTaskSleep(2);
    vt_expectEq(area[0], reinterpret_cast<std::intptr_t>(arg), "data area kept");
    vt_expectEq(*vdlTaskLocalIntPtr(), reinterpret_cast<std::intptr_t>(arg), "local integer kept");
    vt_log("task %d ok\n", static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
}

static void areaFirst(void *)
{
    vdlTaskCreate(areaTask, reinterpret_cast<void *>(7), 6, 0);
    vdlTaskCreate(areaTask, reinterpret_cast<void *>(9), 6, 0);
    vdlTaskSleep(4);
    /* The ended blocks are reused: their areas must be cleared again. */
    vdlTaskCreate(areaTask, reinterpret_cast<void *>(11), 6, 0);
    vdlTaskSleep(4);
    vt_finish(0);
}

TEST(TaskAreas, DataAreaAndLocalIntegerBelongToEachTask)
{
    VtResult r = vt_runKernel(areaFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "task 7 ok\ntask 9 ok\ntask 11 ok\n");
}

/* ---- Checks ---------------------------------------------------------------------------------- */

static void unusedNull(void *) { vdlTaskUnused(nullptr); }
static void setPriorityNull(void *) { vdlTaskSetPriority(nullptr, 3); }
static void getPriorityNull(void *) { vdlTaskGetPriority(nullptr); }

INSTANTIATE_TEST_SUITE_P(
    TaskServices, KernelChecks,
    testing::Values(KernelCheckCase{"Unused", unusedNull, "vdlTaskUnused: task handle valid", 1234},
                    KernelCheckCase{"SetPriority", setPriorityNull, "vdlTaskSetPriority: task handle valid", 1250},
                    KernelCheckCase{"GetPriority", getPriorityNull, "vdlTaskGetPriority: task handle valid", 1302}),
    kernelCheckName);
