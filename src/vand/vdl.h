/*
 * vdl.h - the public interface of the Vandrel kernel.
 *
 * Fixed-priority pre-emptive tasks (priorities 0 to 31, 31 the highest), time slicing
 * among equal priorities at every tick of 25 ms, counting semaphores, recursive
 * mutexes, flag sets, message buffers, software timers, software interrupts, atomic
 * variables and blocking lists. Every object comes from a fixed pool; nothing here
 * uses a heap.
 *
 * Usable from C and C++. Times are counted in ticks; VDL_WAIT_FOREVER waits without
 * limit and 0 only looks. A broken precondition (a null handle, a blocking wait at
 * interrupt level) is a failed kernel check: the system reports it and stands still.
 */
#ifndef VDL_H
#define VDL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ------------------------------------------------------------------ */

#define VDL_WAIT_FOREVER (-1)      /* time-out: wait without limit */

#define VDL_ERR_REFUSED (-1)       /* exhausted or busy resource, receiver not alive */
#define VDL_ERR_BAD_ARGUMENT (-3)  /* an argument out of its range */

#define VDL_FLAGS_LOWEST 0         /* vdlFlagGet: take the lowest set flag */
#define VDL_FLAGS_ALL 1            /* vdlFlagGet: take all set flags */

#define VDL_LIST_BACK 0            /* list position: between the last element and the head */
#define VDL_LIST_FRONT 1           /* list position: right after the head */

#define VDL_TASKBLOCK_FREE 0
#define VDL_TASKBLOCK_ENDING 1
#define VDL_TASKBLOCK_LIVE 2

#define ARCH_TICKS_PER_SECOND 40   /* one tick is 25 ms */

/* ---- Types ---------------------------------------------------------------------- */

typedef struct VdlTask VdlTask;    /* task block; a task handle points to one */
typedef struct VdlEvent VdlEvent;  /* event block behind semaphores, mutexes, flag sets */
typedef struct VdlTimer VdlTimer;  /* software timer */

typedef void (*VdlTaskFunc)(void *arg);
typedef void (*VdlSoftIntHandler)(uint32_t param);
typedef void (*VdlIdleHook)(void);
typedef void (*VdlEndHandler)(VdlTask *task, int phase);

typedef int32_t VdlAtomic;         /* changed only through the vdlAtomic calls */

struct VdlListHead;

/* An element of a blocking list; usually the first member of the caller's record. */
typedef struct VdlListElem {
    struct VdlListElem *next;      /* following element, or the head after the last */
    struct VdlListElem *prev;      /* preceding element, or the head before the first */
    struct VdlListHead *head;      /* the list it was last added or joined to */
} VdlListElem;

/* The head of a blocking list; its first two fields mirror an element's. */
typedef struct VdlListHead {
    VdlListElem *next;             /* first element; the head itself when empty */
    VdlListElem *prev;             /* last element; the head itself when empty */
    VdlEvent *sema;                /* taken when a getter first has to wait */
    int32_t waiting;               /* getters waiting on sema */
    int32_t length;                /* number of elements */
} VdlListHead;

/* ---- Globals read by the layers above (changed by other threads: volatile) ------ */

extern VdlTask *volatile thisTask_g;        /* the running task */
extern VdlTask *volatile nextTask_g;        /* the scheduler's last choice */
extern volatile int32_t kernelStarted_g;    /* 1 once the first task runs */
extern volatile int32_t intNesting_g;       /* above 0 at interrupt level */
extern volatile uint32_t tickCounter_g;     /* ticks since start, wrapping */

/* ---- Start-up and tasks --------------------------------------------------------- */

/**
 * Starts the kernel with a first task; never returns.
 * @param firstTask  the first task's function
 * @param firstArg   its argument
 * @param priority   its priority, 0 to 31
 * @param stackSize  its stack in bytes (the port applies its minimum)
 * @param idleStack  the idle task's stack in bytes
 */
