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

/* ---- Priority of a waiter that is ready but has not run yet ------------------------------------ */

/* A waiter whose time-out ran out, or that was woken, is ready, but it stays registered
   under its old group and slot until it runs and finishes its wait call: its event's wait
   masks (after a time-out), the sleep list, a hand-over. A priority change must wait until
   then. Each case's helper (priority 12, above the first task at 10) blocks in its call;
   the first task, holding the scheduler lock so that the helper cannot run, lets the
   time-out run out or wakes it, tries to move it, and creates a bystander of the helper's
   priority that would take the helper's old slot if it were freed. After the unlock the
   helper finishes its call, reports, and moves itself (the running task may). */

struct ReadyWaiterCase {
    const char *name;
    void (*prepare)(void);        /* the first task, before the helper blocks */
    int (*wait)(std::int32_t);    /* the helper's call: 1 when it got what it waited for */
    std::int32_t timeout;         /* the helper's time-out in ticks */
    bool timesOut;                /* let the time-out run out instead of waking */
    void (*wake)(void);           /* wakes the helper; after a time-out, a later wake */
    VdlEvent *(*event)(void);     /* where the helper registers, null for a sleep */
    int got;                      /* the helper's result */
    std::int32_t setResult;       /* the first task's move while the helper has not run */
};

static void PrintTo(const ReadyWaiterCase &c, std::ostream *os)
{
    *os << c.name;
}

static const ReadyWaiterCase *rwCase;
static VdlEvent *rwSema;
static VdlEvent *rwMutex;
static VdlEvent *rwFlags;
static VdlEvent *rwNever;
static VdlListHead rwList;
static VdlListElem rwElem;
static void *rwBuf;
static VdlTask *volatile rwHelper;
static volatile int rwRan;
static volatile int rwGot;
static volatile std::int32_t rwOwnMove;
static volatile int rwBystanderWoke;

static bool rwWaitsOn(const VdlEvent *event, const VdlTask *task)
{
    return (event->waitBits[task->group] & task->bitmask) != 0;
}

static bool rwIsReady(const VdlTask *task)
{
    return (readyBits_g[task->group] & task->bitmask) != 0;
}

static void rwPrepareNothing(void) {}
static void rwPrepareMutex(void) { vdlMutexLock(rwMutex); }
static void rwPrepareMessage(void) { rwBuf = vdlMessageAlloc(); }

static int rwSemaWait(std::int32_t t) { return vdlSemaWait(rwSema, t) == 0; }
static int rwMutexLock(std::int32_t) { return vdlMutexLock(rwMutex) == 0 && rwMutex->owner == thisTask_g; }
static int rwFlagGet(std::int32_t) { return vdlFlagGet(rwFlags, VDL_FLAGS_ALL) == 8; }
static int rwFlagWait(std::int32_t t) { return vdlFlagWait(rwFlags, t) == 8; }
static int rwListGet(std::int32_t t) { return vdlListGet(&rwList, VDL_LIST_BACK, t) == &rwElem; }
static int rwSleep(std::int32_t t)
{
    vdlTaskSleep(static_cast<std::uint32_t>(t));
    return 1;
}
static int rwMessageWait(std::int32_t t)
{
    void *m = vdlMessageWait(t);
    return m != nullptr && m == rwBuf;
}

static void rwSignal(void) { vdlSemaSignal(rwSema); }
static void rwUnlock(void) { vdlMutexUnlock(rwMutex); }
static void rwSet(void) { vdlFlagSet(rwFlags, 3); }
static void rwAdd(void) { vdlListAdd(&rwList, VDL_LIST_BACK, &rwElem); }
static void rwSend(void)
{
    vdlMessageSend(rwRan != 0 ? vdlMessageAlloc() : rwBuf, rwHelper);
}
static void rwNoWake(void) {}

static VdlEvent *rwSemaEvent(void) { return rwSema; }
static VdlEvent *rwMutexEvent(void) { return rwMutex; }
static VdlEvent *rwFlagsEvent(void) { return rwFlags; }
static VdlEvent *rwListEvent(void) { return rwList.sema; }
static VdlEvent *rwMessageEvent(void) { return rwHelper->msgEvent; }
static VdlEvent *rwNoEvent(void) { return nullptr; }

static void rwWaiter(void *)
{
    rwGot = rwCase->wait(rwCase->timeout);
    rwRan = 1;
    VdlTask *self = vdlTaskGetCurrent();
    rwOwnMove = vdlTaskSetPriority(self, 13);
    vt_expectEq(vdlTaskGetPriority(self), 13, "the helper moved itself");
    vdlSemaWait(rwNever, VDL_WAIT_FOREVER);
    vt_log("FAIL: the helper woke from a semaphore nobody signals\n");
}

static void rwBystander(void *)
{
    vdlSemaWait(rwNever, VDL_WAIT_FOREVER);
    rwBystanderWoke = 1;
    vt_log("FAIL: the bystander woke from a semaphore nobody signals\n");
}

/* The group masks of every event match their wait masks; the ready groups their bits. */
static void rwExpectConsistent(void)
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

