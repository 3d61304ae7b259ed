/*
 * sema_test.cpp - counting semaphores.
 */
#include "objtest.h"

/* ---- Shared state of the scenarios (one kernel per child process) ------------------------ */

static VdlEvent *sema;
static VdlEvent *never;          /* a semaphore nobody signals: helpers park on it */
static volatile int ran;         /* how many helpers got past their wait */
static volatile int32_t result;  /* a helper's wait result */
static volatile uint32_t startedAt; /* tick at which a helper's timed wait began */
static volatile uint32_t doneAt;    /* tick at which it returned */
// Letters of the woken tasks in the order they ran; orderLen is both the next free index and the
// number of tasks that got through.
static char order[16];
static volatile int orderLen;

// Needs the event to exist before any helper gets here, so each scenario that spawns helpers
// creates it first. The log line tells a stray wake-up apart from a failed expectation.
static void park()
{
    vdlSemaWait(never, VDL_WAIT_FOREVER);
    vt_log("FAIL: parked helper woke\n");
    vt_finish(1);
}

/* ---- Count scripts --------------------------------------------------------------------- */

/* Ops: "p0"/"p1" poll (time-out 0) expecting that result, "s" signal. */
struct CountCase {
    const char *name;
    int32_t initial;
    const char *ops;
    int32_t finalCount;
};

// GoogleTest picks this overload up by argument type and prints the case name instead of the raw
// bytes of the struct.
static void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.name;
}

// A poll succeeds only at a count above 0. From -2, two signals reach 0 and the poll still fails;
// the third makes it 1, one poll takes that unit and the next fails, leaving 0. At the maximum a
// signal still returns 0 but adds nothing: from 0x7FFFFFFE three signals stop at 0x7FFFFFFF, and
// one poll brings it back to 0x7FFFFFFE.
static const CountCase countCases[] = {
    {"CountTwoAdmitsTwo", 2, "p0 p0 p1", 0},
    {"ZeroPollsFail", 0, "p1 s p0 p1", 0},
    {"SignalsAccumulate", 0, "s s s p0 p0 p0 p1", 0},
    {"NegativeNeedsExtraSignals", -2, "s s p1 s p0 p1", 0},
    {"SaturatesAtMax", 0x7FFFFFFF, "s s", 0x7FFFFFFF},
    {"ReachesMaxAndStays", 0x7FFFFFFE, "s s s p0", 0x7FFFFFFE},
};

// Plays one row of the table on a fresh semaphore. The free-event count is taken before the
// create, so the same number after the destroy shows that nothing leaked.
static void countScript(void *arg)
{
    const CountCase *c = static_cast<const CountCase *>(arg);
    int before = ot_freeEvents();
    VdlEvent *s = vdlSemaCreate(c->initial);
    vt_expect(s != nullptr, "created");
    vt_expectEq(ot_freeEvents(), before - 1, "one block taken");
    vt_expectEq(s->count, c->initial, "initial count");
    // Characters other than 's' and 'p', such as the blanks, are skipped.
    for (const char *op = c->ops; *op != '\0'; ++op) {
        if (*op == 's') {
            vt_expectEq(vdlSemaSignal(s), 0, "signal result");
        } else if (*op == 'p') {
            // Steps on to the digit after 'p', which is the expected result: '1' - '0' gives 1, a
            // poll that found no unit.
            ++op;
            vt_expectEq(vdlSemaWait(s, 0), *op - '0', "poll result");
        }
    }
    vt_expectEq(s->count, c->finalCount, "final count");
    vt_expectEq(s->waitGroups, 0, "a poll leaves no waiter behind");
    ot_expectConsistent("after the script");
    vdlSemaDestroy(s);
    vt_expectEq(ot_freeEvents(), before, "block given back");
    vt_finish(0);
}

