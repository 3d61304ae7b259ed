/*
 * vdl_int.h - the kernel's internal records, globals and helpers.
 *
 * Included by the kernel's sources and by the port; never by programs. The kernel is
 * split into one source per object, but every check reports the one source name
 * VDL_SOURCE_NAME with its own fixed text and line number: those numbers are part of
 * the report format, not lines of these files.
 */
#ifndef VDL_INT_H
#define VDL_INT_H

#include <cstdint>

#include "arch.h"
#include "vdl.h"
#include "vdl_config.h"

/* ---- Checks ------------------------------------------------------------------------ */

/** The kernel's source name as its reports give it. */
constexpr const char *VDL_SOURCE_NAME = "src/vand/vandrel";

/** One kernel check: its text ("function: condition") and its report line. */
struct VdlCheck {
    const char *text;
    int line;
};

/** Fails the check (report and halt, never returns) unless ok holds. */
inline void vdl_check(bool ok, const VdlCheck &check)
{
    if (!ok) {
        arch_assertFailed(check.text, VDL_SOURCE_NAME, check.line);
    }
}

/* ---- Records ------------------------------------------------------------------------ */

/** One message buffer; the payload's address is the handle programs see. */
struct VdlMsgBuf {
    std::uint8_t payload[VDLCFG_MAX_MESSAGE_BYTES];
    VdlMsgBuf *next;
};

/** The task block. The port owns archArea; the kernel only clears it. */
struct VdlTask {
    std::uintptr_t archArea[ARCH_TASK_WORDS];
    std::uint8_t dataArea[VDLCFG_TASK_DATA_BYTES];
#if VDL_WITH_SVC
    VdlEndHandler endHandler;      /* called by vdlTaskExit in phases 0 and 1 */
#endif
    VdlTask *prev;                 /* sleep list; the task itself once its time ran out */
    VdlTask *next;                 /* sleep list; also the free-list link */
    std::uint32_t bitmask;         /* 1 << slot */
    std::uint32_t groupmask;       /* 1 << group */
    std::uint32_t group;           /* 31 - priority */
    std::uint32_t ticks;           /* ticks left of a sleep or wait time-out */
    std::int32_t vand_state;       /* VDL_TASKBLOCK_FREE / _ENDING / _LIVE */
    std::int32_t localInt;         /* the task-local integer */
    std::int32_t msgWaiting;       /* 1 while blocked in vdlMessageWait */
    VdlEvent *msgEvent;            /* event the task waits on for messages */
    VdlMsgBuf *msgHead;            /* message queue, first in first out */
    VdlMsgBuf *msgTail;
    VdlEvent *waitEvent;           /* the event it blocked on, until it runs again; else null */
};

/* ---- Scheduler tables and kernel state (sched.cpp) ---------------------------------- */

constexpr std::uint32_t VDL_GROUPS = VDLCFG_MAX_PRIORITIES;
constexpr std::uint32_t VDL_SLOTS = VDLCFG_MAX_GROUP_SLOTS;

extern std::uint32_t readyGroups_g;
extern std::uint32_t readyBits_g[VDL_GROUPS];
extern std::uint32_t allocBits_g[VDL_GROUPS];
extern VdlTask *taskTable_g[VDL_GROUPS * VDL_SLOTS];
extern std::uint32_t rrStart_g[VDL_GROUPS];

extern volatile std::int32_t schedLock_g;
extern volatile std::int32_t reschedPending_g;
extern std::int32_t wakeupCount_g;
extern VdlTask *sleepList_g;
extern VdlIdleHook idleHook_g;
extern VdlTask *freeTasks_g;
extern VdlTask taskPool_g[VDLCFG_MAX_TASKS];

/* ---- Scheduler (sched.cpp) ------------------------------------------------------------ */

void vdl_pick(void);
void vdl_schedule(void);
void vdl_makeReady(VdlTask *task);
void vdl_makeUnready(VdlTask *task);
void vdl_assignSlot(VdlTask *task, std::uint32_t group);
void vdl_sleepInsert(VdlTask *task, std::uint32_t ticks);
void vdl_sleepRemove(VdlTask *task);
bool vdl_onSleepList(const VdlTask *task);
void vdl_idletask(void *arg);

extern "C" {
void vdl_isrBegin(void);
void vdl_isrEnd(void);
void vdl_timerTick(void);
}

/**
 * True when the caller runs at interrupt level. The port runs an interrupt routine beside
 * a task that is outside its critical section, so intNesting_g read there may be the
 * interrupt's; inside the section it counts only the caller's own level. A call that
 * enters its section anyway reads intNesting_g there instead of paying for a second one.
 */
inline bool vdl_atInterruptLevel(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    bool at = intNesting_g != 0;
    arch_intRestore(flags);
    return at;
}

/* ---- Plug points of the other kernel objects ------------------------------------------ */

/* swi.cpp */
void vdl_softIntInit(void);
bool vdl_softIntPending(void);
/** Queues a request; false when the queue was full and the request was dropped. */
bool vdl_softIntQueue(std::uint32_t intno, std::uint32_t param);
void vdl_softIntRun(void);

/* evblock.cpp */
void vdl_eventPoolInit(void);

/* msgbuf.cpp: the pool and its semaphores; a task's queue back to the pool at its end
   (inside the caller's critical section, whose stored depth it may leave and re-enter). */
void vdl_msgPoolInit(void);
void vdl_msgTaskEnd(VdlTask *task, std::int32_t *flags);

/* mutex.cpp: an ending task's mutexes stay locked but stop naming its block as owner
   (inside the critical section). */
void vdl_mutexOwnerEnded(VdlTask *task);

/* timer.cpp: the pool, and the tick's expiry step. */
void vdl_timerPoolInit(void);
void vdl_timerAdvance(void);

#endif /* VDL_INT_H */
