/*
 * timer_test.cpp - software timers.
 */
#include "objtest.h"

/* ---- Shared state of the scenarios ------------------------------------------------------- */

static VdlEvent *sema;
// The recorder stores here without a bounds check, so wantExpiries must stay at or below 8. The
// largest case records 4.
static volatile uint32_t expiries[8];
static volatile int expiryCount;
static volatile int wantExpiries;

/* Highest priority: records the tick of each signal of sema. */
static void recorder(void *)
{
    // wantExpiries has to be set before this task is spawned. If it were still 0 on the first
    // test, the task would go straight to the sleep loop and record nothing.
    while (expiryCount < wantExpiries) {
        vdlSemaWait(sema, VDL_WAIT_FOREVER);
        // The tick is stored before the count is raised, because the scenario polls expiryCount
        // and then reads the slots below it.
        expiries[expiryCount] = tickCounter_g;
        expiryCount = expiryCount + 1;
    }
    for (;;) {
        vdlTaskSleep(1000);
    }
}

// Leaves the timer set but not started, so each scenario picks its own start tick. The semaphore
// begins at 0, which makes its later count equal to the expiries nobody has waited for.
static VdlTimer *setUpTimer(uint32_t wait, uint32_t period)
{
    sema = vdlSemaCreate(0);
    VdlTimer *timer = vdlTimerCreate();
    vt_expect(timer != nullptr, "timer created");
    // A prev link to the timer itself marks it as stopped. A running timer has either nullptr, at
    // the head of the list, or its neighbour.
    vt_expect(timer->prev == timer, "a new timer is stopped");
    vt_expectEq(vdlTimerSet(timer, sema, wait, period), 0, "set");
    return timer;
}

/* ---- Expiry ticks ------------------------------------------------------------------------ */

struct ExpiryCase {
    const char *name;
    uint32_t wait;
    uint32_t period;
    int count;                 /* expiries to record */
    // The first offset is wait and each later one adds period: wait 3 and period 4 give 3, 7, 11.
    // Only the first count entries are compared, so count may not exceed 4.
    uint32_t offsets[4];       /* ticks after the start */
    bool runningAfter;         /* still on the running list after the last one */
};

static void PrintTo(const ExpiryCase &c, std::ostream *os)
{
    *os << c.name;
}

static const ExpiryCase expiryCases[] = {
    {"PeriodicFirstDelayThenPeriod", 3, 4, 3, {3, 7, 11}, true},
    {"PeriodicEveryTick", 1, 1, 4, {1, 2, 3, 4}, true},
    {"PeriodicShortFirstDelay", 1, 5, 3, {1, 6, 11}, true},
    {"OneShot", 5, 0, 1, {5}, false},
};

static void expiryScenario(void *arg)
{
    const ExpiryCase *c = static_cast<const ExpiryCase *>(arg);
    VdlTimer *timer = setUpTimer(c->wait, c->period);
    // Set before the spawn, since the recorder tests it as soon as it runs.
    wantExpiries = c->count;
    ot_spawn(recorder, nullptr, OT_MAIN_PRIO + 10);
    // The offsets are measured from this tick, so the timer has to be started before the next one
    // arrives.
    uint32_t start = ot_tickStart();
    vt_expectEq(vdlTimerStart(timer), 0, "started");
    vt_expect(activeTimers_g == timer && timer->prev == nullptr, "at the head of the running list");
    while (expiryCount < c->count) {
        vdlTaskSleep(1);
    }
    for (int i = 0; i < c->count; ++i) {
        // The unsigned subtraction gives the right distance even if the tick counter wraps between
        // the start and the expiry.
        vt_expectEq(static_cast<int32_t>(expiries[i] - start), c->offsets[i], "expiry tick");
    }
    vt_expectEq(timer->prev != timer, c->runningAfter, "running after the last expiry");
    // Fired is a flag and not a count: after the four expiries of PeriodicEveryTick it still reads
    // 1.
    vt_expectEq(vdlTimerFired(timer), 1, "fired");
    vt_expectEq(vdlTimerFired(timer), 0, "fired is cleared by reading it");
    vt_finish(0);
}