class SemaCounts : public ::testing::TestWithParam<CountCase> {};
TEST_P(SemaCounts, Script)
{
    // The cast only fits the task's untyped argument; countScript turns it back into a const
    // pointer and does not write through it.
    VtResult r = vt_runKernel(countScript, const_cast<CountCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, SemaCounts, ::testing::ValuesIn(countCases),
                         [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

/* ---- Scenarios ----------------------------------------------------------------------- */

static void waitForeverThenPark(void *)
{
    // The result is stored before the counter goes up, so whoever sees ran change can read the
    // result that belongs to it.
    result = vdlSemaWait(sema, VDL_WAIT_FOREVER);
    ran = ran + 1;
    park();
}

// Two units let two waits through and the third blocks. The values right after the signal are
// copied into locals inside the lambda and checked outside it, because a tick in between could
// switch to the woken, more important task and make ran 1.
static void thirdWaiterBlocks(void *)
{
    never = vdlSemaCreate(0);
    VdlTask *third = nullptr;
    int ranAfterSignal = -1;
    bool readyAfterSignal = false;
    int32_t countAfterSignal = -1;
    ot_withinOneTick([&] {
        // The semaphore, ran and result are set anew inside the lambda, so each run of it starts
        // from the same state.
        sema = vdlSemaCreate(2);
        vt_expectEq(vdlSemaWait(sema, VDL_WAIT_FOREVER), 0, "first unit");
        vt_expectEq(vdlSemaWait(sema, VDL_WAIT_FOREVER), 0, "second unit");
        ran = 0;
        result = -9;
        // The helper outranks the main task and runs at once, so ran still being 0 afterwards
        // means that it blocked in its wait.
        third = ot_spawn(waitForeverThenPark, nullptr, OT_MAIN_PRIO + 5);
        vt_expectEq(ran, 0, "the third waiter blocks");
        vt_expect(ot_isWaiting(sema, third) && !ot_isReady(third), "the third waiter is in the wait masks");
        ot_expectConsistent("with a waiter");
        uint32_t start = ot_tickStart();
        vdlSemaSignal(sema);
        ranAfterSignal = ran;
        readyAfterSignal = ot_isReady(third) && !ot_isWaiting(sema, third);
        // The unit passes straight to the waiter: the count stays 0 instead of going to 1 and
        // back.
        countAfterSignal = sema->count;
        return start;
    });
    vt_expectEq(ranAfterSignal, 0, "the woken task does not run inside the signal");
    vt_expect(readyAfterSignal, "the woken task is ready");
    vt_expectEq(countAfterSignal, 0, "the unit went to the waiter");
    // A sleep of 0 ticks is enough to let the scheduler pick the ready, more important task.
    vdlTaskSleep(0);
    vt_expectEq(ran, 1, "the woken task ran at the next schedule step");
    vt_expectEq(result, 0, "its wait returned 0");
    vt_expectEq(sema->count, 0, "the count stays 0");
    ot_expectConsistent("at the end");
    vt_finish(0);
}

static int32_t timedTimeouts[] = {1, 3, 8};
static volatile int32_t timedTimeout;

// Reads the tick counter directly before and after the wait, so the difference is the length of
// the wait itself and not of the main task's polling.
static void timedWaiter(void *)
{
    startedAt = tickCounter_g;
    result = vdlSemaWait(sema, timedTimeout);
    doneAt = tickCounter_g;
    ran = ran + 1;
    park();
}

// One semaphore serves all three time-outs, so an expiry that left a waiter bit or a changed count
// behind would also spoil the next round.
static void timeoutExpires(void *)
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    for (int32_t timeout : timedTimeouts) {
        timedTimeout = timeout;
        ran = 0;
        ot_tickStart();
        VdlTask *waiter = ot_spawn(timedWaiter, nullptr, OT_MAIN_PRIO + 5);
        vt_expect(vdl_onSleepList(waiter), "a timed waiter is on the sleep list");
        // Sleeping instead of spinning gives up the processor; the waiter has the higher priority
        // and runs first once its time-out ends.
        while (ran == 0) {
            vdlTaskSleep(1);
        }
        vt_expectEq(result, 1, "an expired wait returns 1");
        // Unsigned subtraction stays right when the tick counter wraps: started at 0xFFFFFFFF and
        // done at 2 still gives 3.
        vt_expectEq(static_cast<int32_t>(doneAt - startedAt), timeout, "expires on the time-out's tick");
        vt_expect(!ot_isWaiting(sema, waiter), "the waiter's bit is cleared");
        vt_expectEq(sema->waitGroups, 0, "no waiter left");
        vt_expect(!vdl_onSleepList(waiter), "off the sleep list");
        vt_expectEq(sema->count, 0, "count unchanged");
        ot_expectConsistent("after an expiry");
    }
    vt_finish(0);
}

// Covers the gap between the tick that ends a time-out and the moment the waiter runs. In that gap
// the waiter is ready but still marked in the semaphore, so a signal gives it the unit and the
// wait must report 0, not 1.
static void signalRacesExpiryAtTaskLevel(void *)
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    timedTimeout = 3;
    uint32_t start = ot_tickStart();
    VdlTask *waiter = ot_spawn(timedWaiter, nullptr, OT_MAIN_PRIO + 5);
    // Comes after the spawn, because the waiter has to run first to start its timed wait.
    vdlSchedulerLock();
    ot_spinUntil(start + 3);
    /* The tick ended the time-out, but the lock keeps the waiter from running. */
    vt_expect(ot_isReady(waiter) && vdl_timedOut(waiter), "the time-out ran out");
    vt_expect(ot_isWaiting(sema, waiter), "the waiter's bit is still set");
    // Should the waiter return 1 after this, the unit would be gone: the count is 0 and nobody
    // received it.
    vdlSemaSignal(sema);
    vt_expectEq(sema->count, 0, "the unit is handed to the timed-out waiter");
    vdlSchedulerUnlock();
    vt_expectEq(ran, 1, "the waiter ran at the unlock");
    vt_expectEq(result, 0, "the wait returns 0: the unit is not lost");
    vt_expectEq(sema->count, 0, "and not counted twice");
    ot_expectConsistent("after the race");
    vt_finish(0);
}

// The same race with the signal coming from a timer: timer and wait are both set to three ticks
// and start in the same tick, so both fall due together.
static void signalRacesExpiryFromTimer(void *)
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    VdlTimer *timer = vdlTimerCreate();
    vdlTimerSet(timer, sema, 3, 0);
    timedTimeout = 3;
    uint32_t start = ot_tickStart();
    vdlTimerStart(timer);
    ot_spawn(timedWaiter, nullptr, OT_MAIN_PRIO + 5);
    while (ran == 0) {
        vdlTaskSleep(1);
    }
    vt_expectEq(static_cast<int32_t>(doneAt - start), 3, "signal and expiry in one tick");
    vt_expectEq(result, 0, "the timer's unit reached the waiter");
    // Together with the result 0 this shows that the unit was delivered exactly once.
    vt_expectEq(sema->count, 0, "no unit left over");
    vt_finish(0);
}

