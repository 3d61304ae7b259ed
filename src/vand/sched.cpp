/*
 * sched.cpp - the scheduler: ready tables, the pick, the schedule step, the scheduler
 * lock, interrupt entry and exit, the tick, the sleep list and the idle task.
 *
 * Priorities map to groups (group = 31 - priority), so the lowest set bit of
 * readyGroups_g is the most important group with a ready task. Inside a group every task
 * owns one slot; the pick searches the group's ready mask cyclically from the group's
 * round-robin start and moves that start behind the chosen slot, so tasks of equal
 * priority take turns at every pick, and since every tick ends in a pick, the time slice
 * is one tick.
 *
 * All data here is changed inside the critical section (arch_intDisable/arch_intRestore),
 * except by vdl_isrBegin, vdl_timerTick and vdl_isrEnd, which run on the interrupt thread
 * while the port keeps every task out of its critical section.
 */
#include "vdl_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

static constexpr VdlCheck kIdleScheduleAllowed = {"vdl_idletask: schedule allowed", 568};

/* ---- Exported variables ----------------------------------------------------------------- */

VdlTask *volatile thisTask_g = nullptr;
VdlTask *volatile nextTask_g = nullptr;
volatile std::int32_t kernelStarted_g = 0;
volatile std::int32_t intNesting_g = 1;
volatile std::uint32_t tickCounter_g = 0;

std::uint32_t readyGroups_g;
std::uint32_t readyBits_g[VDL_GROUPS];
std::uint32_t allocBits_g[VDL_GROUPS];
VdlTask *taskTable_g[VDL_GROUPS * VDL_SLOTS];
std::uint32_t rrStart_g[VDL_GROUPS];

volatile std::int32_t schedLock_g;
volatile std::int32_t reschedPending_g;
std::int32_t wakeupCount_g;
VdlTask *sleepList_g;
VdlIdleHook idleHook_g;

/* ---- Ready tables -------------------------------------------------------------------------- */

/** Sets the task's ready bit and its group's bit. */
void vdl_makeReady(VdlTask *task)
{
    readyBits_g[task->group] |= task->bitmask;
    readyGroups_g |= task->groupmask;
}

/** Clears the task's ready bit, and its group's bit when no task of the group is ready. */
void vdl_makeUnready(VdlTask *task)
{
    readyBits_g[task->group] &= ~task->bitmask;
    if (readyBits_g[task->group] == 0) {
        readyGroups_g &= ~task->groupmask;
    }
}

/**
 * Gives the task the lowest free slot of a group: its group, masks and table entry. The
 * caller has made sure the group has a free slot, and marks the slot allocated.
 */
void vdl_assignSlot(VdlTask *task, std::uint32_t group)
{
    std::uint32_t slot = arch_nextSetBit(~allocBits_g[group], 0);
    task->group = group;
    task->groupmask = 1u << group;
    task->bitmask = 1u << slot;
    taskTable_g[group * VDL_SLOTS + slot] = task;
}

/**
 * The pick: the highest ready group, then its first ready slot at or after the group's
 * round-robin start. Clears the reschedule mark and the wake-up count, as every pick does.
 * The idle task is always ready, so there is always a task to pick.
 */
void vdl_pick(void)
{
    reschedPending_g = 0;
    wakeupCount_g = 0;
    std::uint32_t g = arch_nextSetBit(readyGroups_g, 0);
    std::uint32_t s = arch_nextSetBit(readyBits_g[g], rrStart_g[g]);
    rrStart_g[g] = (s + 1) % VDL_SLOTS;
    nextTask_g = taskTable_g[g * VDL_SLOTS + s];
}

/**
 * The schedule step, run by a task inside its critical section: queued software
 * interrupts first, then (unless the scheduler is locked) a pick and, when it chose
 * another task, the task-level switch. Does nothing at interrupt level.
 */
void vdl_schedule(void)
{
    if (intNesting_g != 0) {
        return;
    }
    vdl_softIntRun();
    if (schedLock_g != 0) {
        return;
    }
    vdl_pick();
    if (nextTask_g != thisTask_g) {
        arch_switchFromTask();
    }
}

/* ---- Sleep list ---------------------------------------------------------------------------- */

/** True while the task has a running sleep or wait time-out. */
bool vdl_onSleepList(const VdlTask *task)
{
    return task->prev != task && (task->prev != nullptr || sleepList_g == task);
}

/**
 * Puts the task at the head of the sleep list with the given count. A task that is on the
 * list already (a second sleep while the scheduler lock kept it from being switched out)
 * only gets the new count, so it never stands on the list twice.
 */
