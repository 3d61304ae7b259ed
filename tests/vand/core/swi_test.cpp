/*
 * swi_test.cpp - software interrupts (where and in which order they run, the queue's
 * limit, handlers) and atomic variables.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "scenario.h"

// Runs each scenario as the first task of a kernel started by vt_runKernel, then compares the exit
// code, and in most tests the logged text, with what is expected. The log is the main evidence:
// handlers print their parameter and interrupt level, so the order of the text shows when the
// queue was run relative to tasks and interrupt routines. Scenarios that queue from a task first
// call alignToTick, then sleep to reach a scheduling point. The atomic test checks values inside
// the kernel instead, and the table at the end feeds bad arguments to the argument checks.
static void logHandler(std::uint32_t param)
{
    vt_log("%u(%d) ", param, intNesting_g);
}

/* ---- Queue ---------------------------------------------------------------------------------- */

static void queueFirst(void *)
{
    vdlSoftIntSetHandler(4, logHandler);
    alignToTick(); /* no interrupt exit runs the queue while it is filled */
    // Parameters 0 to 19 are expected back in this order; 20 belongs to the twenty-first request
    // and must leave no trace in the output.
    for (std::uint32_t i = 0; i < 21; ++i) {
        vdlSoftInt(4, i);
    }
    vt_log("queued ");
    // Sleeping for 0 ticks is enough of a scheduling point: the queue runs inside this call, so
    // the handlers' text lands between "queued" and the line end.
    vdlTaskSleep(0);
    vt_log("\n");
    vt_finish(0);
}

TEST(SoftInt, TwentyPendingRunInOrderAndTheTwentyFirstIsLost)
{
    VtResult r = vt_runKernel(queueFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "queued 0(1) 1(1) 2(1) 3(1) 4(1) 5(1) 6(1) 7(1) 8(1) 9(1) 10(1) 11(1) 12(1) 13(1) 14(1) 15(1) "
              "16(1) 17(1) 18(1) 19(1) \n");
}

// Request 1 changes both the queue and the handler table while the queue is being run. Request 3
// goes behind 2, 99 and 50, and number 5 gets its handler before 50 has its turn, which gives 1 2
// 50(1) 3.
static void chainHandler(std::uint32_t param)
{
    vt_log("%u ", param);
    if (param == 1) {
        vdlSoftInt(4, 3); /* runs in the same pass, after what was queued before it */
        vdlSoftIntSetHandler(5, logHandler);
    }
}

static void chainFirst(void *)
{
    vdlSoftIntSetHandler(4, chainHandler);
    alignToTick();
    vdlSoftInt(4, 1);
    vdlSoftInt(4, 2);
    vdlSoftInt(6, 99); /* no handler when its turn comes: dropped */
    vdlSoftInt(5, 50); /* its handler is installed by the handler of request 1 */
    // Installing a handler does not run what is already queued for its number: 99 stays pending,
    // and once the handler is deleted again it finds none at its turn.
    vdlSoftIntSetHandler(6, logHandler);
    vdlSoftIntDelHandler(6);
    vt_log("before sleep ");
    vdlTaskSleep(0);
    vt_log("| ");
    // With a handler back in place, a surviving request would print 99(1) between the bar and
    // "end".
    vdlSoftIntSetHandler(6, logHandler);
    vdlTaskSleep(0); /* the dropped request does not come back */
    vt_log("end\n");
    vt_finish(0);
}

TEST(SoftInt, HandlersRunAtTheNextSchedulingPointInQueueOrder)
{
    VtResult r = vt_runKernel(chainFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "before sleep 1 2 50(1) 3 | end\n");
}

/* A request made at task level runs inside that task's next schedule step, before it is
   switched out. */
static void orderPeer(void *)
{
    vt_log("peer ");
    vdlTaskSleep(1000);
}

static void insideSleepFirst(void *)
{
    vdlSoftIntSetHandler(4, logHandler);
    alignToTick();
    // The peer's priority 4 is below the caller's 5, so it first runs when the caller is switched
    // out. "8(1)" logged ahead of "peer" therefore proves that the handler ran before the switch.
    vdlTaskCreate(orderPeer, nullptr, 4, 0);
    vdlSoftInt(4, 8);
    vt_log("sleep ");
    vdlTaskSleep(2);
    vt_log("back\n");
    vt_finish(0);
}

TEST(SoftInt, RequestFromATaskRunsInsideItsSleepBeforeTheSwitch)
{
    VtResult r = vt_runKernel(insideSleepFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "sleep 8(1) peer back\n");
}

/* A request from an interrupt routine runs at that interrupt's exit, on the thread that ran
   the routine, at interrupt level 1. */
static volatile pthread_t routineThread;
// Written at interrupt level and read by the task after its sleep. It starts at 0, so a handler
// that never ran fails the check too.
static volatile int handlerOnRoutineThread;

