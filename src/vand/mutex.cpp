/*
 * mutex.cpp - recursive mutexes.
 *
 * count is 1 while the mutex is free, 0 when it is locked once and -n when its owner
 * locked it n+1 times. An unlock with a waiter hands the mutex over: count stays 0,
 * owner is null until the woken task runs and makes itself the owner, so a third task
 * that tries to lock it meanwhile finds it held. An unlock that is about to hand over
 * or free the mutex runs the pending software interrupts first and reads the mutex
 * again, so the owner still holds it while other tasks run inside the unlock.
 *
 * A task that ends holding a mutex leaves it locked, but its block goes back to the task
 * pool and the next task created there has the same handle. So that this task does not
 * pass the owner test of a mutex it never locked, the end of a task renames the owner of
 * every mutex it holds to a mark that no task ever is.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_DESTROY_VALID = {"vdlMutexDestroy: mutex valid", 1711};
static constexpr VdlCheck CHECK_DESTROY_IN_USE = {"vdlMutexDestroy: mutex in use", 1712};
static constexpr VdlCheck CHECK_TRYLOCK_VALID = {"vdlMutexTryLock: mutex valid", 1727};
static constexpr VdlCheck CHECK_LOCK_VALID = {"vdlMutexLock: mutex valid", 1769};
static constexpr VdlCheck CHECK_LOCK_TASK_LEVEL = {"vdlMutexLock: not in an interrupt", 1774};
static constexpr VdlCheck CHECK_LOCK_UNLOCKED = {"vdlMutexLock: scheduler not locked", 1775};
static constexpr VdlCheck CHECK_UNLOCK_VALID = {"vdlMutexUnlock: mutex valid", 1816};

/* ---- Local variables -------------------------------------------------------------------- */

/** Its address is the owner of a mutex whose holder has ended; never a task's handle. */
alignas(VdlTask) static std::uint8_t endedOwnerMark;

/* ---- Local functions -------------------------------------------------------------------- */

/** Inside the critical section: takes or nests the mutex for the running task. */
static bool mutexTake(VdlEvent *mutex)
{
    if (mutex->owner == thisTask_g) {
        mutex->count -= 1;
        return true;
    }
    if (mutex->count > 0) {
        mutex->count = 0;
        mutex->owner = thisTask_g;
        return true;
    }
    return false;
}

/* ---- Plug points of the core ------------------------------------------------------------ */

/**
 * Inside the critical section, for a task that ends: every mutex it holds stays locked
 * with its nesting, but names the ended-owner mark instead of the task, so a new task in
 * the same block is not its owner. Only mutexes name an owner; a free block's stale owner
 * is cleared when the block is taken again, so renaming it does no harm. Costs one pass
 * over the event pool per task end, nothing on the lock and unlock paths.
 */
void vdl_mutexOwnerEnded(VdlTask *task)
{
    VdlTask *mark = reinterpret_cast<VdlTask *>(&endedOwnerMark);
    for (VdlEvent &event : eventPool_g) {
        if (event.owner == task) {
            event.owner = mark;
        }
    }
}

/* ---- Exported functions ----------------------------------------------------------------- */

VdlEvent *vdlMutexCreate(void)
{
    return vdl_eventCreate(1);
}

void vdlMutexDestroy(VdlEvent *mutex)
{
    vdl_check(mutex != nullptr, CHECK_DESTROY_VALID);
    vdl_eventDestroy(mutex, CHECK_DESTROY_IN_USE);
}

std::int32_t vdlMutexLock(VdlEvent *mutex)
{
    vdl_check(mutex != nullptr, CHECK_LOCK_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(intNesting_g == 0, CHECK_LOCK_TASK_LEVEL);
    if (!mutexTake(mutex)) {
        vdl_eventBlock(mutex, VDL_WAIT_FOREVER, CHECK_LOCK_UNLOCKED);
        /* Handed over by the unlocking task, which left count at 0. */
        mutex->owner = thisTask_g;
    }
    arch_intRestore(flags);
    return 0;
}

std::int32_t vdlMutexTryLock(VdlEvent *mutex)
{
    vdl_check(mutex != nullptr, CHECK_TRYLOCK_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    bool taken = mutexTake(mutex);
    arch_intRestore(flags);
    return taken ? 0 : 1;
}

std::int32_t vdlMutexUnlock(VdlEvent *mutex)
{
    vdl_check(mutex != nullptr, CHECK_UNLOCK_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    while (mutex->count == 0 && vdl_eventSettle()) {
    }
    if (mutex->count != 0) {
        mutex->count += 1;
    } else {
        mutex->owner = nullptr;
        if (vdl_eventWake(mutex) == 0) {
            mutex->count = 1;
        }
    }
    arch_intRestore(flags);
    return 0;
}