// Records the first letter of its argument. The slot is written before orderLen moves on, so the
// entries below orderLen are complete.
static void orderedWaiter(void *arg)
{
    vdlSemaWait(sema, VDL_WAIT_FOREVER);
    order[orderLen] = *static_cast<const char *>(arg);
    orderLen = orderLen + 1;
    park();
}

static void higherPriorityWokenFirst(void *)
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    /* Started in this order: low first, then high, then the middle one. */
    ot_spawn(orderedWaiter, const_cast<char *>("L"), OT_MAIN_PRIO + 2);
    ot_spawn(orderedWaiter, const_cast<char *>("H"), OT_MAIN_PRIO + 8);
    ot_spawn(orderedWaiter, const_cast<char *>("M"), OT_MAIN_PRIO + 5);
    // The sleep after each signal lets the woken task record its letter before the next one is
    // woken, so the letters show the order of the wake-ups.
    for (int i = 0; i < 3; ++i) {
        vdlSemaSignal(sema);
        vdlTaskSleep(0);
    }
    vt_expectEq(orderLen, 3, "all three woken");
    vt_expect(order[0] == 'H' && order[1] == 'M' && order[2] == 'L', "woken by priority, not by arrival");
    vt_finish(0);
}

/* ---- Which of several waiters of one priority a signal wakes ------------------------------- */