void vdlInit(VdlTaskFunc firstTask, void *firstArg, uint32_t priority, uint32_t stackSize,
             uint32_t idleStack) __attribute__((noreturn));

/**
 * Creates a ready task. A task of higher priority than the caller runs before the call
 * returns, unless the scheduler is locked or the call comes at interrupt level.
 * @return the task handle; null for a priority above 31, a full priority (32 tasks),
 *         an exhausted pool (128 blocks, the idle task included) or a port refusal (the
 *         host port refuses a stack above 8 MiB, 8388608 bytes; every smaller one is
 *         served at once)
 */
VdlTask *vdlTaskCreate(VdlTaskFunc func, void *arg, uint32_t priority, uint32_t stackSize);

/**
 * Ends the running task: its end handler (with the service layer) runs before and after
 * its resources are released, its message event goes back to the event pool, its queued
 * messages go back to the message pool ahead of the free ones, and its block is the next
 * one that vdlTaskCreate takes. Mutexes the task holds stay locked, owned by no task: the
 * next task created in the same block is not their owner. Queued software interrupts run
 * before the block goes back, so a task that one of their handlers creates gets another
 * block. Returning from the task function does the same.
 *
 * Context: task level only, not under the scheduler lock (both checked). Never returns.
 */
void vdlTaskExit(void) __attribute__((noreturn));

/**
 * Sleeps the running task; it becomes ready again on the n-th tick after the call.
 * Under the scheduler lock the task cannot be switched out at once: it goes on running
 * until the last vdlSchedulerUnlock, which switches away from it unless the count has run
 * out by then. A second sleep before the first has run out (possible only under the lock)
 * sets the count anew.
 *
 * Context: task level.
 * @param ticks  ticks of 25 ms; 0 only passes the processor to a ready task of higher or
 *               equal priority (the next one in turn) and goes on at once when there is none
 */
void vdlTaskSleep(uint32_t ticks);

/**
 * Passes the processor to the next ready task of the caller's priority. A caller alone at
 * its priority with no reschedule pending passes it to the most important ready task below
 * it until the next tick; a ready task of higher priority always gets it.
 *
 * Context: task level; does nothing at interrupt level or (but for running queued software
 * interrupts) under the scheduler lock.
 */
void vdlTaskYield(void);

/**
 * Moves a ready task, the running one included, to the lowest free slot of a new priority,
 * ready there; it first runs at its new priority at the next scheduling point. A waiter that
 * a wake-up or its time-out has made ready is a ready task: it is moved before it has run.
 *
 * Context: task level.
 * @param task      the task (checked not null)
 * @param priority  0 to 31
 * @return 0; VDL_ERR_BAD_ARGUMENT for a priority above 31; VDL_ERR_REFUSED, leaving the task
 *         as it is, when the new priority has no free slot (also when it is the present one)
 *         or the task is not ready: it waits, sleeps or ends (a running task that slept under
 *         the scheduler lock sleeps until its count runs out)
 */
int32_t vdlTaskSetPriority(VdlTask *task, uint32_t priority);

/** @return the task's priority, 0 to 31 (task checked not null) */
uint32_t vdlTaskGetPriority(VdlTask *task);

/** @return 1 when the task block is free, 0 while its task lives or ends (checked not null) */
int32_t vdlTaskUnused(VdlTask *task);

/** @return the running task; at interrupt level the interrupted one */
VdlTask *vdlTaskGetCurrent(void);

/** @return the running task's 24-byte data area, cleared when the task was created */
void *vdlTaskGetDataArea(void);

/** @return the running task's task-local integer, 0 when the task was created */
int32_t *vdlTaskLocalIntPtr(void);

/**
 * Locks out task switches; nests. Interrupts, the tick, wake-ups and software interrupts
 * go on; what they make ready runs after the last unlock.
 *
 * Context: task level; pairs with vdlSchedulerUnlock (not checked).
 */
void vdlSchedulerLock(void);

