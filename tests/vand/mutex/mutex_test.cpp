/*
 * mutex_test.cpp - recursive mutexes.
 */
#include "objtest.h"

/* ---- Shared state of the scenarios ------------------------------------------------------ */

static VdlEvent *mutex;
// Starts at count 0 and is only ever waited on, so a task that waits here stays blocked for the
// rest of the scenario.
static VdlEvent *never;
// Set to -9 before each try: a helper that did not run in time then shows up as neither 0 (locked)
// nor 1 (held).
static volatile int32_t tryResult;
// 0 until blockingLocker has the mutex, 1 while it holds it, 2 just before it unlocks.
static volatile int phase;
static VdlTask *volatile ownerSeen;

// Last call of a helper that must stay alive: its task block stays in use and whatever it holds
// stays held. Getting past the wait ends the run with exit code 1.
static void park()
{
    vdlSemaWait(never, VDL_WAIT_FOREVER);
    vt_finish(1);
}

// Has to run before the first spawn, because the helpers lock the mutex and then park on the
// second event.
static void setUp()
{
    mutex = vdlMutexCreate();
    never = vdlSemaCreate(0);
    vt_expect(mutex != nullptr && never != nullptr, "created");
    vt_expectEq(mutex->count, 1, "a new mutex is free");
}

/* ---- Scenarios ------------------------------------------------------------------------ */

static void otherTries(void *)
{
    // Runs above the main task's priority, so the result is there when ot_spawn returns. A
    // successful try is not undone: the helper parks as the owner.
    tryResult = vdlMutexTryLock(mutex);
    park();
}

// The count is 1 minus the number of locks held: four locks take it from 1 to -3, and four unlocks
// bring it back to 1. Only the last unlock clears the owner.
static void nestingNeedsEveryUnlock(void *)
{
    setUp();
    VdlTask *self = vdlTaskGetCurrent();
    struct Step {
        // Lock, try-lock and unlock share this signature, which lets one table drive all three.
        int32_t (*op)(VdlEvent *);
        int32_t count;
        VdlTask *owner;
    };
    const Step steps[] = {
        {vdlMutexLock, 0, self},     {vdlMutexLock, -1, self},    {vdlMutexLock, -2, self},
        {vdlMutexTryLock, -3, self}, {vdlMutexUnlock, -2, self},  {vdlMutexUnlock, -1, self},
        {vdlMutexUnlock, 0, self},   {vdlMutexUnlock, 1, nullptr},
    };
    for (const Step &step : steps) {
        vt_expectEq(step.op(mutex), 0, "result 0");
        vt_expectEq(mutex->count, step.count, "nesting count");
        vt_expect(mutex->owner == step.owner, "owner");
        // At count 0 or below the mutex is held, so a new helper's try must fail and change
        // nothing; the next step's count would show it if it did. The free state is left out here
        // because that try would succeed and keep the mutex.
        if (step.count < 1) {
            tryResult = -9;
            ot_spawn(otherTries, nullptr, OT_MAIN_PRIO + 1);
            vt_expectEq(tryResult, 1, "another task's try-lock finds it held");
        }
    }
    tryResult = -9;
    ot_spawn(otherTries, nullptr, OT_MAIN_PRIO + 1);
    vt_expectEq(tryResult, 0, "the free mutex is locked by a try");
    vt_finish(0);
}

// More important than the main task, so it runs as soon as the mutex is handed to it. Sleeping for
// two ticks while it holds the mutex lets the main task reach its own lock and block there.
static void blockingLocker(void *)
{
    vdlMutexLock(mutex);
    ownerSeen = mutex->owner;
    phase = 1;
    vdlTaskSleep(2);
    // Set before the unlock, so a main task that gets the mutex and reads 2 must have waited for
    // this point.
    phase = 2;
    vdlMutexUnlock(mutex);
    park();
}

static void handOverToWaiter(void *)
{
    setUp();
    // Taken before the spawn, which forces the helper to block inside its lock.
    vdlMutexLock(mutex);
    VdlTask *waiter = ot_spawn(blockingLocker, nullptr, OT_MAIN_PRIO + 5);
    vt_expect(ot_isWaiting(mutex, waiter), "the locker waits");
    vt_expectEq(phase, 0, "and has not got it");
    /* The lock keeps a tick from letting the waiter run while the hand-over is looked at. */
    vdlSchedulerLock();
    vdlMutexUnlock(mutex);
    /* Handed over: held by nobody until the woken task runs. */
    vt_expectEq(mutex->count, 0, "count stays 0");
    vt_expect(mutex->owner == nullptr, "no owner during the hand-over");
    vt_expect(ot_isReady(waiter) && !ot_isWaiting(mutex, waiter), "the waiter is ready");
    vt_expectEq(phase, 0, "the waiter has not run");
    // The mutex has no owner at this moment, yet the try fails: count 0 alone marks it as taken,
    // so nobody can slip in ahead of the woken waiter.
    vt_expectEq(vdlMutexTryLock(mutex), 1, "a third try during the hand-over fails");
    // The switch happens here: the waiter takes ownership, sets phase to 1 and goes to sleep still
    // holding the mutex.
    vdlSchedulerUnlock();
    vt_expectEq(phase, 1, "the waiter ran");
    vt_expect(ownerSeen == waiter, "and made itself the owner");
    vdlMutexLock(mutex);
    vt_expectEq(phase, 2, "the lock waited until the waiter unlocked");
    vt_expect(mutex->owner == vdlTaskGetCurrent(), "handed back");
    ot_expectConsistent("after the hand-over");
    vt_finish(0);
}

