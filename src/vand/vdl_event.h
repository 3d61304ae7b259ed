/*
 * vdl_event.h - event blocks, the event pool, blocking and waking, and the timer record.
 *
 * An event block carries every object a task can wait on: semaphores, mutexes, flag
 * sets, each task's message event and each list's semaphore. A waiting task is marked
 * by its (group, slot) bit in the block's wait masks; vdl_eventWake takes the most
 * important waiter out of them and makes it ready without switching to it (the switch
 * is deferred to the next schedule step, or forced at the tenth wake-up in a row).
 * A waking call at task level first runs the pending software interrupts with
 * vdl_eventSettle and then reads the object's state again.
 *
 * Included by the kernel's object sources and by white-box tests; never by programs.
 */
#ifndef VDL_EVENT_H
#define VDL_EVENT_H

#include <cstdint>

#include "vdl_int.h"

/* ---- Records ------------------------------------------------------------------------- */

/** One event block. */
struct VdlEvent {
    std::int32_t count;                 /* semaphore count, mutex nesting, flag bits */
    std::uint32_t waitBits[VDL_GROUPS]; /* per group: bit s while slot s waits here */
    std::uint32_t waitGroups;           /* bit g while waitBits[g] is not 0 */
    VdlTask *owner;                     /* mutex holder; null otherwise */
    VdlEvent *nextFree;                 /* free: the next free block; in use: the block itself */
};

/** Where a timer is in its life. A pool timer never taken since program load is free (0). */
enum class VdlTimerState : std::int32_t {
    free = 0, /* on the free list */
    created,  /* taken by vdlTimerCreate, not set since */
    set,      /* set since its creation: may be started */
    count
};

/** One software timer; running exactly while prev does not point to itself. */
struct VdlTimer {
    VdlTimer *prev;             /* previous running timer, null at the head; itself when stopped */
    VdlTimer *next;             /* next running timer; also the free-list link */
    VdlEvent *sem;              /* signalled at each expiry */
    std::uint32_t remaining;    /* ticks until the next expiry */
    std::uint32_t wait;         /* first delay after vdlTimerStart */
    std::uint32_t period;       /* ticks between later expiries; 0 for a one-shot timer */
    std::int32_t fired;         /* 1 after an expiry; read and cleared by vdlTimerFired */
    VdlTimerState state;        /* free, created, or set since its creation */
};

/* ---- The event pool (evblock.cpp) ------------------------------------------------------ */

extern VdlEvent eventPool_g[VDLCFG_MAX_EVENTS];
extern VdlEvent *freeEvents_g;

/** Takes a block from the pool (inside the critical section); null when it is empty. */
VdlEvent *vdl_eventTake(std::int32_t initial);
/** Takes a block in a critical section of its own, as the create calls do. */
VdlEvent *vdl_eventCreate(std::int32_t initial);
/**
 * Gives a block back in a critical section of its own, unless a task waits on it. A block
 * that is already free fails the check inUse (of the destroy call that was given it).
 */
void vdl_eventDestroy(VdlEvent *event, const VdlCheck &inUse);

/**
 * Blocks the running task on the event (inside the critical section), putting it on
 * the sleep list first unless timeout is VDL_WAIT_FOREVER, and runs the schedule step.
 * Returns once the task has been made ready again and chosen. A task that holds the
 * scheduler lock cannot wait: that fails the caller's check unlocked.
 */
void vdl_eventBlock(VdlEvent *event, std::int32_t timeout, const VdlCheck &unlocked);

/**
 * Runs the pending software interrupts before a wake-up (inside the critical section).
 * At task level with requests queued it runs the schedule step, which runs them and,
 * unless the scheduler is locked, picks and may switch away; handlers and the tasks that
 * ran may have changed any object. Called by a waking call at the point where it finds
 * that it has to wake, as in
 *     while (sema->count == 0 && vdl_eventSettle()) {}
 * so that it acts only on what it reads after the last point where it could be switched
 * away. Does nothing at interrupt level (the interrupt exit runs the queue there).
 * @return true when the step ran and the caller must read the object's state again
 */
bool vdl_eventSettle(void);

/**
 * Wakes the most important waiter (inside the critical section), without running
 * anything first: the waiter is taken and made ready in one step. Only the tenth
 * wake-up in a row at task level runs a schedule step, after the waiter was taken.
 * @return 1 woken, 0 none
 */
int vdl_eventWake(VdlEvent *event);

/** Puts the task's bit into the event's wait masks under its present group and slot. */
void vdl_eventRegister(VdlEvent *event, const VdlTask *task);

/** Takes the task's own bit out of the wait masks (after its time-out ran out). */
void vdl_eventUnwait(VdlEvent *event, VdlTask *task);

/** True when the task's bit is still in the event's wait masks. */
bool vdl_eventIsWaiting(const VdlEvent *event, const VdlTask *task);

/**
 * The event whose wait masks hold the task's bit while the task is inside a wait: blocked
 * there, or made ready by its time-out and not yet run. Null otherwise, also for a woken
 * waiter that has not run yet (its wake-up took the bit out).
 */
VdlEvent *vdl_eventLeftBehind(const VdlTask *task);

/** True when the tick ended the task's time-out (it marks the task's prev with itself). */
inline bool vdl_timedOut(const VdlTask *task)
{
    return task->prev == task;
}

/* ---- Message pool and timers, for white-box tests --------------------------------------- */

extern VdlMsgBuf msgPool_g[VDLCFG_MAX_MESSAGES];
extern VdlMsgBuf *freeMsgs_g;
extern VdlEvent *msgAllocSema_g;
extern VdlEvent *msgFreeSema_g;
extern std::int32_t msgWaitFlag_g;

extern VdlTimer timerPool_g[VDLCFG_MAX_TIMERS];
extern VdlTimer *freeTimers_g;
extern VdlTimer *activeTimers_g;

#endif /* VDL_EVENT_H */
