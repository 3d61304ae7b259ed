/*
 * bhalf_test.cpp - bottom halves: install rules, ordering and coalescing, the two ways a
 * trigger wakes the task, triggers from inside a pass, a full software-interrupt queue,
 * and a trigger pre-empted on its way to the wake-up. Each case runs in a child with the
 * registry, the console and the bottom halves set up (no load calibration).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../boot/svc_boot.h"
#include "arch_port.h"

SVC_HEAP_AREA(8192);

/* ---- Recording in the child ------------------------------------------------------------------ */

static std::uint32_t calls_s[64];
static void *args_s[64];
static int callCount_s;
static bool lockedEverywhere_s = true;
static bool onBottomHalfTask_s = true;

static void record(void *arg, std::uint32_t number)
{
    if (callCount_s < 64) {
        calls_s[callCount_s] = number;
        args_s[callCount_s] = arg;
        ++callCount_s;
    }
    lockedEverywhere_s = lockedEverywhere_s && schedLock_g > 0;
    onBottomHalfTask_s = onBottomHalfTask_s && vdlTaskGetCurrent() == svcRegGetHandle(SVC_KIND_TASK, "t0");
}

static void *argOf(std::uint32_t n)
{
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(0x100 + n));
}

static std::string callsText()
{
    std::string s;
    for (int i = 0; i < callCount_s; ++i) {
        s += (i ? " " : "") + std::to_string(calls_s[i]);
    }
    return s;
}

static void expectCalls(const char *want, const char *what)
{
    if (callsText() != want) {
        vt_log("FAIL: %s: calls \"%s\", expected \"%s\"\n", what, callsText().c_str(), want);
        vt_finish(1);
    }
}

static void resetCalls()
{
    callCount_s = 0;
}

/* Sets the bottom halves up as the root task does (the task is t0). */
static void setUp(void)
{
    svc_bottomHalfInit();
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "t0") != nullptr, "the bottom-half task is t0");
    vt_expectEq(vdlTaskGetPriority(static_cast<VdlTask *>(svcRegGetHandle(SVC_KIND_TASK, "t0"))), 31,
                "at priority 31");
}

/* ---- Ordering and coalescing as a table --------------------------------------------------------- */

struct TriggerCase {
    std::vector<std::uint32_t> triggers;  /* all before the task runs */
    const char *expect;                   /* the numbers called, in order */
    std::uint32_t wakeRequests;           /* software-interrupt requests they queue */
};

static const TriggerCase TRIGGER_CASES[] = {
    {{2, 2, 2}, "2", 1},          /* three triggers, one call */
    {{5, 1}, "1 5", 1},           /* ascending order in one pass */
    {{7, 0, 3, 3, 0}, "0 3 7", 1}, /* five triggers, one wake-up */
    {{8}, "", 0},                 /* number 8 is ignored */
    {{4}, "", 1},                 /* a pending number without a function is dropped */
    {{4, 6}, "6", 1},
};

/* Inside a critical section (nothing runs the queue): the requests the program can still queue. */
static std::uint32_t freeSoftIntSlots()
{
    std::uint32_t n = 0;
    while (vdl_softIntQueue(5, n)) {
        ++n;
    }
    return n;
}

static void ordering(void *)
{
    setUp();
    for (std::uint32_t n = 0; n < SVC_MAX_BOTTOM_HALVES; ++n) {
        if (n != 4) {
            vt_expectEq(svcBottomHalfInstall(n, record, argOf(n)), 0, "install");
        }
    }
    for (const TriggerCase &c : TRIGGER_CASES) {
        resetCalls();
        std::int32_t flags;
        arch_intDisable(&flags);  /* no task switch and no interrupt between the triggers */
        for (std::uint32_t n : c.triggers) {
            svcBottomHalfTrigger(n);
        }
        vt_expectEq(freeSoftIntSlots(), VDLCFG_MAX_PENDING_SOFTINTS - c.wakeRequests,
                    "the triggers leave the rest of the software-interrupt queue free");
        arch_intRestore(flags);
        vdlTaskSleep(1);
        expectCalls(c.expect, "triggers in one go");
        vt_expectEq(bhPending_g, 0, "nothing left pending");
        for (int i = 0; i < callCount_s; ++i) {
            vt_expect(args_s[i] == argOf(calls_s[i]), "each call gets its slot's argument");
        }
    }
    vt_expect(lockedEverywhere_s, "bottom halves run with the scheduler locked");
    vt_expect(onBottomHalfTask_s, "bottom halves run on the bottom-half task");
}

TEST(BottomHalf, OrderingAndCoalescing)
{
    EXPECT_CHILD_OK(svcRunLight(ordering, nullptr, 1, {}));
}

/* ---- Install rules ------------------------------------------------------------------------------ */

static void other(void *arg, std::uint32_t number)
{
    record(arg, number + 100);
}