// Counterpart of lockHeldUnderLock: under the scheduler lock only a lock that would have to wait
// is refused. Here the count goes 1, 0, -1 and back to 1 without any wait.
static void lockWorksUnderSchedulerLockWhenFree(void *)
{
    setUp();
    vdlSchedulerLock();
    vt_expectEq(vdlMutexLock(mutex), 0, "a free mutex needs no wait");
    vt_expectEq(vdlMutexLock(mutex), 0, "nor does nesting");
    vdlMutexUnlock(mutex);
    vdlMutexUnlock(mutex);
    vdlSchedulerUnlock();
    vt_expectEq(mutex->count, 1, "free again");
    vt_finish(0);
}

/* A task that ends holding a mutex leaves it locked (its waiters go on waiting), but the
   next task created in the same block must not find itself the owner: its try-lock fails,
   its lock waits like any other task's, and once the mutex is handed to it its own locks
   and unlocks nest and free it as usual. Mutexes the ended task released, and those other
   tasks hold, keep their state. */

static VdlEvent *released;
static VdlEvent *mainHeld;
// Chooses how endingHolder ends: 0 returns from the task function, anything else calls
// vdlTaskExit.
static volatile int endedByExit;
static volatile int32_t newTryResult;
static volatile int newLocked;
static volatile int waiterLocked;

// Leaves two traces behind: one mutex it owned and released, and one it still holds twice, at
// count -1. The sleep keeps it alive until the main task has queued earlierWaiter.
static void endingHolder(void *)
{
    vdlMutexLock(released);
    vdlMutexUnlock(released);
    vdlMutexLock(mutex);
    vdlMutexLock(mutex); /* held twice */
    vdlTaskSleep(2);
    if (endedByExit != 0) {
        vdlTaskExit();
    }
}

static void earlierWaiter(void *)
{
    vdlMutexLock(mutex);
    waiterLocked = 1;
    vdlMutexUnlock(mutex);
    park();
}

// The first try is only recorded, for the main task to check while this task is blocked in the
// lock below. After the hand-over the count goes from 0 to -1 with the nested lock, then through 0
// to 1 with the two unlocks.
static void nextInTheBlock(void *)
{
    newTryResult = vdlMutexTryLock(mutex);
    vt_expectEq(vdlMutexTryLock(released), 0, "a free mutex is taken as usual");
    vdlMutexUnlock(released);
    vdlMutexLock(mutex);
    newLocked = 1;
    vt_expect(mutex->owner == vdlTaskGetCurrent(), "owner once handed over");
    vt_expectEq(vdlMutexLock(mutex), 0, "and nests then");
    vt_expectEq(mutex->count, -1, "locked twice");
    vdlMutexUnlock(mutex);
    vdlMutexUnlock(mutex);
    vt_expectEq(mutex->count, 1, "free after its own unlocks");
    vt_expect(mutex->owner == nullptr, "without an owner");
    park();
}