void vdl_sleepInsert(VdlTask *task, std::uint32_t ticks)
{
    task->ticks = ticks;
    if (vdl_onSleepList(task)) {
        return;
    }
    task->prev = nullptr;
    task->next = sleepList_g;
    if (sleepList_g != nullptr) {
        sleepList_g->prev = task;
    }
    sleepList_g = task;
}

/** Takes the task off the sleep list; its prev then points to itself (not on the list). */
void vdl_sleepRemove(VdlTask *task)
{
    if (!vdl_onSleepList(task)) {
        return;
    }
    if (task->prev != nullptr) {
        task->prev->next = task->next;
    } else {
        sleepList_g = task->next;
    }
    if (task->next != nullptr) {
        task->next->prev = task->prev;
    }
    task->prev = task;
}

/* ---- Scheduler lock ----------------------------------------------------------------------- */

void vdlSchedulerLock(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    schedLock_g = schedLock_g + 1;
    arch_intRestore(flags);
}

/*
 * The last unlock switches when a reschedule is pending, and also when the running task is
 * no longer ready: a task that slept under the lock goes on running only until here. Were
 * it to run on, it would still stand on the sleep list and its expiry would make it ready
 * later, in the middle of whatever it waits for next. The task is marked for a reschedule
 * rather than only switched, so that an unlock at interrupt level (where the schedule step
 * does nothing) leaves the switch to the interrupt exit.
 */
void vdlSchedulerUnlock(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    schedLock_g = schedLock_g - 1;
    if (schedLock_g == 0) {
        VdlTask *self = thisTask_g;
        if (self != nullptr && (readyBits_g[self->group] & self->bitmask) == 0) {
            reschedPending_g = 1;
        }
        if (reschedPending_g != 0) {
            vdl_schedule();
        }
    }
    arch_intRestore(flags);
}

/* ---- Interrupt level ------------------------------------------------------------------------ */

/** Interrupt entry: one level deeper. */
void vdl_isrBegin(void)
{
    intNesting_g = intNesting_g + 1;
}

/**
 * Interrupt exit: at the outermost level runs the queued software interrupts and, unless
 * the scheduler is locked or nothing asked for a reschedule, picks and switches at
 * interrupt level. The critical section entered for the switch is never left here: on the
 * interrupt thread the port ignores it.
 */
void vdl_isrEnd(void)
{
    intNesting_g = intNesting_g - 1;
    if (intNesting_g > 0) {
        return;
    }
    vdl_softIntRun();
    if (schedLock_g != 0 || reschedPending_g == 0) {
        return;
    }
    vdl_pick();
    if (nextTask_g != thisTask_g) {
        std::int32_t flags;
        arch_intDisable(&flags);
        arch_switchFromInterrupt();
    }
}

/**
 * The tick, run as an interrupt routine every 25 ms: counts time, advances the software
 * timers, then counts down the sleep list, making every task whose count reaches 0 ready
 * (its prev pointing to itself tells a timed wait that its time ran out). Always marks a
 * reschedule, so every tick ends in a pick.
 */
void vdl_timerTick(void)
{
    if (kernelStarted_g == 0) {
        return;
    }
    tickCounter_g = tickCounter_g + 1;
    vdl_timerAdvance();
    VdlTask *task = sleepList_g;
    while (task != nullptr) {
        VdlTask *following = task->next;
        task->ticks -= 1;
        if (task->ticks == 0) {
            vdl_makeReady(task);
            vdl_sleepRemove(task);
        }
        task = following;
    }
    reschedPending_g = 1;
}

/* ---- Idle task -------------------------------------------------------------------------------- */

/**
 * The idle task (priority 0): runs queued software interrupts and picks, waits in the
 * port until the next interrupt has ended, then calls the idle hook. It never waits on a
 * kernel object, so there is always a ready task.
 */
void vdl_idletask(void *)
{
    for (;;) {
        vdl_check(schedLock_g == 0, kIdleScheduleAllowed);
        std::int32_t flags;
        arch_intDisable(&flags);
        vdl_schedule();
        arch_intRestore(flags);
        arch_idle();
        VdlIdleHook hook = idleHook_g;
        if (hook != nullptr) {
            hook();
        }
    }
}

VdlIdleHook vdlIdleSetHook(VdlIdleHook hook)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlIdleHook previous = idleHook_g;
    idleHook_g = hook;
    arch_intRestore(flags);
    return previous;
}
