/*
 * task.cpp - the task pool, creating and ending tasks, and sleeping.
 *
 * Task blocks never leave the static pool: vdlTaskCreate takes the head of the free list
 * and vdlTaskExit pushes the ended block back at the head, so the block freed last is the
 * one handed out next. An ending task gives its block back before its final switch; the
 * port takes what it still needs out of the block while it holds the processor and does
 * not touch the block after the hand-over, so a new task may take it at once. Nothing may
 * take it before that switch: pending software interrupts, whose handlers may create
 * tasks, are run while the block is still the ending task's.
 */
#include "vdl_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

static constexpr VdlCheck kCreateFunc = {"vdlTaskCreate: function pointer valid", 1047};
static constexpr VdlCheck kExitNotInInterrupt = {"vdlTaskExit: not in an interrupt", 1118};
static constexpr VdlCheck kExitSchedulerUnlocked = {"vdlTaskExit: scheduler not locked", 1119};
static constexpr VdlCheck kExitSwitchedAway = {"vdlTaskExit: task switched away", 1166};

/* ---- Exported variables ----------------------------------------------------------------- */

VdlTask taskPool_g[VDLCFG_MAX_TASKS];
VdlTask *freeTasks_g;

/* ---- Exported functions ----------------------------------------------------------------- */

VdlTask *vdlTaskCreate(VdlTaskFunc func, void *arg, std::uint32_t priority, std::uint32_t stackSize)
{
    vdl_check(func != nullptr, kCreateFunc);
    if (priority >= VDLCFG_MAX_PRIORITIES) {
        return nullptr;
    }
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t group = VDLCFG_MAX_PRIORITIES - 1 - priority;
    if (allocBits_g[group] == ~0u || freeTasks_g == nullptr) {
        arch_intRestore(flags);
        return nullptr;
    }
    VdlTask *task = freeTasks_g;
    freeTasks_g = task->next;
    *task = VdlTask{};
    vdl_assignSlot(task, group);
    if (arch_taskInit(task, stackSize, func, arg) != 0) {
        task->next = freeTasks_g;
        freeTasks_g = task;
        arch_intRestore(flags);
        return nullptr;
    }
    task->vand_state = VDL_TASKBLOCK_LIVE;
    allocBits_g[group] |= task->bitmask;
    vdl_makeReady(task);
    vdl_schedule();
    arch_intRestore(flags);
    return task;
}

/*
 * Ends the running task. A task cannot end while the scheduler is locked or at interrupt
 * level: nothing could switch away from it, and it would have no way back. Both are
 * checked before anything is released, so the report shows the task still whole.
 */
void vdlTaskExit(void)
{
    VdlTask *task = thisTask_g;
    vdl_check(!vdl_atInterruptLevel(), kExitNotInInterrupt);
    vdl_check(schedLock_g == 0, kExitSchedulerUnlocked);
#if VDL_WITH_SVC
    if (task->endHandler != nullptr) {
        task->endHandler(task, 0);
    }
#endif
    if (task->msgEvent != nullptr) {
        vdlSemaDestroy(task->msgEvent);
        task->msgEvent = nullptr;
    }
    std::int32_t flags;
    arch_intDisable(&flags);
    task->vand_state = VDL_TASKBLOCK_ENDING;
    vdl_msgTaskEnd(task, &flags);
    vdl_makeUnready(task);
    allocBits_g[task->group] &= ~task->bitmask;
    arch_taskExit(task);
#if VDL_WITH_SVC
    if (task->endHandler != nullptr) {
        task->endHandler(task, 1);
    }
#endif
    /* Requests still queued run here, before the block goes back: a handler that creates
       a task would otherwise be given this very block, cleared and prepared anew while
       its thread still has to end on it. Requests that handlers queue run in the same
       run, so the last schedule step finds the queue empty. */
    vdl_softIntRun();
    vdl_mutexOwnerEnded(task);
    task->next = freeTasks_g;
    freeTasks_g = task;
    task->vand_state = VDL_TASKBLOCK_FREE;
    vdl_schedule();
    /* Only a software-interrupt handler that left the scheduler locked gets here. */
    vdl_check(false, kExitSwitchedAway);
    for (;;) {
    }
}

void vdlTaskSleep(std::uint32_t ticks)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    if (ticks != 0) {
        VdlTask *task = thisTask_g;
        vdl_sleepInsert(task, ticks);
        vdl_makeUnready(task);
    }
    vdl_schedule();
    arch_intRestore(flags);
}