static void endedOwnerNotInherited(void *)
{
    setUp();
    released = vdlMutexCreate();
    mainHeld = vdlMutexCreate();
    vdlMutexLock(mainHeld);
    VdlTask *ended = ot_spawn(endingHolder, nullptr, OT_MAIN_PRIO + 1);
    VdlTask *waiter = ot_spawn(earlierWaiter, nullptr, OT_MAIN_PRIO + 2);
    vt_expect(ot_isWaiting(mutex, waiter), "a waiter of the held mutex");
    // Four ticks outlast the holder's sleep of two, so it has ended by the time the main task
    // looks.
    vdlTaskSleep(4);
    vt_expectEq(vdlTaskUnused(ended), 1, "the holder ended");
    vt_expectEq(mutex->count, -1, "its mutex stays locked twice");
    vt_expect(mutex->owner != nullptr && mutex->owner != ended, "by nobody who lives in that block");
    vt_expect(ot_isWaiting(mutex, waiter) && waiterLocked == 0, "its waiter goes on waiting");
    vt_expect(released->count == 1 && released->owner == nullptr, "a released mutex stays free");
    vt_expect(mainHeld->owner == vdlTaskGetCurrent(), "another task's mutex stays its own");

    newTryResult = -9;
    VdlTask *next = ot_spawn(nextInTheBlock, nullptr, OT_MAIN_PRIO + 1);
    // The scenario depends on this: only a task in the same block has the address that the mutex
    // once recorded as its owner.
    vt_expect(next == ended, "the new task has the ended task's block");
    vt_expectEq(newTryResult, 1, "its try-lock finds the mutex held");
    vt_expectEq(newLocked, 0, "its lock waits");
    vt_expect(ot_isWaiting(mutex, next), "registered as a waiter");
    vt_expectEq(mutex->count, -1, "the nesting is unchanged");

    /* Ownership is not checked by the unlock: two unlocks here hand the mutex on, to the
       more important earlier waiter first, and its unlock to the new task. */
    vdlMutexUnlock(mutex);
    // The first unlock took the count from -1 to 0; this one releases the last level and wakes the
    // waiter of priority +2 ahead of the new task at +1.
    vdlMutexUnlock(mutex);
    vdlTaskSleep(0);
    vt_expectEq(waiterLocked, 1, "the earlier waiter got it first");
    vt_expectEq(newLocked, 1, "then the new task");
    vt_expect(mutex->count == 1 && mutex->owner == nullptr, "free at the end");
    vdlMutexUnlock(mainHeld);
    ot_expectConsistent("after the ended owner");
    vt_finish(0);
}

// The flag is set before the shared scenario spawns the holder, which reads it after its sleep.
static void endedByReturn(void *)
{
    endedByExit = 0;
    endedOwnerNotInherited(nullptr);
}

static void endedByTaskExit(void *)
{
    endedByExit = 1;
    endedOwnerNotInherited(nullptr);
}

static const OtScenario scenarios[] = {
    {"NestingNeedsEveryUnlock", nestingNeedsEveryUnlock, 0},
    {"HandOverToWaiter", handOverToWaiter, 0},
    {"LockUnderSchedulerLockWhenFree", lockWorksUnderSchedulerLockWhenFree, 0},
    {"EndedOwnerByReturnIsNotInherited", endedByReturn, 0},
    {"EndedOwnerByExitIsNotInherited", endedByTaskExit, 0},
};
OT_SCENARIOS(MutexScenario, scenarios);

/* ---- Checks ------------------------------------------------------------------------------- */

static void holder(void *)
{
    vdlMutexLock(mutex);
    park();
}

// The holder is spawned before the scheduler is locked, since it has to run to take the mutex. The
// try may then fail normally, but the lock would have to wait and must trip the check;
// ot_checkMissed is reached only if the call returns.
static void lockHeldUnderLock(void *)
{
    setUp();
    ot_spawn(holder, nullptr, OT_MAIN_PRIO + 1);
    vdlSchedulerLock();
    vt_expectEq(vdlMutexTryLock(mutex), 1, "held by the other task");
    vdlMutexLock(mutex);
    ot_checkMissed();
}

static void lockAtInterruptLevel(void *)
{
    setUp();
    ot_atInterruptLevel([] { vdlMutexLock(mutex); });
    ot_checkMissed();
}

static const OtCheck checks[] = {
    {"DestroyNull", [](void *) { vdlMutexDestroy(nullptr); ot_checkMissed(); }, "vdlMutexDestroy: mutex valid", 1711},
    {"DestroyTwice",
     [](void *) {
         // The first destroy must pass, so that the second one is what trips the check.
         VdlEvent *m = vdlMutexCreate();
         vdlMutexDestroy(m);
         vdlMutexDestroy(m);
         ot_checkMissed();
     },
     "vdlMutexDestroy: mutex in use", 1712},
    {"TryLockNull", [](void *) { vdlMutexTryLock(nullptr); ot_checkMissed(); }, "vdlMutexTryLock: mutex valid", 1727},
    {"LockNull", [](void *) { vdlMutexLock(nullptr); ot_checkMissed(); }, "vdlMutexLock: mutex valid", 1769},
    {"LockAtInterruptLevel", lockAtInterruptLevel, "vdlMutexLock: not in an interrupt", 1774},
    {"LockHeldUnderSchedulerLock", lockHeldUnderLock, "vdlMutexLock: scheduler not locked", 1775},
    {"UnlockNull", [](void *) { vdlMutexUnlock(nullptr); ot_checkMissed(); }, "vdlMutexUnlock: mutex valid", 1816},
};
OT_CHECKS(MutexCheck, checks);