static void rwFirst(void *arg)
{
    rwCase = static_cast<const ReadyWaiterCase *>(arg);
    rwSema = vdlSemaCreate(0);
    rwMutex = vdlMutexCreate();
    rwFlags = vdlFlagCreate();
    rwNever = vdlSemaCreate(0);
    vdlListInit(&rwList);
    rwCase->prepare();

    alignToTick();
    std::uint32_t start = tickCounter_g;
    rwHelper = vdlTaskCreate(rwWaiter, nullptr, 12, 0); /* runs and blocks at once */
    VdlTask *helper = rwHelper;
    vt_expectEq(rwRan, 0, "the helper blocked");
    VdlEvent *event = rwCase->event();
    vt_expect(event == nullptr || rwWaitsOn(event, helper), "the helper is registered");

    vdlSchedulerLock();
    if (rwCase->timesOut) {
        std::uint32_t end = start + static_cast<std::uint32_t>(rwCase->timeout) + 1;
        while (static_cast<std::int32_t>(tickCounter_g - end) < 0) {
        }
        std::int32_t flags;
        arch_intDisable(&flags); /* that tick has ended */
        arch_intRestore(flags);
        vt_expect(helper->prev == helper, "the time-out ran out");
    } else {
        rwCase->wake();
    }
    vt_expect(rwIsReady(helper), "the helper is ready");
    vt_expectEq(rwRan, 0, "and has not run");
    std::uint32_t oldGroup = helper->group;
    std::uint32_t oldBit = helper->bitmask;
    vt_expectEq(vdlTaskSetPriority(helper, 11), rwCase->setResult, "moving the helper before it ran");
    if (rwCase->setResult != 0) {
        vt_expect(helper->group == oldGroup && helper->bitmask == oldBit, "left in its slot");
        vt_expectEq(vdlTaskGetPriority(helper), 12, "and at its priority");
    }
    VdlTask *bystander = vdlTaskCreate(rwBystander, nullptr, 12, 0);
    vdlSchedulerUnlock(); /* the helper, then the bystander run here */

    vt_expectEq(rwRan, 1, "the helper finished its call");
    vt_expectEq(rwGot, rwCase->got, "the helper's result");
    vt_expectEq(rwOwnMove, 0, "the helper moved itself once it ran");
    vt_expect(rwWaitsOn(rwNever, bystander), "the bystander waits");
    if (event != nullptr) {
        vt_expectEq(event->waitGroups, 0, "nobody left registered on the helper's event");
    }
    vt_expectEq(rwList.waiting, 0, "no getter left registered on the list");
    vt_expect(sleepList_g == nullptr, "nobody left on the sleep list");
    rwExpectConsistent();

    /* A later wake finds nobody registered: it must not reach the bystander. */
    rwCase->wake();
    vdlTaskSleep(1);
    vt_expectEq(rwBystanderWoke, 0, "the later wake left the bystander alone");
    vt_finish(0);
}

static const ReadyWaiterCase readyWaiterCases[] = {
    {"SemaTimedOut", rwPrepareNothing, rwSemaWait, 2, true, rwSignal, rwSemaEvent, 0, VDL_ERR_REFUSED},
    {"FlagWaitTimedOut", rwPrepareNothing, rwFlagWait, 2, true, rwSet, rwFlagsEvent, 0, VDL_ERR_REFUSED},
    {"MessageWaitTimedOut", rwPrepareNothing, rwMessageWait, 2, true, rwSend, rwMessageEvent, 0,
     VDL_ERR_REFUSED},
    {"ListGetTimedOut", rwPrepareNothing, rwListGet, 2, true, rwAdd, rwListEvent, 0, VDL_ERR_REFUSED},
    {"SemaSignalled", rwPrepareNothing, rwSemaWait, 50, false, rwSignal, rwSemaEvent, 1, VDL_ERR_REFUSED},
    {"MutexHandedOver", rwPrepareMutex, rwMutexLock, VDL_WAIT_FOREVER, false, rwUnlock, rwMutexEvent, 1,
     VDL_ERR_REFUSED},
    {"FlagGetSet", rwPrepareNothing, rwFlagGet, VDL_WAIT_FOREVER, false, rwSet, rwFlagsEvent, 1,
     VDL_ERR_REFUSED},
    {"FlagWaitSet", rwPrepareNothing, rwFlagWait, 50, false, rwSet, rwFlagsEvent, 1, VDL_ERR_REFUSED},
    {"MessageSent", rwPrepareMessage, rwMessageWait, 50, false, rwSend, rwMessageEvent, 1, VDL_ERR_REFUSED},
    {"ListAdded", rwPrepareNothing, rwListGet, 50, false, rwAdd, rwListEvent, 1, VDL_ERR_REFUSED},
    /* A sleep registers nowhere once it has run out: that task is moved. */
    {"SleepRanOut", rwPrepareNothing, rwSleep, 2, true, rwNoWake, rwNoEvent, 1, 0},
};

class ReadyWaiter : public testing::TestWithParam<ReadyWaiterCase> {};

TEST_P(ReadyWaiter, IsMovedOnlyOnceItRan)
{
    const ReadyWaiterCase &c = GetParam();
    VtResult r = vt_runKernel(rwFirst, const_cast<ReadyWaiterCase *>(&c), 10, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Priority, ReadyWaiter, testing::ValuesIn(readyWaiterCases),
                         [](const testing::TestParamInfo<ReadyWaiterCase> &info) {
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