/*
 * Three waiters of one priority, waiting in the order of their slots. A signal wakes the
 * first of them found from the priority's round-robin start, searching the slots upward
 * and wrapping, whoever waited longest, and leaves the start where it was. The start is
 * placed at a waiter's slot or one slot after it.
 */
struct WakeOrderCase {
    const char *name;
    int startAt;      /* the waiter at whose slot the start is placed */
    uint32_t offset;  /* slots after it */
    int woken;
};

static void PrintTo(const WakeOrderCase &c, std::ostream *os)
{
    *os << c.name;
}

// Waiters 0, 1 and 2 are A, B and C. A start one slot after B no longer finds B and reaches C; one
// slot after C it finds nobody above, wraps and reaches A.
static const WakeOrderCase wakeOrderCases[] = {
    {"StartAtTheFirst", 0, 0, 0},
    {"StartAtTheSecond", 1, 0, 1},
    {"StartJustAfterTheSecond", 1, 1, 2},
    {"StartAtTheLast", 2, 0, 2},
    {"StartAfterTheLastWraps", 2, 1, 0},
};

// Queues three equal waiters, moves the round-robin start by hand, signals once and checks who
// became ready. The scheduler lock holds the woken task back, so the masks can be read before it
// changes them.
static void wakeOrder(void *arg)
{
    const WakeOrderCase *c = static_cast<const WakeOrderCase *>(arg);
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    static const char *const names[] = {"A", "B", "C"};
    VdlTask *waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = ot_spawn(orderedWaiter, const_cast<char *>(names[i]), OT_MAIN_PRIO + 5);
        vt_expect(ot_isWaiting(sema, waiters[i]), "the waiter waits");
    }
    // The round-robin start is kept per group, so the one value set below governs all three only
    // if they share a group.
    const uint32_t g = waiters[0]->group;
    vt_expect(waiters[1]->group == g && waiters[2]->group == g, "one group");
    // The expected waiters rest on this order: the search goes up through the slots, and A, B, C
    // must lie in that direction.
    vt_expect(waiters[0]->bitmask < waiters[1]->bitmask && waiters[1]->bitmask < waiters[2]->bitmask,
              "slots in the order of creation");
    // The bitmask has a single bit set, and counting its trailing zeros gives the slot number: 0x4
    // is slot 2.
    const uint32_t slot = static_cast<uint32_t>(__builtin_ctz(waiters[c->startAt]->bitmask));
    vdlSchedulerLock();
    int32_t flags;
    // Interrupts stay off while the scheduler's own variable is changed and read back, so the
    // value kept for the later comparison is the one written here.
    arch_intDisable(&flags);
    // The remainder wraps the position: one after slot VDL_SLOTS - 1 is slot 0.
    rrStart_g[g] = (slot + c->offset) % VDL_SLOTS;
    const uint32_t start = rrStart_g[g];
    arch_intRestore(flags);
    vdlSemaSignal(sema);
    for (int i = 0; i < 3; ++i) {
        vt_expectEq(ot_isReady(waiters[i]), i == c->woken, "only the waiter found from the start is woken");
        vt_expectEq(ot_isWaiting(sema, waiters[i]), i != c->woken, "the others wait on");
    }
    vt_expectEq(rrStart_g[g], start, "the wake-up leaves the round-robin start");
    // The woken task runs here and stores its letter; the other two stay blocked, hence a single
    // entry in the order.
    vdlSchedulerUnlock();
    vt_expectEq(orderLen, 1, "one waiter ran");
    vt_expectEq(order[0], *names[c->woken], "the woken one");
    ot_expectConsistent("after the wake-up");
    vt_finish(0);
}