/**
 * Undoes one vdlSchedulerLock. The last one switches when a reschedule is pending (a tick
 * or a wake-up since the last pick), or when the caller slept under the lock and its count
 * has not run out; otherwise the caller goes on.
 */
void vdlSchedulerUnlock(void);

/**
 * Installs the hook that the idle task calls after every interrupt; it must never wait.
 *
 * @param hook  the hook, or null to remove it
 * @return the previous hook
 */
VdlIdleHook vdlIdleSetHook(VdlIdleHook hook);

/* ---- Semaphores, mutexes, flag sets --------------------------------------------- */

/*
 * Semaphores, mutexes and flag sets share one pool of 128 event blocks with the tasks'
 * message events and the lists' semaphores; the kernel takes two at start-up, so
 * programs find 126. The block given back last is the next one taken. A woken task
 * runs at the next scheduling point (the next tick, or a block, sleep, yield, end,
 * task creation or scheduler unlock); the tenth wake-up without a task switch in
 * between switches at once. Waiters of one priority are woken from that priority's
 * round-robin position, the highest priority first. A wait that would have to block
 * while its caller holds the scheduler lock is a programming error (a failed check);
 * one that need not block works under the lock.
 */

/**
 * Creates a counting semaphore.
 *
 * Context: anywhere.
 * @param initial  the initial count; a negative count needs that many extra signals
 *                 before a waiter is woken
 * @return the semaphore, or null when the event pool is empty
 */
VdlEvent *vdlSemaCreate(int32_t initial);

/**
 * Gives a semaphore back to the pool; while a task waits on it nothing happens (it
 * stays in use, and a later destroy gives it back).
 *
 * Context: anywhere.
 * @param sema  the semaphore (checked not null, and checked to be in use: a semaphore
 *              already given back fails "vdlSemaDestroy: semaphore in use")
 */
void vdlSemaDestroy(VdlEvent *sema);

/**
 * Takes one unit of the semaphore, waiting at most the given number of ticks.
 *
 * Context: task level only (checked); may block, not under the scheduler lock (checked).
 * @param sema     the semaphore, from vdlSemaCreate (checked not null)
 * @param timeout  ticks of 25 ms; 0 only looks, VDL_WAIT_FOREVER waits without limit
 * @return 0 when a unit was taken, 1 when none came in time (or none was there with time-out 0)
 */
int32_t vdlSemaWait(VdlEvent *sema, int32_t timeout);

/**
 * Adds a unit, or hands it to the most important waiter, which runs at the next
 * scheduling point. The count stops at 0x7FFFFFFF. At task level, when the count is 0,
 * queued software interrupts run first (and more important tasks that they or earlier
 * signals made ready may run); the signal then takes effect on the semaphore as they
 * left it, so no unit signalled meanwhile is lost.
 *
 * Context: task or interrupt level.
 * @param sema  the semaphore (checked not null)
 * @return 0
 */
int32_t vdlSemaSignal(VdlEvent *sema);

/**
 * Creates a free recursive mutex.
 *
 * Context: anywhere.
 * @return the mutex, or null when the event pool is empty
 */
VdlEvent *vdlMutexCreate(void);

/**
 * Gives a mutex back to the pool; while a task waits on it nothing happens.
 *
 * Context: anywhere.
 * @param mutex  the mutex (checked not null, and checked to be in use: a mutex already
 *               given back fails "vdlMutexDestroy: mutex in use")
 */
void vdlMutexDestroy(VdlEvent *mutex);

/**
 * Locks the mutex, waiting without limit while another task holds it; its owner locks
 * it again (each lock needs its unlock).
 *
 * Context: task level only (checked); may block, not under the scheduler lock (checked).
 * @param mutex  the mutex (checked not null)
 * @return 0
 */
int32_t vdlMutexLock(VdlEvent *mutex);

/**
 * Locks the mutex if it is free or held by the caller; never blocks.
 *
 * Context: task level.
 * @param mutex  the mutex (checked not null)
 * @return 0 locked (or nested again by its owner), 1 held by another task
 */
