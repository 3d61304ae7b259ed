/*
 * evblock.cpp - the event pool, blocking a task on an event block and waking it.
 *
 * The pool is one static array of blocks; the free ones form a singly linked list,
 * taken from and given back at its head, so the block given back last is the next one
 * taken. Blocking sets the task's bit in the block's wait masks and clears it in the
 * ready tables; waking does the reverse for the highest-priority waiter (the first one
 * found from that priority's round-robin start) and only marks a reschedule. The woken
 * task runs at the next schedule step; the tenth wake-up without a pick forces one.
 *
 * Pending software interrupts run before a wake-up at task level, but not inside it: the
 * schedule step that runs them may switch to other tasks, and handlers and those tasks
 * may change the very object the caller is about to act on. So a waking call settles
 * first (vdl_eventSettle), at the point where it finds it has to wake, and then reads
 * the object again; the wake-up itself takes the waiter before anything can run. The
 * forced schedule step at the tenth wake-up comes after the waiter was taken, and the
 * callers act on nothing they read before it.
 *
 * A block in use carries itself in nextFree; a free one the next free block (or null).
 * Giving back a block that is already free is a failed check, never a second entry on
 * the free list.
 *
 * Every function here runs inside the kernel's critical section unless it says otherwise.
 */
#include "vdl_event.h"

/* ---- Exported variables -------------------------------------------------------------- */

VdlEvent eventPool_g[VDLCFG_MAX_EVENTS];
VdlEvent *freeEvents_g;

/* ---- Exported functions --------------------------------------------------------------- */

/** Links every block into the free list in array order (start-up, before any task). */
void vdl_eventPoolInit(void)
{
    for (std::uint32_t i = 0; i < VDLCFG_MAX_EVENTS; ++i) {
        eventPool_g[i].nextFree = i + 1 < VDLCFG_MAX_EVENTS ? &eventPool_g[i + 1] : nullptr;
    }
    freeEvents_g = &eventPool_g[0];
}

VdlEvent *vdl_eventTake(std::int32_t initial)
{
    VdlEvent *event = freeEvents_g;
    if (event == nullptr) {
        return nullptr;
    }
    freeEvents_g = event->nextFree;
    event->nextFree = event;
    event->count = initial;
    event->owner = nullptr;
    for (std::uint32_t &bits : event->waitBits) {
        bits = 0;
    }
    event->waitGroups = 0;
    return event;
}

/** Outside the critical section: takes a block in a section of its own. */
VdlEvent *vdl_eventCreate(std::int32_t initial)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlEvent *event = vdl_eventTake(initial);
    arch_intRestore(flags);
    return event;
}

/**
 * Outside the critical section: a block that a task still waits on stays in use. A block
 * that is free already fails the caller's check inUse.
 */
void vdl_eventDestroy(VdlEvent *event, const VdlCheck &inUse)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(event->nextFree == event, inUse);
    if (event->waitGroups == 0) {
        event->nextFree = freeEvents_g;
        freeEvents_g = event;
    }
    arch_intRestore(flags);
}

void vdl_eventBlock(VdlEvent *event, std::int32_t timeout, const VdlCheck &unlocked)
{
    /* No switch can happen under the scheduler lock: the task would stay "waiting"
       while it goes on running, so the wait is refused before any table changes. */
    vdl_check(schedLock_g == 0, unlocked);
    VdlTask *task = thisTask_g;
    if (timeout != VDL_WAIT_FOREVER) {
        vdl_sleepInsert(task, static_cast<std::uint32_t>(timeout));
    }
    vdl_makeUnready(task);
    vdl_eventRegister(event, task);
    /* A time-out makes the task ready with its bit still here, and the task takes it out
       itself once it runs, under whatever group and slot it has then: until it runs, a
       priority change finds the bit through waitEvent and moves it with the task. */
    task->waitEvent = event;
    vdl_schedule();
    task->waitEvent = nullptr;
}

bool vdl_eventSettle(void)
{
    if (intNesting_g != 0 || !vdl_softIntPending()) {
        return false;
    }
    vdl_schedule();
    return true;
}

int vdl_eventWake(VdlEvent *event)
{
    if (event->waitGroups == 0) {
        return 0;
    }
    std::uint32_t g = arch_nextSetBit(event->waitGroups, 0);
    std::uint32_t s = arch_nextSetBit(event->waitBits[g], rrStart_g[g]);
    VdlTask *task = taskTable_g[g * VDL_SLOTS + s];
    event->waitBits[g] &= ~task->bitmask;
    if (event->waitBits[g] == 0) {
        event->waitGroups &= ~task->groupmask;
    }
    vdl_makeReady(task);
    wakeupCount_g += 1;
    reschedPending_g = 1;
    if (wakeupCount_g >= VDLCFG_MAX_DEFERRED_WAKEUPS && intNesting_g == 0) {
        vdl_schedule();
    }
    return 1;
}

void vdl_eventRegister(VdlEvent *event, const VdlTask *task)
{
    event->waitGroups |= task->groupmask;
    event->waitBits[task->group] |= task->bitmask;
}

void vdl_eventUnwait(VdlEvent *event, VdlTask *task)
{
    event->waitBits[task->group] &= ~task->bitmask;
    if (event->waitBits[task->group] == 0) {
        event->waitGroups &= ~task->groupmask;
    }
}

bool vdl_eventIsWaiting(const VdlEvent *event, const VdlTask *task)
{
    return (event->waitBits[task->group] & task->bitmask) != 0;
}

VdlEvent *vdl_eventLeftBehind(const VdlTask *task)
{
    VdlEvent *event = task->waitEvent;
    return event != nullptr && vdl_eventIsWaiting(event, task) ? event : nullptr;
}