class SemaWakeOrder : public ::testing::TestWithParam<WakeOrderCase> {};
TEST_P(SemaWakeOrder, EqualPriorityWaiters)
{
    VtResult r = vt_runKernel(wakeOrder, const_cast<WakeOrderCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, SemaWakeOrder, ::testing::ValuesIn(wakeOrderCases),
                         [](const ::testing::TestParamInfo<WakeOrderCase> &info) { return std::string(info.param.name); });

// Creates as many waiters as wake-ups may be deferred. They outrank the main task, so each is
// already blocked when the next one is spawned.
static void tenWaiters()
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    for (int i = 0; i < VDLCFG_MAX_DEFERRED_WAKEUPS; ++i) {
        ot_spawn(waitForeverThenPark, nullptr, OT_MAIN_PRIO + 5);
    }
}

// With a limit of N, the first N - 1 signals only make a waiter ready and raise wakeupCount_g. The
// Nth switches inside the signal, and as all N waiters outrank the main task, they have all run
// when it returns.
static void tenthWakeupSchedules(void *)
{
    int ranAfter[VDLCFG_MAX_DEFERRED_WAKEUPS];
    int32_t countedAfter[VDLCFG_MAX_DEFERRED_WAKEUPS];
    ot_withinOneTick([&] {
        ran = 0;
        tenWaiters();
        uint32_t start = ot_tickStart();
        for (int i = 0; i < VDLCFG_MAX_DEFERRED_WAKEUPS; ++i) {
            vdlSemaSignal(sema);
            // Stored now and checked later, since a tick during the loop could also cause a switch
            // and blur what the signal itself did.
            ranAfter[i] = ran;
            countedAfter[i] = wakeupCount_g;
        }
        return start;
    });
    // Stops one short of the limit: the last entry is the signal that switches and has its own
    // checks below.
    for (int i = 0; i + 1 < VDLCFG_MAX_DEFERRED_WAKEUPS; ++i) {
        vt_expectEq(ranAfter[i], 0, "a deferred wake-up does not switch");
        vt_expectEq(countedAfter[i], i + 1, "wake-ups counted");
    }
    vt_expectEq(ranAfter[VDLCFG_MAX_DEFERRED_WAKEUPS - 1], VDLCFG_MAX_DEFERRED_WAKEUPS,
                "the tenth wake-up switched at once");
    vt_expectEq(countedAfter[VDLCFG_MAX_DEFERRED_WAKEUPS - 1], 0, "the pick cleared the count");
    ot_expectConsistent("after ten wake-ups");
    vt_finish(0);
}

// The scheduler lock outweighs the limit on deferred wake-ups. N + 2 signals meet N waiters: the
// first N wake one each, the other two find nobody and raise the count to 2.
static void tenthWakeupUnderLockWaits(void *)
{
    tenWaiters();
    vdlSchedulerLock();
    for (int i = 0; i < VDLCFG_MAX_DEFERRED_WAKEUPS + 2; ++i) {
        vdlSemaSignal(sema);
    }
    vt_expectEq(ran, 0, "no switch under the scheduler lock");
    vt_expectEq(sema->count, 2, "two signals without a waiter counted");
    vdlSchedulerUnlock();
    vt_expectEq(ran, VDLCFG_MAX_DEFERRED_WAKEUPS, "the unlock switched to the woken tasks");
    vt_finish(0);
}