int32_t vdlMutexTryLock(VdlEvent *mutex);

/**
 * Undoes one lock; the last one hands the mutex to the most important waiter, or
 * frees it. The caller's ownership is not checked. At task level the last unlock first
 * runs queued software interrupts (other tasks may run then, and find the mutex still
 * held by the caller).
 *
 * Context: task level.
 * @param mutex  the mutex (checked not null)
 * @return 0
 */
int32_t vdlMutexUnlock(VdlEvent *mutex);

/**
 * Creates a flag set of 31 flags (numbers 0 to 30), none set.
 *
 * Context: anywhere.
 * @return the flag set, or null when the event pool is empty
 */
VdlEvent *vdlFlagCreate(void);

/**
 * Gives a flag set back to the pool; while a task waits on it nothing happens.
 *
 * Context: anywhere.
 * @param flags  the flag set (checked not null, and checked to be in use: a flag set
 *               already given back fails "vdlFlagDestroy: flag in use")
 */
void vdlFlagDestroy(VdlEvent *flags);

/**
 * Sets one flag and wakes the most important waiter, if any. At task level queued
 * software interrupts run between the two (the flag is already set for them).
 *
 * Context: task or interrupt level.
 * @param flags   the flag set (checked not null)
 * @param number  the flag, 0 to 30
 * @return 0, or VDL_ERR_BAD_ARGUMENT for a number above 30 (nothing set)
 */
int32_t vdlFlagSet(VdlEvent *flags, uint32_t number);

/**
 * Takes set flags, waiting without limit while none is set.
 *
 * Context: task level only (checked); may block, not under the scheduler lock (checked).
 * @param flags  the flag set (checked not null)
 * @param mode   VDL_FLAGS_LOWEST takes the lowest set flag; any other value takes all
 * @return the number of the flag taken (VDL_FLAGS_LOWEST), or the mask of all flags taken
 */
int32_t vdlFlagGet(VdlEvent *flags, int32_t mode);

/**
 * Takes all set flags, waiting at most the given number of ticks while none is set.
 *
 * Context: task level only (checked); may block, not under the scheduler lock (checked).
 * @param flags    the flag set (checked not null)
 * @param timeout  ticks; 0 only looks, VDL_WAIT_FOREVER waits without limit
 * @return the mask of the flags taken; 0 when none came in time
 */
int32_t vdlFlagWait(VdlEvent *flags, int32_t timeout);

/* ---- Message buffers (80 bytes of payload each) --------------------------------- */

/*
 * A pool of 16 buffers; the one freed last is the next one allocated. A buffer passed
 * to vdlMessageSend or vdlMessageFree belongs to the kernel afterwards, whatever the
 * result. Each task has one first-in first-out queue; an ending task's queued buffers
 * return to the pool ahead of the others.
 */

/**
 * Allocates a buffer, waiting at task level while the pool is empty.
 *
 * Context: anywhere; waits only at task level without the scheduler lock.
 * @return the buffer (its 80 bytes of payload); null at interrupt level or under the
 *         scheduler lock when no buffer is free
 */
void *vdlMessageAlloc(void);

/**
 * Gives a buffer back to the pool and wakes an allocator that waits for one.
 *
 * Context: task or interrupt level.
 * @param buf  the buffer, from vdlMessageAlloc or vdlMessageWait (checked not null, and
 *             checked to be held by the caller: a buffer that is free or queued fails
 *             "vdlMessageFree: buffer held by caller")
 */
void vdlMessageFree(void *buf);

/**
 * Appends a buffer to a task's queue and wakes the task if it waits for a message. A
 * receiver of the sender's priority or lower gets the processor at once; a more
 * important one at the next scheduling point. At task level, when the receiver waits,
 * queued software interrupts run first; the send then acts on the receiver as it finds
 * it afterwards (a receiver whose wait ran out meanwhile only gets the buffer queued, an
 * ended one refuses it).
 *
 * Context: task or interrupt level.
 * @param buf   the buffer, held by the caller (checked: a buffer that is free or queued
 *              fails "vdlMessageSend: buffer held by caller")
 * @param task  the receiver (checked not null; a buffer given goes back to the pool first)
 * @return 0 sent; VDL_ERR_REFUSED the receiver is not alive (the buffer went back to the
 *         pool); VDL_ERR_BAD_ARGUMENT a null buffer
 */