static void installRules(void *)
{
    setUp();
    vt_expectEq(svcBottomHalfInstall(8, record, nullptr), VDL_ERR_BAD_ARGUMENT, "number 8");
    vt_expectEq(svcBottomHalfInstall(0xFFFFFFFFu, record, nullptr), VDL_ERR_BAD_ARGUMENT, "number -1");
    vt_expectEq(svcBottomHalfInstall(3, record, argOf(3)), 0, "install 3");
    vt_expectEq(svcBottomHalfInstall(3, other, argOf(3)), VDL_ERR_REFUSED, "3 is taken");
    svcBottomHalfTrigger(3);
    vdlTaskSleep(1);
    expectCalls("3", "the first function stays");
    vt_expectEq(svcBottomHalfInstall(3, nullptr, argOf(9)), 0, "emptying 3");
    vt_expect(bhTable_g[3].func == nullptr && bhTable_g[3].arg == argOf(9), "empty, with the new argument");
    vt_expectEq(svcBottomHalfInstall(3, other, argOf(3)), 0, "install 3 again");
    resetCalls();
    svcBottomHalfTrigger(3);
    vdlTaskSleep(1);
    expectCalls("103", "the new function");
}

TEST(BottomHalf, InstallRules)
{
    EXPECT_CHILD_OK(svcRunLight(installRules, nullptr, 1, {}));
}

/* ---- How a trigger wakes the task ------------------------------------------------------------------ */

static int wakeRequests_s;

static void countingWakeHandler(std::uint32_t param)
{
    ++wakeRequests_s;
    svc_bottomHalfSoftInt(param);
}

static void triggerFromHandler(std::uint32_t)
{
    svcBottomHalfTrigger(2);
}

static void wakeUps(void *)
{
    setUp();
    /* watch software interrupt 1 on its way to the layer's handler */
    vdlSoftIntDelHandler(SVC_SOFTINT_BOTTOM_HALF);
    vdlSoftIntSetHandler(SVC_SOFTINT_BOTTOM_HALF, countingWakeHandler);
    vdlSoftIntSetHandler(3, triggerFromHandler);
    svcBottomHalfInstall(2, record, argOf(2));

    vdlTaskSleep(1);
    std::uint32_t before = tickCounter_g;
    svcBottomHalfTrigger(2);
    bool queued = vdl_softIntPending();
    std::uint32_t after = tickCounter_g;
    if (before == after) {
        vt_expect(queued, "a trigger from a task queues software interrupt 1");
        vt_expectEq(callCount_s, 0, "and does not run it at once");
    }
    vdlTaskSleep(1);
    expectCalls("2", "from a task");
    vt_expectEq(wakeRequests_s, 1, "woken through software interrupt 1");

    resetCalls();
    vdlSoftInt(3, 0);  /* its handler triggers at interrupt level */
    vdlTaskSleep(1);
    expectCalls("2", "from a handler");
    vt_expectEq(wakeRequests_s, 1, "a handler signals the semaphore directly");
}

TEST(BottomHalf, TriggerFromTaskAndFromHandler)
{
    EXPECT_CHILD_OK(svcRunLight(wakeUps, nullptr, 1, {}));
}

/* ---- Triggers from inside a pass ------------------------------------------------------------------- */

static bool retriggered_s;

static void retrigger(void *arg, std::uint32_t number)
{
    record(arg, number);
    if (!retriggered_s) {
        retriggered_s = true;
        svcBottomHalfTrigger(5);
        svcBottomHalfTrigger(1);
    }
}

static void insidePass(void *)
{
    setUp();
    svcBottomHalfInstall(1, retrigger, argOf(1));
    svcBottomHalfInstall(5, record, argOf(5));
    svcBottomHalfInstall(6, record, argOf(6));
    vdlSchedulerLock();
    svcBottomHalfTrigger(1);
    svcBottomHalfTrigger(6);
    vdlSchedulerUnlock();
    vdlTaskSleep(2);
    /* 5 and 1, triggered while 1 ran, wait for the next pass: 6 comes first */
    expectCalls("1 6 1 5", "triggers inside a pass");
}

TEST(BottomHalf, TriggerInsideARunningBottomHalf)
{
    EXPECT_CHILD_OK(svcRunLight(insidePass, nullptr, 1, {}));
}

/* ---- A full software-interrupt queue ----------------------------------------------------------------- */

static int fillerRuns_s;

static void filler(std::uint32_t)
{
    ++fillerRuns_s;
}