// A destroy that finds a waiter leaves the semaphore usable, and the block goes back only with a
// later destroy, once the waiter has left.
static void destroyKeepsBlockWithWaiter(void *)
{
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    VdlTask *waiter = ot_spawn(waitForeverThenPark, nullptr, OT_MAIN_PRIO + 5);
    // Taken after the semaphore and the helper exist, so a block given back shows as one more than
    // this.
    int before = ot_freeEvents();
    vdlSemaDestroy(sema);
    vt_expectEq(ot_freeEvents(), before, "a block with a waiter stays in use");
    vt_expect(ot_isWaiting(sema, waiter), "the waiter still waits on it");
    vdlSemaSignal(sema);
    vdlTaskSleep(0);
    vt_expectEq(ran, 1, "the semaphore still works");
    vdlSemaDestroy(sema);
    vt_expectEq(ot_freeEvents(), before + 1, "without waiters it goes back");
    // The same address comes back, so a stale pointer to a destroyed semaphore may soon refer to a
    // new one.
    vt_expect(vdlSemaCreate(5) == sema, "and is the next block taken");
    vt_finish(0);
}

// The scheduler lock forbids only waits that would block. The count goes from 1 to 0, the poll
// fails, the signal makes it 1 again, and the wait with time-out 5 takes that unit at once.
static void noBlockUnderLock(void *)
{
    sema = vdlSemaCreate(1);
    vdlSchedulerLock();
    vt_expectEq(vdlSemaWait(sema, VDL_WAIT_FOREVER), 0, "a unit is there: no block needed");
    vt_expectEq(vdlSemaWait(sema, 0), 1, "time-out 0 only looks");
    vt_expectEq(vdlSemaSignal(sema), 0, "signal under the lock");
    vt_expectEq(vdlSemaWait(sema, 5), 0, "and the unit is taken again");
    vdlSchedulerUnlock();
    vt_finish(0);
}

/* ---- Signals made while a signal runs ---------------------------------------------------- */

/*
 * A signal at task level with a software interrupt pending runs the handler, and may
 * switch to a more important task, before it takes effect. Whatever signals the
 * semaphore meanwhile (the handler, that task, a timer expiring while the task runs)
 * must add its own unit to the caller's.
 */
struct InsideCase {
    const char *name;
    int handlerSignals;   /* signals made by the software-interrupt handler */
    char helper;          /* '-' none; 's' a more important task signals; 't' it runs while a timer expires */
    // One for the caller's own signal, plus handlerSignals, plus one if there is a helper: 1 + 1 +
    // 1 = 3 for the last case.
    int32_t finalCount;
};

static void PrintTo(const InsideCase &c, std::ostream *os)
{
    *os << c.name;
}

static const InsideCase insideCases[] = {
    {"HandlerSignalsOnce", 1, '-', 2},
    {"HandlerSignalsTwice", 2, '-', 3},
    {"SwitchedToTaskSignals", 0, 's', 2},
    {"TimerExpiresWhileSwitchedAway", 0, 't', 2},
    {"HandlerAndSwitchedToTaskSignal", 1, 's', 3},
};

// Kept in statics because the interrupt handler and the helper get no pointer to the case.
static const InsideCase *insideCase;
static VdlEvent *gate;
// Null means that no timer takes part; the handler and the main loop both test it.
static VdlTimer *insideTimer;
static volatile int helperRan;
static volatile int32_t firedBefore; /* timer state seen inside the signal, before the switch */
static volatile int handlerRan;

// Notes the timer's state before adding its units. This is the last look before the helper gets to
// run, so it shows whether the timer was early.
static void insideHandler(uint32_t)
{
    handlerRan = handlerRan + 1;
    if (insideTimer != nullptr) {
        firedBefore = insideTimer->fired;
    }
    for (int i = 0; i < insideCase->handlerSignals; ++i) {
        vdlSemaSignal(sema);
    }
}