int32_t vdlMessageSend(void *buf, VdlTask *task);

/**
 * Takes the first buffer of the caller's queue, waiting at most the given number of
 * ticks while it is empty. The first call takes the task's message event from the
 * event pool.
 *
 * Context: task level only (checked); may block, not under the scheduler lock (checked).
 * @param timeout  ticks; 0 only looks, VDL_WAIT_FOREVER waits without limit
 * @return the buffer; null when none came in time, or when the event pool had no block
 *         for the message event (the queue is left as it was)
 */
void *vdlMessageWait(int32_t timeout);

/**
 * Context: task level.
 * @return 1 when the caller's queue holds a buffer, else 0
 */
int32_t vdlMessagePending(void);

/* ---- Blocking lists --------------------------------------------------------------- */

/*
 * Head and elements are the caller's memory; the kernel links, unlinks and counts.
 * Adding at VDL_LIST_FRONT and getting at VDL_LIST_BACK makes a queue; adding and
 * getting at one position makes a stack. A getter that has to wait uses the list's
 * semaphore, taken from the event pool the first time one waits. Several getters may
 * wait at once: every add or joined element wakes one of them.
 */

/**
 * Makes the list empty, without a semaphore. A null head is ignored.
 *
 * Context: anywhere, before the list is shared.
 */
void vdlListInit(VdlListHead *list);

/**
 * Gives the list's semaphore back (it stays in use while a getter waits on it); the
 * elements stay, and a later waiting get takes a new semaphore.
 *
 * Context: anywhere.
 * @param list  the list (checked not null)
 */
void vdlListTerm(VdlListHead *list);

/**
 * Links an element into the list and wakes a waiting getter.
 *
 * Context: task or interrupt level.
 * @param list      the list (checked not null)
 * @param position  VDL_LIST_BACK appends, VDL_LIST_FRONT prepends (checked)
 * @param element   an element on no list (checked not null)
 */
void vdlListAdd(VdlListHead *list, uint32_t position, VdlListElem *element);

/**
 * Takes the last (VDL_LIST_BACK) or first (VDL_LIST_FRONT) element, waiting at most the
 * given number of ticks while the list is empty. The element keeps its fields.
 *
 * Context: task level only (checked, also with time-out 0); may block, not under the
 * scheduler lock (checked).
 * @param list      the list (checked not null)
 * @param position  VDL_LIST_BACK or VDL_LIST_FRONT (checked)
 * @param timeout   ticks; 0 only looks, VDL_WAIT_FOREVER waits without limit
 * @return the element, or null when none came in time
 */
VdlListElem *vdlListGet(VdlListHead *list, uint32_t position, int32_t timeout);

/**
 * Takes an element off the list it is on; wakes nobody. Removing an element that is no
 * longer on its list corrupts that list.
 *
 * Context: task or interrupt level.
 * @param element  the element (checked not null, and checked to name a list)
 */
void vdlListRemove(VdlListElem *element);

/**
 * Moves every element of join, in order, to the back or the front of base, and wakes
 * a waiting getter of base for each element moved; join is left empty.
 *
 * Context: task or interrupt level.
 * @param base      the list that grows (checked not null)
 * @param position  VDL_LIST_BACK or VDL_LIST_FRONT (checked)
 * @param join      the list that is emptied, not base (checked not null)
 */
void vdlListJoin(VdlListHead *base, uint32_t position, VdlListHead *join);

/**
 * Context: anywhere.
 * @param list  the list (checked not null)
 * @return the number of elements
 */
int32_t vdlListLen(VdlListHead *list);

/* ---- Software timers ------------------------------------------------------------ */