static void fullQueue(void *)
{
    setUp();
    svcBottomHalfInstall(2, record, argOf(2));
    svcBottomHalfInstall(3, record, argOf(3));
    vdlSoftIntSetHandler(5, filler);
    vdlTaskSleep(1);

    std::int32_t flags;
    arch_intDisable(&flags);  /* nothing runs the queue until the section ends */
    for (std::uint32_t i = 0; i < VDLCFG_MAX_PENDING_SOFTINTS; ++i) {
        vdlSoftInt(5, i);
    }
    vt_expect(!vdl_softIntQueue(5, 99), "the queue is full");
    svcBottomHalfTrigger(2);
    arch_intRestore(flags);

    vdlTaskSleep(2);
    vt_expectEq(fillerRuns_s, VDLCFG_MAX_PENDING_SOFTINTS, "the queued requests ran");
    expectCalls("2", "a trigger with the queue full still runs");
    vt_expectEq(bhPending_g, 0, "nothing stranded");
    svcBottomHalfTrigger(3);
    vdlTaskSleep(1);
    expectCalls("2 3", "later triggers wake the task as before");
}

TEST(BottomHalf, FullSoftIntQueueStrandsNothing)
{
    EXPECT_CHILD_OK(svcRunLight(fullQueue, nullptr, 1, {}));
}

/* ---- A trigger pre-empted on its way to the wake-up ------------------------------------------------- */

/*
 * The link-level seam: every call of the bottom halves' module to the kernel's
 * software-interrupt queue comes here first (-Wl,--wrap in this test's build). Once armed,
 * a request for software interrupt 1 made outside the critical section is held up there
 * for GAP_TICKS, as if an interrupt had switched the triggering task out at that very
 * point in favour of busier tasks. A request made inside the section cannot be held up,
 * since no interrupt gets in, and goes straight on.
 */
extern "C" bool __real__Z16vdl_softIntQueuejj(std::uint32_t intno, std::uint32_t param);

static constexpr std::uint32_t GAP_TICKS = 8;
static volatile bool gapArmed_s;
static int seamCalls_s;
static int heldInGap_s;

extern "C" bool __wrap__Z16vdl_softIntQueuejj(std::uint32_t intno, std::uint32_t param)
{
    if (intno == SVC_SOFTINT_BOTTOM_HALF && gapArmed_s) {
        ++seamCalls_s;
        if (taskLockCnt_g.load() == 0) {
            gapArmed_s = false;
            ++heldInGap_s;
            vdlTaskSleep(GAP_TICKS);
        }
    }
    return __real__Z16vdl_softIntQueuejj(intno, param);
}

static constexpr int LATE_TRIGGERS = 6;
static std::uint32_t triggeredAt_s[LATE_TRIGGERS];
static std::uint32_t ranAt_s[LATE_TRIGGERS];
static volatile int triggered_s;
static volatile int ran3_s;

static void stamp(void *arg, std::uint32_t number)
{
    record(arg, number);
    if (number == 3 && ran3_s < LATE_TRIGGERS) {
        ranAt_s[ran3_s++] = tickCounter_g;
    }
}

static void triggerThreeFromHandler(std::uint32_t)
{
    svcBottomHalfTrigger(3);
}

/* Raises software interrupt 6 once a tick; its handler triggers bottom half 3 at interrupt level. */
static void ticker(void *)
{
    for (int k = 0; k < LATE_TRIGGERS; ++k) {
        vdlTaskSleep(1);
        triggeredAt_s[k] = tickCounter_g;
        triggered_s = k + 1;
        vdlSoftInt(6, 0);
    }
    for (;;) {
        vdlTaskSleep(1000);
    }
}

static void preemptedTrigger(void *)
{
    setUp();
    svcBottomHalfInstall(2, stamp, argOf(2));
    svcBottomHalfInstall(3, stamp, argOf(3));
    vdlSoftIntSetHandler(6, triggerThreeFromHandler);
    vdlTaskSleep(1);
    svcTaskCreate(ticker, nullptr, 2, 0, "ticker");  /* first runs at this task's next scheduling point */

    gapArmed_s = true;
    svcBottomHalfTrigger(2);  /* from a task: the wake-up goes through software interrupt 1 */
    gapArmed_s = false;
    while (triggered_s < LATE_TRIGGERS) {
        vdlTaskSleep(1);
    }
    vdlTaskSleep(1);

    vt_expect(seamCalls_s >= 1, "the trigger's wake-up request went through the seam");
    vt_log("held in the gap: %d\n", heldInGap_s);
    for (int k = 0; k < LATE_TRIGGERS; ++k) {
        vt_log("trigger %d at tick %u, ran at %u\n", k, triggeredAt_s[k], k < ran3_s ? ranAt_s[k] : 0);
    }
    vt_expect(callCount_s >= 1 && calls_s[0] == 2, "bottom half 2 ran first");
    vt_expectEq(ran3_s, LATE_TRIGGERS, "every interrupt-level trigger of 3 got its own pass");
    for (int k = 0; k < LATE_TRIGGERS; ++k) {
        /* the bottom-half task runs at the scheduling point right after the handler */
        vt_expect(ranAt_s[k] - triggeredAt_s[k] <= 1, "bottom half 3 ran within a tick of its trigger");
    }
}

TEST(BottomHalf, PreemptedTriggerStrandsNoLaterTrigger)
{
    EXPECT_CHILD_OK(svcRunLight(preemptedTrigger, nullptr, 1, {}));
}
