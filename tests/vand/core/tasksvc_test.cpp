/*
 * tasksvc_test.cpp - yielding, task priorities and the running task's own areas.
 */
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"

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