/*
 * A timer signals its semaphore in the wait-th tick after vdlTimerStart and then in
 * every period-th tick (period 0: once). Pool of 16. Used in the order create, set,
 * start; it may be set, started and stopped again at will. No call blocks.
 */

/**
 * Takes a stopped timer from the pool; it must be set before it is started.
 *
 * Context: anywhere.
 * @return the timer, or null when all 16 are in use
 */
VdlTimer *vdlTimerCreate(void);

/**
 * Stops the timer and gives it back to the pool. A timer given back cannot be started
 * again: a later vdlTimerStart fails its check as a timer never set would.
 *
 * Context: anywhere.
 * @param timer  the timer (checked not null, and checked to be in use: a timer already
 *               given back fails "vdlTimerDestroy: timer in use")
 */
void vdlTimerDestroy(VdlTimer *timer);

/**
 * Stops the timer and stores its semaphore, first delay and period; it stays stopped
 * until vdlTimerStart.
 *
 * Context: anywhere.
 * @param timer   the timer (checked not null)
 * @param sem     the semaphore signalled at each expiry (checked not null)
 * @param wait    ticks from the start to the first expiry
 * @param period  ticks between later expiries; 0 makes a one-shot timer
 * @return 0
 */
int32_t vdlTimerSet(VdlTimer *timer, VdlEvent *sem, uint32_t wait, uint32_t period);

/**
 * Starts the countdown from the first delay. A stopped timer has its fired mark
 * cleared; a running one only restarts its countdown.
 *
 * Context: anywhere.
 * @param timer  the timer (checked not null, and checked to have been set since its creation)
 * @return 0
 */
int32_t vdlTimerStart(VdlTimer *timer);

/**
 * Stops the timer; a stopped timer stays as it is.
 *
 * Context: anywhere.
 * @param timer  the timer (checked not null)
 * @return 0
 */
int32_t vdlTimerStop(VdlTimer *timer);

/**
 * Reads and clears the timer's fired mark.
 *
 * Context: anywhere.
 * @param timer  the timer (checked not null)
 * @return 1 if the timer expired since the last call (or since its last start from the
 *         stopped state), else 0
 */
int32_t vdlTimerFired(VdlTimer *timer);

/* ---- Software interrupts and atomic variables ----------------------------------- */

/**
 * Queues a software interrupt. Its handler runs at interrupt level at the next scheduling
 * point of a task (inside that task's kernel call), at the exit of the outermost interrupt,
 * or in the idle loop, whichever comes first; requests run oldest first, and those a
 * handler queues run in the same pass.
 *
 * Context: anywhere, handlers included.
 * @param intno  0 to 7 (checked); the service layer owns 0 (keys) and 1 (bottom halves)
 * @param param  passed to the handler
 * A request made while 20 are pending is lost without a report.
 */
void vdlSoftInt(uint32_t intno, uint32_t param);

/**
 * Installs the handler of a software-interrupt number (0 to 7, checked).
 * @return 0, or VDL_ERR_REFUSED when the number has a handler (the old one stays)
 */
int32_t vdlSoftIntSetHandler(uint32_t intno, VdlSoftIntHandler handler);

/**
 * Removes the handler of a number (0 to 7, checked); its queued requests are then dropped
 * unless a handler is installed before their turn comes. @return 0
 */
int32_t vdlSoftIntDelHandler(uint32_t intno);

/*
 * Atomic variables: each call is one step with respect to every task and interrupt
 * routine (it runs inside the critical section). The pointer is checked not null. Sums and
 * differences wrap at 32 bits. Context: anywhere.
 */
void vdlAtomicSet(VdlAtomic *var, int32_t value);
int32_t vdlAtomicGet(VdlAtomic *var);
/** @return the value before the addition */
int32_t vdlAtomicAdd(VdlAtomic *var, int32_t value);
/** @return the value before the subtraction */
int32_t vdlAtomicSub(VdlAtomic *var, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* VDL_H */
