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
 *         an exhausted pool (128 blocks, the idle task included) or a port refusal
 */
VdlTask *vdlTaskCreate(VdlTaskFunc func, void *arg, uint32_t priority, uint32_t stackSize);

/** Ends the running task; its queued messages return to the pool. Never returns. */
void vdlTaskExit(void) __attribute__((noreturn));

/** Sleeps the given number of ticks (ready again on the n-th tick); 0 only reschedules. */
void vdlTaskSleep(uint32_t ticks);

/** Passes the processor to the next ready task of the caller's priority, or below it. */
void vdlTaskYield(void);

/** Moves a task to the lowest free slot of a new priority. @return 0, -3, or -1 when full */
int32_t vdlTaskSetPriority(VdlTask *task, uint32_t priority);
uint32_t vdlTaskGetPriority(VdlTask *task);
/** @return 1 when the block is free, 0 while its task lives or ends */
int32_t vdlTaskUnused(VdlTask *task);
VdlTask *vdlTaskGetCurrent(void);
/** @return the running task's 24-byte data area */
void *vdlTaskGetDataArea(void);
/** @return the running task's task-local integer */
int32_t *vdlTaskLocalIntPtr(void);

/** Locks out task switches (nests); interrupts and software interrupts go on. */
void vdlSchedulerLock(void);
/** Undoes one lock; at 0 switches when a reschedule is pending. */
void vdlSchedulerUnlock(void);

/** Installs the idle hook (null removes it). @return the previous hook */
VdlIdleHook vdlIdleSetHook(VdlIdleHook hook);

/* ---- Semaphores, mutexes, flag sets --------------------------------------------- */

VdlEvent *vdlSemaCreate(int32_t initial);
void vdlSemaDestroy(VdlEvent *sema);
/** Task level only. @return 0 when a unit was taken, 1 when none came in time */
int32_t vdlSemaWait(VdlEvent *sema, int32_t timeout);
/** Task or interrupt level. @return 0 */
int32_t vdlSemaSignal(VdlEvent *sema);

VdlEvent *vdlMutexCreate(void);
void vdlMutexDestroy(VdlEvent *mutex);
int32_t vdlMutexLock(VdlEvent *mutex);
/** @return 0 locked (or nested by its owner), 1 held by another task */
int32_t vdlMutexTryLock(VdlEvent *mutex);
int32_t vdlMutexUnlock(VdlEvent *mutex);

VdlEvent *vdlFlagCreate(void);
void vdlFlagDestroy(VdlEvent *flags);
/** Sets flag number 0 to 30. @return 0, or VDL_ERR_BAD_ARGUMENT above 30 */
int32_t vdlFlagSet(VdlEvent *flags, uint32_t number);
/** Waits without time-out. @return the lowest flag's number, or the mask of all */
int32_t vdlFlagGet(VdlEvent *flags, int32_t mode);
/** @return the mask of set flags (taken), 0 when none came in time */
int32_t vdlFlagWait(VdlEvent *flags, int32_t timeout);

/* ---- Message buffers (80 bytes of payload each) --------------------------------- */

/** Waits for a buffer at task level; null at interrupt level or under the scheduler lock. */
void *vdlMessageAlloc(void);
void vdlMessageFree(void *buf);
/** @return 0, VDL_ERR_REFUSED (receiver not alive, buffer freed), VDL_ERR_BAD_ARGUMENT */
int32_t vdlMessageSend(void *buf, VdlTask *task);
/** Task level only. @return the first queued buffer, or null */
void *vdlMessageWait(int32_t timeout);
int32_t vdlMessagePending(void);

/* ---- Blocking lists --------------------------------------------------------------- */

void vdlListInit(VdlListHead *list);
void vdlListTerm(VdlListHead *list);
void vdlListAdd(VdlListHead *list, uint32_t position, VdlListElem *element);
/** Task level only (also with time-out 0). @return the element, or null */
VdlListElem *vdlListGet(VdlListHead *list, uint32_t position, int32_t timeout);
void vdlListRemove(VdlListElem *element);
void vdlListJoin(VdlListHead *base, uint32_t position, VdlListHead *join);
int32_t vdlListLen(VdlListHead *list);

/* ---- Software timers ------------------------------------------------------------ */

VdlTimer *vdlTimerCreate(void);
void vdlTimerDestroy(VdlTimer *timer);
int32_t vdlTimerSet(VdlTimer *timer, VdlEvent *sem, uint32_t wait, uint32_t period);
int32_t vdlTimerStart(VdlTimer *timer);
int32_t vdlTimerStop(VdlTimer *timer);
/** @return 1 if the timer expired since the last call, else 0 */
int32_t vdlTimerFired(VdlTimer *timer);

/* ---- Software interrupts and atomic variables ----------------------------------- */

/** Queues software interrupt 0 to 7; a request beyond 20 pending is lost. */
void vdlSoftInt(uint32_t intno, uint32_t param);
/** @return 0, or VDL_ERR_REFUSED when the number has a handler */
int32_t vdlSoftIntSetHandler(uint32_t intno, VdlSoftIntHandler handler);
int32_t vdlSoftIntDelHandler(uint32_t intno);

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