// Waits at the gate until the main task lets it go, so that it becomes ready without running
// before the signal under test.
static void insideHelper(void *)
{
    vdlSemaWait(gate, VDL_WAIT_FOREVER);
    helperRan = 1;
    if (insideCase->helper == 's') {
        vdlSemaSignal(sema);
    } else {
        // The timer is set to one tick and started in the tick startedAt, so spinning to startedAt
        // + 1 holds the processor until it has expired.
        ot_spinUntil(startedAt + 1); /* the timer expires in this tick */
    }
    park();
}

// The order of the set-up makes the case: the helper blocks at the gate, the timer starts at the
// beginning of a tick, the gate opens, the software interrupt is left pending, and only then comes
// the signal that has to absorb all of it.
static void signalInsideSignal(void *arg)
{
    insideCase = static_cast<const InsideCase *>(arg);
    // Created once, outside the loop, because helpers of an earlier try stay parked on it while
    // the next try builds a new semaphore and gate.
    never = vdlSemaCreate(0);
    vdlSoftIntSetHandler(OT_SOFTINT, insideHandler);
    for (int tries = 0; tries < 3; ++tries) {
        sema = vdlSemaCreate(0);
        gate = vdlSemaCreate(0);
        helperRan = 0;
        handlerRan = 0;
        firedBefore = 0;
        if (insideCase->helper != '-') {
            ot_spawn(insideHelper, nullptr, OT_MAIN_PRIO + 5);
        }
        if (insideCase->helper == 't') {
            insideTimer = vdlTimerCreate();
            vdlTimerSet(insideTimer, sema, 1, 0);
        }
        // Starting right after a tick leaves nearly the whole tick for the steps up to the signal,
        // before a one-tick timer can expire.
        startedAt = ot_tickStart();
        if (insideTimer != nullptr) {
            vdlTimerStart(insideTimer);
        }
        if (insideCase->helper != '-') {
            vdlSemaSignal(gate); /* the helper is ready, but nothing switches yet */
        }
        vdlSoftInt(OT_SOFTINT, 0);
        vdlSemaSignal(sema);
        vt_expectEq(handlerRan, 1, "the handler ran inside the signal");
        vt_expectEq(helperRan, insideCase->helper != '-' ? 1 : 0, "the helper ran inside the signal");
        // An early timer added its unit before the signal began, so the count would prove nothing
        // about the overlap. The try is dropped and a new timer made, at most three times.
        if (firedBefore != 0) {
            vt_log("the timer expired before the signal: again\n");
            vdlTimerDestroy(insideTimer);
            // Cleared so that the next round does not see the destroyed timer before it makes its
            // own.
            insideTimer = nullptr;
            continue;
        }
        if (insideTimer != nullptr) {
            vt_expectEq(vdlTimerFired(insideTimer), 1, "the timer expired while the helper ran");
        }
        // A signal that read the count, let the others run and then stored its old value plus one
        // would end at 1 here.
        vt_expectEq(sema->count, insideCase->finalCount, "every signal counted");
        vt_expectEq(sema->waitGroups, 0, "nobody waits");
        ot_expectConsistent("after the signals");
        vt_finish(0);
    }
    vt_log("FAIL: the timer always expired before the signal\n");
    vt_finish(1);
}