class TimerExpiry : public ::testing::TestWithParam<ExpiryCase> {};
TEST_P(TimerExpiry, Ticks)
{
    // The cast is only there because the scenario argument is a plain void pointer; expiryScenario
    // turns it back to const and just reads the case.
    VtResult r = vt_runKernel(expiryScenario, const_cast<ExpiryCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, TimerExpiry, ::testing::ValuesIn(expiryCases),
                         [](const ::testing::TestParamInfo<ExpiryCase> &info) { return std::string(info.param.name); });

/* ---- Scenarios ---------------------------------------------------------------------------- */

static void restartWhileRunning(void *)
{
    VdlTimer *timer = setUpTimer(4, 0);
    wantExpiries = 1;
    ot_spawn(recorder, nullptr, OT_MAIN_PRIO + 10);
    VdlTimer *other = vdlTimerCreate();
    // No task waits on this semaphore; the second timer is there to give the list a neighbour and
    // is watched through its fired flag.
    vdlTimerSet(other, vdlSemaCreate(0), 2, 2);
    uint32_t start = ot_tickStart();
    vdlTimerStart(timer);
    vdlTimerStart(other);
    vdlTaskSleep(2);
    vt_expectEq(vdlTimerFired(other), 1, "the other timer fired");
    vdlTaskSleep(1);
    vt_expectEq(vdlTimerStart(timer), 0, "restarted while running");
    // The timer started last goes to the head, so other precedes timer. A restart that unlinked
    // and relinked the timer would put it first instead.
    vt_expect(activeTimers_g == other && other->next == timer, "it keeps its place on the list");
    while (expiryCount < 1) {
        vdlTaskSleep(1);
    }
    // The restart comes at tick 3, so the expiry moves from tick 4 to tick 7.
    vt_expectEq(static_cast<int32_t>(expiries[0] - start), 3 + 4, "expires wait ticks after the restart");
    vt_finish(0);
}

static void restartKeepsFired(void *)
{
    VdlTimer *timer = setUpTimer(1, 10);
    ot_tickStart();
    vdlTimerStart(timer);
    vdlTaskSleep(2);
    // The expiry at tick 1 has not been read yet. This restart at tick 2 moves the next expiry to
    // tick 3, which the stop below then prevents.
    vdlTimerStart(timer);
    vt_expectEq(vdlTimerFired(timer), 1, "a restart while running keeps fired");
    vdlTimerStop(timer);
    vdlTaskSleep(2);
    vt_expectEq(vdlTimerFired(timer), 0, "stopped: no expiry");
    vdlTimerStart(timer);
    vdlTaskSleep(1);
    // Wait is 1 and period is 10, so an expiry after one tick shows that the delay was taken from
    // wait.
    vt_expectEq(vdlTimerFired(timer), 1, "a start after a stop runs from wait again");
    vt_finish(0);
}

/* A one-shot timer that expired unread and is started again reads as not fired until it
   expires again. */
static void restartAfterExpiryClearsFired(void *)
{
    VdlTimer *timer = setUpTimer(1, 0);
    ot_tickStart();
    vdlTimerStart(timer);
    vdlTaskSleep(2);
    vt_expect(timer->prev == timer, "the one-shot timer stopped at its expiry");
    // Without a waiting task the semaphore keeps every signal, so its count serves as the number
    // of expiries in this scenario.
    vt_expectEq(sema->count, 1, "it expired once");
    // Started at tick 2 with a wait of 3, the timer expires at tick 5, before the sleep of 4 ends
    // at tick 6.
    vt_expectEq(vdlTimerSet(timer, sema, 3, 0), 0, "set again");
    vdlTimerStart(timer);
    vt_expectEq(vdlTimerFired(timer), 0, "the start cleared the expiry nobody read");
    vdlTaskSleep(4);
    vt_expectEq(sema->count, 2, "it expired again, unread");
    // Fired must not be read before this start, or the check below would pass without the start
    // clearing anything.
    vdlTimerStart(timer);
    vt_expectEq(vdlTimerFired(timer), 0, "a start without a set clears it too");
    vdlTaskSleep(4);
    vt_expectEq(vdlTimerFired(timer), 1, "and it fires again");
    vt_expectEq(sema->count, 3, "three expiries in all");
    vt_finish(0);
}

static void setWhileRunningStops(void *)
{
    VdlTimer *timer = setUpTimer(2, 2);
    ot_tickStart();
    vdlTimerStart(timer);
    vdlTaskSleep(3);
    vt_expectEq(sema->count, 1, "one expiry so far");
    // Tick 3 lies between the expiry at 2 and the one due at 4, so an unchanged count later proves
    // that the set stopped the timer.
    vdlTimerSet(timer, sema, 1, 1);
    vt_expect(timer->prev == timer && activeTimers_g == nullptr, "stopped by the set");
    vdlTaskSleep(4);
    vt_expectEq(sema->count, 1, "no expiry until started");
    vt_expectEq(vdlTimerFired(timer), 1, "fired is not changed by the set");
    vt_expectEq(vdlTimerStop(timer), 0, "a stop of a stopped timer");
    vdlTimerStart(timer);
    vdlTaskSleep(3);
    // The start at tick 7 gives expiries at 8, 9 and 10, which added to the first one makes 4.
    vt_expectEq(sema->count, 4, "runs with the new delay and period");
    vt_finish(0);
}

static void unwaitedPeriodicCounts(void *)
{
    VdlTimer *timer = setUpTimer(2, 2);
    ot_tickStart();
    vdlTimerStart(timer);
    vdlTaskSleep(10);
    // Expiries fall at ticks 2, 4, 6, 8 and 10; the last is in the tick that ends the sleep and
    // must be counted before this task goes on.
    vt_expectEq(sema->count, 5, "one unit per period");
    vt_finish(0);
}

static void twoTimersSameTickNewestFirst(void *)
{
    // These are static so that the lambda can use them without a capture, which it needs to
    // convert to a plain function pointer.
    static VdlEvent *a;
    static VdlEvent *b;
    static volatile int n;
    a = vdlSemaCreate(0);
    b = vdlSemaCreate(0);
    auto waiter = [](void *arg) {
        // The argument only selects the semaphore, null for a and anything else for b, and is
        // never dereferenced.
        vdlSemaWait(arg == nullptr ? a : b, VDL_WAIT_FOREVER);
        n = n + 1;
        for (;;) {
            vdlTaskSleep(1000);
        }
    };
    ot_spawn(waiter, nullptr, OT_MAIN_PRIO + 5);
    ot_spawn(waiter, reinterpret_cast<void *>(1), OT_MAIN_PRIO + 7);
    VdlTimer *ta = vdlTimerCreate();
    VdlTimer *tb = vdlTimerCreate();
    vdlTimerSet(ta, a, 2, 0);
    vdlTimerSet(tb, b, 2, 0);
    ot_tickStart();
    vdlTimerStart(ta);
    vdlTimerStart(tb);
    vt_expect(activeTimers_g == tb && tb->next == ta && ta->prev == tb, "newest at the head");
    vdlTaskSleep(2);
    // Both waiters have a higher priority than this task, so they have raised n by the time the
    // sleep returns in the tick of the expiries.
    vt_expectEq(n, 2, "both expired in the same tick");
    vt_expect(activeTimers_g == nullptr, "both one-shot timers stopped");
    vt_finish(0);
}

static void poolExhaustionAndReuse(void *)
{
    vt_expectEq(ot_freeTimers(), VDLCFG_MAX_TIMERS, "all timers free");
    VdlTimer *timers[VDLCFG_MAX_TIMERS];
    for (uint32_t i = 0; i < VDLCFG_MAX_TIMERS; ++i) {
        timers[i] = vdlTimerCreate();
        // This order holds only for a pool from which nothing has been taken and given back, hence
        // the check that all timers are free.
        vt_expect(timers[i] == &timerPool_g[i], "taken in array order");
    }
    vt_expect(vdlTimerCreate() == nullptr, "the seventeenth is refused");
    vdlTimerSet(timers[9], vdlSemaCreate(0), 5, 5);
    vdlTimerStart(timers[9]);
    vdlTimerDestroy(timers[9]);
    vt_expect(activeTimers_g == nullptr, "destroy stops a running timer");
    vdlTimerDestroy(timers[2]);
    // Timers come back in reverse order of their return: 9 was destroyed first and 2 second, so 2
    // is handed out before 9.
    vt_expect(vdlTimerCreate() == timers[2], "the timer given back last comes first");
    VdlTimer *again = vdlTimerCreate();
    vt_expect(again == timers[9], "then the one before");
    // Timer 9 was destroyed while running, which makes it the one that could carry old state into
    // its next use.
    vt_expect(again->prev == again && again->fired == 0, "stopped and not fired");
    vt_expect(vdlTimerCreate() == nullptr, "empty again");
    vt_finish(0);
}

static const OtScenario scenarios[] = {
    {"RestartWhileRunning", restartWhileRunning, 0},
    {"RestartKeepsFired", restartKeepsFired, 0},
    {"RestartAfterExpiryClearsFired", restartAfterExpiryClearsFired, 0},
    {"SetWhileRunningStops", setWhileRunningStops, 0},
    {"UnwaitedPeriodicCounts", unwaitedPeriodicCounts, 0},
    {"TwoTimersSameTickNewestFirst", twoTimersSameTickNewestFirst, 0},
    {"PoolExhaustionAndReuse", poolExhaustionAndReuse, 0},
};
OT_SCENARIOS(TimerScenario, scenarios);

/* ---- Checks -------------------------------------------------------------------------------- */

static const OtCheck checks[] = {
    {"DestroyNull", [](void *) { vdlTimerDestroy(nullptr); ot_checkMissed(); }, "vdlTimerDestroy: timer valid", 2304},
    {"DestroyTwice",
     [](void *) {
         VdlTimer *t = vdlTimerCreate();
         vdlTimerDestroy(t);
         vdlTimerDestroy(t);
         // Reached only if the second destroy returns, which means the expected check did not stop
         // it.
         ot_checkMissed();
     },
     "vdlTimerDestroy: timer in use", 2305},
    {"DestroyTwiceAfterRunning",
     [](void *) {
         VdlTimer *t = vdlTimerCreate();
         vdlTimerSet(t, vdlSemaCreate(0), 5, 5);
         vdlTimerStart(t);
         vdlTimerDestroy(t);
         // Unlike the case above, this timer has been on the running list, so its links were in
         // use before the first destroy.
         vdlTimerDestroy(t);
         ot_checkMissed();
     },
     "vdlTimerDestroy: timer in use", 2305},
    {"StartAfterDestroy",
     [](void *) {
         VdlTimer *t = vdlTimerCreate();
         vdlTimerSet(t, vdlSemaCreate(0), 5, 5);
         vdlTimerDestroy(t);
         // The set made before the destroy no longer counts, so the start reports the timer as not
         // set.
         vdlTimerStart(t);
         ot_checkMissed();
     },
     "vdlTimerStart: timer set", 2353},
    {"SetAndStartAfterDestroy",
     [](void *) {
         VdlTimer *t = vdlTimerCreate();
         vdlTimerDestroy(t);
         // The set is not what reports the destroyed timer; the expected message comes from the
         // start that follows.
         vdlTimerSet(t, vdlSemaCreate(0), 5, 5);
         vdlTimerStart(t);
         ot_checkMissed();
     },
     "vdlTimerStart: timer set", 2353},
    {"SetNull", [](void *) { vdlTimerSet(nullptr, vdlSemaCreate(0), 1, 1); ot_checkMissed(); },
     "vdlTimerSet: timer valid", 2327},
    {"SetNullSemaphore", [](void *) { vdlTimerSet(vdlTimerCreate(), nullptr, 1, 1); ot_checkMissed(); },
     "vdlTimerSet: semaphore valid", 2328},
    {"StartNull", [](void *) { vdlTimerStart(nullptr); ot_checkMissed(); }, "vdlTimerStart: timer valid", 2352},
    {"StartNeverSet", [](void *) { vdlTimerStart(vdlTimerCreate()); ot_checkMissed(); },
     "vdlTimerStart: timer set", 2353},
    {"StartReusedTimerNotSetAgain",
     [](void *) {
         VdlTimer *t = vdlTimerCreate();
         vdlTimerSet(t, vdlSemaCreate(0), 3, 3);
         vdlTimerDestroy(t);
         VdlTimer *again = vdlTimerCreate();
         // Makes sure the start below acts on the timer that was set earlier, so that the case
         // shows the old setting does not survive reuse.
         vt_expect(again == t, "the same timer");
         vdlTimerStart(again);
         ot_checkMissed();
     },
     "vdlTimerStart: timer set", 2353},
    {"StopNull", [](void *) { vdlTimerStop(nullptr); ot_checkMissed(); }, "vdlTimerStop: timer valid", 2374},
    {"FiredNull", [](void *) { vdlTimerFired(nullptr); ot_checkMissed(); }, "vdlTimerFired: timer valid", 2395},
};
OT_CHECKS(TimerCheck, checks);
