/*
 * flags_test.cpp - flag sets.
 */
#include "objtest.h"

/* ---- Shared state of the scenarios ------------------------------------------------------- */

static VdlEvent *flags;
// Semaphore created with count 0 that nothing here signals, so a wait on it without a time-out
// keeps a finished helper off the processor.
static VdlEvent *never;
// Result of the helper's last call: a flag number from orderedGetter, a mask from the vdlFlagWait
// helpers.
static volatile int32_t got;
static volatile uint32_t startedAt;
static volatile uint32_t doneAt;
// Counts helpers whose wait returned. No scenario here resets it, so each relies on finding it at
// zero.
static volatile int ran;
static char order[8];
static volatile int orderLen;

// Helpers end here instead of returning, because a task that returns gives up its task block and
// the scenario still inspects that block's masks and sleep-list state.
static void park()
{
    vdlSemaWait(never, VDL_WAIT_FOREVER);
    vt_finish(1);
}

// Must come before any helper is spawned: the helpers wait on flags and then on never, and the
// more important ones do so before ot_spawn returns.
static void setUp()
{
    flags = vdlFlagCreate();
    never = vdlSemaCreate(0);
    vt_expect(flags != nullptr && never != nullptr, "created");
    vt_expectEq(flags->count, 0, "no flag set at creation");
}

/* ---- Set and take, without waiting -------------------------------------------------------- */

/* Sets the flags of setMask one by one, then takes with the given call. */
struct TakeCase {
    const char *name;
    // Only bits 0 to 30 are usable: takeScript stops at flag 30, so a case with bit 31 would fail
    // its check of the count.
    uint32_t setMask;
    char call;         /* 'l' vdlFlagGet lowest, 'a' vdlFlagGet with mode, 'w' vdlFlagWait(0) */
    int32_t mode;
    // A flag number when the lowest is taken, a mask when all are. A result of 0 is therefore a
    // real flag in LowestIsFlagZero but means nothing was set in WaitZeroWithNoneSet.
    int32_t expected;
    int32_t remaining;
};