class SemaSignalInsideSignal : public ::testing::TestWithParam<InsideCase> {};
TEST_P(SemaSignalInsideSignal, NoUnitLost)
{
    // The exit code carries the verdict of the child process; its output is added to the message
    // when the code is not 0.
    VtResult r = vt_runKernel(signalInsideSignal, const_cast<InsideCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, SemaSignalInsideSignal, ::testing::ValuesIn(insideCases),
                         [](const ::testing::TestParamInfo<InsideCase> &info) { return std::string(info.param.name); });

static const OtScenario scenarios[] = {
    {"ThirdWaiterBlocksUntilSignal", thirdWaiterBlocks, 0},
    {"TimeoutExpiresOnItsTick", timeoutExpires, 0},
    {"SignalRacingExpiryAtTaskLevel", signalRacesExpiryAtTaskLevel, 0},
    {"SignalRacingExpiryFromTimer", signalRacesExpiryFromTimer, 0},
    {"HigherPriorityWokenFirst", higherPriorityWokenFirst, 0},
    {"TenthWakeupSchedules", tenthWakeupSchedules, 0},
    {"TenthWakeupUnderLockWaits", tenthWakeupUnderLockWaits, 0},
    {"DestroyKeepsBlockWithWaiter", destroyKeepsBlockWithWaiter, 0},
    {"NoBlockNeededUnderLock", noBlockUnderLock, 0},
};
OT_SCENARIOS(SemaScenario, scenarios);

/* ---- Checks ----------------------------------------------------------------------------- */

static void destroyNull(void *)
{
    vdlSemaDestroy(nullptr);
    ot_checkMissed();
}

static void waitNull(void *)
{
    vdlSemaWait(nullptr, 0);
    ot_checkMissed();
}

// A unit is there and the time-out is 0, so this wait would not block; the check must refuse it at
// interrupt level all the same.
static void waitAtInterruptLevel(void *)
{
    sema = vdlSemaCreate(1);
    ot_atInterruptLevel([] { vdlSemaWait(sema, 0); });
    ot_checkMissed();
}

// With no unit and a time-out of 5 the call has to block, which sets it apart from the waits that
// noBlockUnderLock allows.
static void waitUnderLock(void *)
{
    sema = vdlSemaCreate(0);
    vdlSchedulerLock();
    vdlSemaWait(sema, 5);
    ot_checkMissed();
}

static void signalNull(void *)
{
    vdlSemaSignal(nullptr);
    ot_checkMissed();
}

// The free count proves that the first destroy worked, so the failed check belongs to the second.
static void destroyTwice(void *)
{
    sema = vdlSemaCreate(0);
    int before = ot_freeEvents();
    vdlSemaDestroy(sema);
    vt_expectEq(ot_freeEvents(), before + 1, "the first destroy gives the block back");
    vdlSemaDestroy(sema);
    ot_checkMissed();
}

static void destroyAfterWaiterLeftThenAgain(void *)
{
    /* A destroy that found a waiter left the block in use: the next one gives it back,
       and only a third one is a mistake. */
    sema = vdlSemaCreate(0);
    never = vdlSemaCreate(0);
    ot_spawn(waitForeverThenPark, nullptr, OT_MAIN_PRIO + 5);
    vdlSemaDestroy(sema);
    vdlSemaSignal(sema);
    // Lets the woken waiter run and leave the semaphore, so the next destroy finds nobody on it.
    vdlTaskSleep(0);
    int before = ot_freeEvents();
    vdlSemaDestroy(sema);
    vt_expectEq(ot_freeEvents(), before + 1, "given back once the waiter left");
    vdlSemaDestroy(sema);
    ot_checkMissed();
}

// Each row names the check that must stop the call. Two rows expect the same one: a second destroy
// fails alike whether or not an earlier destroy had found a waiter.
static const OtCheck checks[] = {
    {"DestroyNull", destroyNull, "vdlSemaDestroy: semaphore valid", 1492},
    {"DestroyTwice", destroyTwice, "vdlSemaDestroy: semaphore in use", 1493},
    {"DestroyAgainAfterWaiterLeft", destroyAfterWaiterLeftThenAgain, "vdlSemaDestroy: semaphore in use", 1493},
    {"WaitNull", waitNull, "vdlSemaWait: semaphore valid", 1577},
    {"WaitAtInterruptLevel", waitAtInterruptLevel, "vdlSemaWait: not in an interrupt", 1582},
    {"WaitUnderSchedulerLock", waitUnderLock, "vdlSemaWait: scheduler not locked", 1583},
    {"SignalNull", signalNull, "vdlSemaSignal: semaphore valid", 1652},
};
OT_CHECKS(SemaCheck, checks);