static void irqHandler(std::uint32_t param)
{
    handlerOnRoutineThread = pthread_equal(pthread_self(), routineThread);
    vt_log("handler %u nesting %d\n", param, intNesting_g);
}

// Logs after making the request, so its line coming first shows that vdlSoftInt only queues here
// and the handler waits until the routine has returned.
static void irqRoutine(void)
{
    routineThread = pthread_self();
    vdlSoftInt(4, 21);
    vt_log("routine nesting %d\n", intNesting_g);
}

static InjectedInterrupt irqInject = {irqRoutine, 60};

static void interruptFirst(void *)
{
    vdlSoftIntSetHandler(4, irqHandler);
    injectInterrupt(&irqInject);
    // The sleep leaves time for the injected interrupt to arrive and for its exit to run the
    // handler before the result is read.
    vdlTaskSleep(8);
    vt_expectEq(handlerOnRoutineThread, 1, "handler ran at the routine's exit");
    vt_finish(0);
}

TEST(SoftInt, RequestFromAnInterruptRunsAtItsExit)
{
    VtResult r = vt_runKernel(interruptFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "routine nesting 1\nhandler 21 nesting 1\n");
}

static void handlersFirst(void *)
{
    vt_expectEq(vdlSoftIntSetHandler(7, logHandler), 0, "free number");
    // Refused even though the same function is already installed: a number must be deleted before
    // it can be set again.
    vt_expectEq(vdlSoftIntSetHandler(7, logHandler), VDL_ERR_REFUSED, "taken number");
    vt_expectEq(vdlSoftIntDelHandler(7), 0, "delete");
    vt_expectEq(vdlSoftIntSetHandler(7, logHandler), 0, "free again");
    vt_finish(0);
}

TEST(SoftInt, HandlerTableRefusesATakenNumber)
{
    VtResult r = vt_runKernel(handlersFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Atomic variables ------------------------------------------------------------------------ */

static void atomicFirst(void *)
{
    VdlAtomic v = 0;
    vdlAtomicSet(&v, 40);
    vt_expectEq(vdlAtomicGet(&v), 40, "set then get");
    vt_expectEq(vdlAtomicAdd(&v, 2), 40, "add returns the old value");
    vt_expectEq(vdlAtomicSub(&v, 10), 42, "sub returns the old value");
    vt_expectEq(vdlAtomicGet(&v), 32, "after add and sub");
    // Both ends of the range: INT_MAX + 1 must give INT_MIN and INT_MIN - 1 must give INT_MAX,
    // while the returned old values stay exact.
    vdlAtomicSet(&v, INT_MAX);
    vt_expectEq(vdlAtomicAdd(&v, 1), INT_MAX, "old value at the top");
    vt_expectEq(vdlAtomicGet(&v), INT_MIN, "wraps to the most negative");
    vt_expectEq(vdlAtomicSub(&v, 1), INT_MIN, "old value at the bottom");
    vt_expectEq(vdlAtomicGet(&v), INT_MAX, "wraps back");
    vt_finish(0);
}

TEST(Atomic, AddAndSubReturnTheOldValueAndWrap)
{
    VtResult r = vt_runKernel(atomicFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

/* ---- Checks ------------------------------------------------------------------------------------ */

static void softIntEight(void *) { vdlSoftInt(8, 0); }
// The handler passed is a valid one, so only the number 8 can trip the check.
static void setHandlerEight(void *) { vdlSoftIntSetHandler(8, logHandler); }
static void delHandlerEight(void *) { vdlSoftIntDelHandler(8); }
static void atomicSetNull(void *) { vdlAtomicSet(nullptr, 1); }
static void atomicGetNull(void *) { vdlAtomicGet(nullptr); }
static void atomicAddNull(void *) { vdlAtomicAdd(nullptr, 1); }
static void atomicSubNull(void *) { vdlAtomicSub(nullptr, 1); }

INSTANTIATE_TEST_SUITE_P(
    SoftIntAndAtomic, KernelChecks,
    testing::Values(KernelCheckCase{"SoftInt", softIntEight, "vdlSoftInt: interrupt number", 2593},
                    KernelCheckCase{"SetHandler", setHandlerEight, "vdlSoftIntSetHandler: interrupt number", 2617},
                    KernelCheckCase{"DelHandler", delHandlerEight, "vdlSoftIntDelHandler: interrupt number", 2640},
                    KernelCheckCase{"AtomicSet", atomicSetNull, "vdlAtomicSet: variable pointer", 2665},
                    KernelCheckCase{"AtomicGet", atomicGetNull, "vdlAtomicGet: variable pointer", 2681},
                    KernelCheckCase{"AtomicAdd", atomicAddNull, "vdlAtomicAdd: variable pointer", 2698},
                    KernelCheckCase{"AtomicSub", atomicSubNull, "vdlAtomicSub: variable pointer", 2716}),
    kernelCheckName);