static void PrintTo(const TakeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Flags 3 and 5 make the mask 0x28. Taking the lowest returns the number 3 and leaves 0x20, while
// taking all returns 0x28 and leaves 0. The only case with no flag set uses the wait with time-out
// 0, since vdlFlagGet would wait for a set that nobody makes.
static const TakeCase takeCases[] = {
    {"LowestOfThreeAndFive", (1u << 3) | (1u << 5), 'l', VDL_FLAGS_LOWEST, 3, 1 << 5},
    {"AllOfThreeAndFive", (1u << 3) | (1u << 5), 'a', VDL_FLAGS_ALL, 0x28, 0},
    {"AnyNonzeroModeTakesAll", (1u << 0) | (1u << 7), 'a', 7, 0x81, 0},
    {"LowestIsFlagZero", (1u << 0) | (1u << 30), 'l', VDL_FLAGS_LOWEST, 0, 1 << 30},
    {"FlagThirtyIsTheLast", 1u << 30, 'l', VDL_FLAGS_LOWEST, 30, 0},
    {"WaitZeroTakesAll", (1u << 2) | (1u << 6), 'w', 0, 0x44, 0},
    {"WaitZeroWithNoneSet", 0, 'w', 0, 0, 0},
};

static void takeScript(void *arg)
{
    const TakeCase *c = static_cast<const TakeCase *>(arg);
    setUp();
    // vdlFlagSet takes a flag number, not a mask, so each bit needs its own call. The count read
    // afterwards shows that later sets add to earlier ones.
    for (uint32_t n = 0; n < 31; ++n) {
        if ((c->setMask >> n) & 1u) {
            vt_expectEq(vdlFlagSet(flags, n), 0, "set result");
        }
    }
    vt_expectEq(flags->count, static_cast<int32_t>(c->setMask), "flags set");
    // Only 'w' is told apart here; 'l' and 'a' both go to vdlFlagGet and differ just by mode.
    int32_t r = c->call == 'w' ? vdlFlagWait(flags, 0) : vdlFlagGet(flags, c->mode);
    vt_expectEq(r, c->expected, "taken");
    vt_expectEq(flags->count, c->remaining, "left set");
    vt_expectEq(flags->waitGroups, 0, "no waiter");
    vt_finish(0);
}

class FlagTake : public ::testing::TestWithParam<TakeCase> {};
TEST_P(FlagTake, Script)
{
    // The task argument is a plain void pointer, so const has to be cast away; takeScript casts it
    // back and only reads the case.
    VtResult r = vt_runKernel(takeScript, const_cast<TakeCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, FlagTake, ::testing::ValuesIn(takeCases),
                         [](const ::testing::TestParamInfo<TakeCase> &info) { return std::string(info.param.name); });

/* ---- Scenarios ---------------------------------------------------------------------------- */

static void numberAboveThirtyRefused(void *)
{
    setUp();
    // 31 is the first number past the range. 32 could wrap round to flag 0 in a shift, and the two
    // large values would pass as negative numbers in a signed comparison. The count check catches
    // a flag set by such a wrap.
    for (uint32_t number : {31u, 32u, 0x80000000u, 0xFFFFFFFFu}) {
        vt_expectEq(vdlFlagSet(flags, number), VDL_ERR_BAD_ARGUMENT, "refused");
        vt_expectEq(flags->count, 0, "nothing set");
    }
    vt_expectEq(vdlFlagSet(flags, 30), 0, "30 is accepted");
    vt_expectEq(flags->count, 1 << 30, "bit 30 set");
    vt_finish(0);
}

// Has to be set before the waiter is spawned, because the waiter outranks the main task and reads
// it at once.
static volatile int32_t waitTimeout;

static void timedFlagWaiter(void *)
{
    startedAt = tickCounter_g;
    got = vdlFlagWait(flags, waitTimeout);
    doneAt = tickCounter_g;
    // Written last, so a main task that sees ran change also finds got and doneAt filled in.
    ran = ran + 1;
    park();
}

static void waitTimesOut(void *)
{
    setUp();
    waitTimeout = 6;
    // Starting just after a tick leaves nearly a whole tick for the waiter to read startedAt and
    // begin its wait, so both count from the same tick.
    ot_tickStart();
    VdlTask *waiter = ot_spawn(timedFlagWaiter, nullptr, OT_MAIN_PRIO + 5);
    while (ran == 0) {
        vdlTaskSleep(1);
    }
    vt_expectEq(got, 0, "no flag in time");
    // With startedAt at 100 the wait has to return at 106, neither a tick early nor a tick late.
    vt_expectEq(static_cast<int32_t>(doneAt - startedAt), 6, "returns on the time-out's tick");
    // A timed wait is recorded in two places, the event's masks and the sleep list, and the
    // time-out has to clear both.
    vt_expect(!ot_isWaiting(flags, waiter) && !vdl_onSleepList(waiter), "no trace left");
    ot_expectConsistent("after the time-out");
    vt_finish(0);
}

static void waitWokenBeforeTimeout(void *)
{
    setUp();
    waitTimeout = 40;
    ot_tickStart();
    VdlTask *waiter = ot_spawn(timedFlagWaiter, nullptr, OT_MAIN_PRIO + 5);
    vdlTaskSleep(2);
    vdlFlagSet(flags, 4);
    // The set only makes the waiter ready. This call is the scheduling point at which the more
    // important waiter gets the processor.
    vdlTaskSleep(0);
    vt_expectEq(ran, 1, "woken by the set");
    vt_expectEq(got, 1 << 4, "got the flag");
    vt_expect(static_cast<int32_t>(doneAt - startedAt) < 40, "before the time-out");
    // Here the set ended the wait, so it is the sleep-list entry that could be left behind and
    // wake the task later from some other wait.
    vt_expect(!vdl_onSleepList(waiter) && !ot_isWaiting(flags, waiter), "off the sleep list and masks");
    vt_expectEq(flags->count, 0, "taken");
    ot_expectConsistent("after the wake-up");
    vt_finish(0);
}

static void waitForeverWaiter(void *)
{
    got = vdlFlagWait(flags, VDL_WAIT_FOREVER);
    ran = ran + 1;
    park();
}

/* ---- Flags taken by another task before the woken waiter runs -------------------------------- */

/*
 * Each theft: a set under the scheduler lock wakes the waiter, and this task takes the
 * flag before the waiter runs. The waiter must wait on after every theft, with its first
 * time-out still running, then get the flag set after the thefts or return 0 on its own
 * time-out's tick.
 */
struct TheftCase {
    const char *name;
    int thefts;
    int32_t timeout;
    bool setAfter;     /* a flag is set after the thefts, before the time-out */
};

static void PrintTo(const TheftCase &c, std::ostream *os)
{
    *os << c.name;
}

// In the timed cases 10 ticks leave room for the thefts, the two-tick sleep and the final set. The
// case without a time-out checks that waiting again does not put the task on the sleep list.
static const TheftCase theftCases[] = {
    {"OnceThenTimesOut", 1, 10, false},
    {"TwiceThenTimesOut", 2, 10, false},
    {"TwiceThenGetsTheFlag", 2, 10, true},
    {"TwiceWithoutTimeoutThenGetsTheFlag", 2, VDL_WAIT_FOREVER, true},
};

static void stolenFlagsWaitAgain(void *arg)
{
    const TheftCase *c = static_cast<const TheftCase *>(arg);
    setUp();
    waitTimeout = c->timeout;
    ot_tickStart();
    VdlTask *waiter = ot_spawn(timedFlagWaiter, nullptr, OT_MAIN_PRIO + 5);
    bool timed = c->timeout != VDL_WAIT_FOREVER;
    for (int theft = 0; theft < c->thefts; ++theft) {
        // Without the lock the waiter, which is more important, could run at a scheduling point
        // between the set and the theft and take the flag itself.
        vdlSchedulerLock();
        vdlFlagSet(flags, 1);
        vt_expect(ot_isReady(waiter), "woken");
        // Time-out 0 is allowed under the lock because it does not wait. The result is the mask of
        // flag 1, which is 2.
        vt_expectEq(vdlFlagWait(flags, 0), 2, "taken before the waiter runs");
        // The waiter runs inside this call, finds no flag and waits again before the unlock
        // returns, so the checks below see it back in its wait.
        vdlSchedulerUnlock();
        vt_expectEq(ran, 0, "the waiter found nothing and waits again");
        vt_expect(ot_isWaiting(flags, waiter), "in the masks again");
        vt_expectEq(vdl_onSleepList(waiter), timed, "its time-out still running");
    }
    if (c->setAfter) {
        vdlTaskSleep(2);
        vt_expectEq(ran, 0, "still waiting");
        vdlFlagSet(flags, 6);
        vdlTaskSleep(0);
        vt_expectEq(ran, 1, "woken by the set");
        vt_expectEq(got, 1 << 6, "with the flag");
        // This limit also holds for the case without a time-out, as the set follows the start by
        // only a few ticks.
        vt_expect(static_cast<int32_t>(doneAt - startedAt) < 10, "before the time-out");
        vt_expect(!vdl_onSleepList(waiter), "off the sleep list");
    } else {
        while (ran == 0) {
            vdlTaskSleep(1);
        }
        vt_expectEq(got, 0, "then times out");
        // The time-out counts from the first wait: started at 100, it ends at 110 however many
        // thefts came between. A wait that began its 10 ticks anew in a later tick would end too
        // late.
        vt_expectEq(static_cast<int32_t>(doneAt - startedAt), c->timeout, "on the first time-out's tick");
    }
    vt_expect(!ot_isWaiting(flags, waiter), "no trace in the masks");
    ot_expectConsistent("after the waits");
    vt_finish(0);
}

class FlagStolen : public ::testing::TestWithParam<TheftCase> {};
TEST_P(FlagStolen, WaitsOn)
{
    VtResult r = vt_runKernel(stolenFlagsWaitAgain, const_cast<TheftCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, FlagStolen, ::testing::ValuesIn(theftCases),
                         [](const ::testing::TestParamInfo<TheftCase> &info) { return std::string(info.param.name); });

/* ---- Software interrupts inside a set ------------------------------------------------------ */

/*
 * A software interrupt queued at task level runs inside the next set, after the flag is
 * set and before the waiter is taken: its handler finds the flag set and the waiter still
 * in the masks.
 */
static VdlTask *setWaiter;
static volatile int handlerRuns;
static volatile int32_t flagsInHandler;
static volatile bool waitingInHandler;

// Only records what it sees; the main task checks the values once the set has returned.
static void inspectingHandler(uint32_t)
{
    handlerRuns = handlerRuns + 1;
    flagsInHandler = flags->count;
    waitingInHandler = ot_isWaiting(flags, setWaiter);
}

static void softIntRunsInsideSet(void *)
{
    setUp();
    vdlSoftIntSetHandler(OT_SOFTINT, inspectingHandler);
    int runsInside = -1;
    bool wokenInside = false;
    // A tick during the set could run the handler or the woken waiter by itself, so only an
    // attempt without one shows what the set did.
    ot_withinOneTick([&] {
        // Cleared in every attempt, or a handler run from a discarded attempt would make the count
        // 2.
        handlerRuns = 0;
        waitingInHandler = false;
        flagsInHandler = 0;
        setWaiter = ot_spawn(waitForeverWaiter, nullptr, OT_MAIN_PRIO + 5);
        // The waiter is already blocked by now, so the timed part holds just the queued interrupt,
        // the set and the readings after it.
        uint32_t start = ot_tickStart();
        vt_expect(ot_isWaiting(flags, setWaiter), "the waiter waits");
        vdlSoftInt(OT_SOFTINT, 0);
        vdlFlagSet(flags, 3);
        // Read before any other kernel call, so that a count of 1 can only come from the set.
        runsInside = handlerRuns;
        wokenInside = ot_isReady(setWaiter);
        return start;
    });
    vt_expectEq(runsInside, 1, "the handler ran inside the set");
    vt_expectEq(flagsInHandler, 1 << 3, "after the flag was set");
    vt_expect(waitingInHandler, "before the waiter was taken");
    vt_expect(wokenInside, "the set woke the waiter");
    vdlTaskSleep(0);
    vt_expectEq(got, 1 << 3, "which took the flag");
    ot_expectConsistent("after the set");
    vt_finish(0);
}

static void orderedGetter(void *arg)
{
    // Kept in a local until the order is recorded; two getters share got, and the scenario
    // compares it with the flag set last.
    int32_t n = vdlFlagGet(flags, VDL_FLAGS_LOWEST);
    order[orderLen] = *static_cast<const char *>(arg);
    orderLen = orderLen + 1;
    got = n;
    park();
}

static void eachSetWakesOneWaiter(void *)
{
    setUp();
    // The less important task waits first, so waking by arrival order would pick L and fail the
    // check. Both outrank the main task and are waiting when ot_spawn returns.
    VdlTask *low = ot_spawn(orderedGetter, const_cast<char *>("L"), OT_MAIN_PRIO + 2);
    VdlTask *high = ot_spawn(orderedGetter, const_cast<char *>("H"), OT_MAIN_PRIO + 6);
    // Holds back the woken waiter, so that the state between wake-up and run can be checked: one
    // task ready, the other still in the masks.
    vdlSchedulerLock();
    vdlFlagSet(flags, 9);
    vt_expect(ot_isReady(high) && ot_isWaiting(flags, low), "one set wakes the higher waiter only");
    vdlSchedulerUnlock();
    vt_expect(orderLen == 1 && order[0] == 'H' && got == 9, "the higher waiter took flag 9");
    vdlFlagSet(flags, 11);
    vdlTaskSleep(0);
    vt_expect(orderLen == 2 && order[1] == 'L' && got == 11, "the next set wakes the other");
    vt_expectEq(flags->waitGroups, 0, "nobody waits");
    vt_finish(0);
}

static void setAtInterruptLevelWakes(void *)
{
    setUp();
    ot_spawn(waitForeverWaiter, nullptr, OT_MAIN_PRIO + 5);
    // The lambda captures nothing because ot_atInterruptLevel takes a plain function pointer; it
    // reaches the flag set through the static variable.
    ot_atInterruptLevel([] { vt_expectEq(vdlFlagSet(flags, 5), 0, "set at interrupt level"); });
    vdlTaskSleep(0);
    vt_expectEq(ran, 1, "the waiter was woken");
    vt_expectEq(got, 1 << 5, "with the flag");
    vt_finish(0);
}

// A time-out of 0 selects the default of 10000 ms in ot_runScenario.
static const OtScenario scenarios[] = {
    {"NumberAboveThirtyRefused", numberAboveThirtyRefused, 0},
    {"WaitTimesOut", waitTimesOut, 0},
    {"WaitWokenBeforeTimeout", waitWokenBeforeTimeout, 0},
    {"SoftIntRunsInsideSet", softIntRunsInsideSet, 0},
    {"EachSetWakesOneWaiter", eachSetWakesOneWaiter, 0},
    {"SetAtInterruptLevelWakes", setAtInterruptLevelWakes, 0},
};
OT_SCENARIOS(FlagScenario, scenarios);

/* ---- Checks ------------------------------------------------------------------------------- */

static const OtCheck checks[] = {
    {"DestroyNull", [](void *) { vdlFlagDestroy(nullptr); ot_checkMissed(); }, "vdlFlagDestroy: flag valid", 2437},
    {"DestroyTwice",
     [](void *) {
         VdlEvent *f = vdlFlagCreate();
         vdlFlagDestroy(f);
         // The pointer is not null, so the second destroy gets past the validity check and halts
         // at the in-use check.
         vdlFlagDestroy(f);
         ot_checkMissed();
     },
     "vdlFlagDestroy: flag in use", 2438},
    {"SetNullBeforeNumberTest", [](void *) { vdlFlagSet(nullptr, 31); ot_checkMissed(); },
     "vdlFlagSet: flag valid", 2450},
    {"GetNull", [](void *) { vdlFlagGet(nullptr, 0); ot_checkMissed(); }, "vdlFlagGet: flag valid", 2476},
    {"GetAtInterruptLevel",
     [](void *) {
         setUp();
         // With a flag set the get would not have to wait, which shows that the interrupt check
         // does not depend on waiting.
         vdlFlagSet(flags, 1);
         ot_atInterruptLevel([] { vdlFlagGet(flags, 0); });
         ot_checkMissed();
     },
     "vdlFlagGet: not in an interrupt", 2481},
    {"GetUnderSchedulerLock",
     [](void *) {
         setUp();
         vdlSchedulerLock();
         vdlFlagSet(flags, 1);
         // Mode 0 takes the lowest flag and returns its number, 1, not the mask 2. That empties
         // the set, so the next get would have to wait and halts under the lock.
         vt_expectEq(vdlFlagGet(flags, 0), 1, "a set flag needs no wait");
         vdlFlagGet(flags, 0);
         ot_checkMissed();
     },
     "vdlFlagGet: scheduler not locked", 2482},
    {"WaitNull", [](void *) { vdlFlagWait(nullptr, 0); ot_checkMissed(); }, "vdlFlagWait: flag valid", 2527},
    {"WaitAtInterruptLevel",
     [](void *) {
         setUp();
         ot_atInterruptLevel([] { vdlFlagWait(flags, 0); });
         ot_checkMissed();
     },
     "vdlFlagWait: not in an interrupt", 2532},
    {"WaitUnderSchedulerLock",
     [](void *) {
         setUp();
         vdlSchedulerLock();
         vt_expectEq(vdlFlagWait(flags, 0), 0, "time-out 0 needs no wait");
         // No flag is set and the time-out is not 0, so this call has to wait, which the lock
         // forbids.
         vdlFlagWait(flags, 3);
         ot_checkMissed();
     },
     "vdlFlagWait: scheduler not locked", 2533},
};
OT_CHECKS(FlagCheck, checks);
