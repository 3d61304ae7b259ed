/*
 * tasksvc.cpp - the smaller task calls: yielding, task priorities, the task-block state,
 * and the running task's handle, data area and task-local integer.
 */
#include "vdl_event.h"

/* ---- Local constants ------------------------------------------------------------------- */

static constexpr VdlCheck kUnusedValid = {"vdlTaskUnused: task handle valid", 1234};
static constexpr VdlCheck kSetPriorityValid = {"vdlTaskSetPriority: task handle valid", 1250};
static constexpr VdlCheck kGetPriorityValid = {"vdlTaskGetPriority: task handle valid", 1302};

/* ---- Local functions ---------------------------------------------------------------------- */

static bool isReady(const VdlTask *task)
{
    return (readyBits_g[task->group] & task->bitmask) != 0;
}

/* ---- Exported functions ------------------------------------------------------------------- */

/*
 * A yield passes the processor to the next ready task of the caller's priority; a caller
 * alone at its priority with no reschedule pending passes it to the most important ready
 * task below it until the next scheduling point. Priority 0, or a pending reschedule,
 * takes the ordinary pick.
 */
void vdlTaskYield(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    if (intNesting_g != 0) {
        arch_intRestore(flags);
        return;
    }
    vdl_softIntRun();
    if (schedLock_g != 0) {
        arch_intRestore(flags);
        return;
    }
    VdlTask *self = thisTask_g;
    if (self->group == VDL_GROUPS - 1 || reschedPending_g != 0) {
        vdl_pick();
    } else {
        wakeupCount_g = 0;
        std::uint32_t g = arch_nextSetBit(readyGroups_g, 0);
        if (g == self->group && (readyBits_g[g] & ~self->bitmask) == 0) {
            /* Alone at its priority: the caller's group and all above it masked off. */
            std::uint32_t lower = readyGroups_g & ~((self->groupmask << 1) - 1);
            g = arch_nextSetBit(lower, 0);
        }
        std::uint32_t s = arch_nextSetBit(readyBits_g[g], rrStart_g[g]);
        rrStart_g[g] = (s + 1) % VDL_SLOTS;
        nextTask_g = taskTable_g[g * VDL_SLOTS + s];
    }
    if (nextTask_g != self) {
        arch_switchFromTask();
    }
    arch_intRestore(flags);
}

/*
 * Moves a live ready task (the running one included) to the lowest free slot of the new
 * priority, ready there. A waiter that a wake-up or its time-out made ready is moved too,
 * though it has not run since: the wake-up took its bit out of the event's wait masks, but
 * a time-out left it there, and the waiter's clean-up after the wait looks for it under
 * the slot it has when it runs. So that bit moves with the task; were it left behind, a
 * later wake-up would take whichever task gets the old slot next. Everything else that
 * names the task does so by its handle (the sleep list, a mutex hand-over, a message or
 * list wait), not by its slot. A task that is not ready (it waits, sleeps, also after a
 * sleep under the scheduler lock while it still runs, or ends) is refused and left as it is.
 */
std::int32_t vdlTaskSetPriority(VdlTask *task, std::uint32_t priority)
{
    vdl_check(task != nullptr, kSetPriorityValid);
    if (priority >= VDLCFG_MAX_PRIORITIES) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t group = VDLCFG_MAX_PRIORITIES - 1 - priority;
    if (allocBits_g[group] == ~0u || task->vand_state != VDL_TASKBLOCK_LIVE || !isReady(task)) {
        arch_intRestore(flags);
        return VDL_ERR_REFUSED;
    }
    VdlEvent *left = vdl_eventLeftBehind(task);
    if (left != nullptr) {
        vdl_eventUnwait(left, task);
    }
    vdl_makeUnready(task);
    allocBits_g[task->group] &= ~task->bitmask;
    vdl_assignSlot(task, group);
    allocBits_g[group] |= task->bitmask;
    vdl_makeReady(task);
    if (left != nullptr) {
        vdl_eventRegister(left, task);
    }
    arch_intRestore(flags);
    return 0;
}

std::uint32_t vdlTaskGetPriority(VdlTask *task)
{
    vdl_check(task != nullptr, kGetPriorityValid);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t priority = VDLCFG_MAX_PRIORITIES - 1 - task->group;
    arch_intRestore(flags);
    return priority;
}

std::int32_t vdlTaskUnused(VdlTask *task)
{
    vdl_check(task != nullptr, kUnusedValid);
    return task->vand_state == VDL_TASKBLOCK_FREE ? 1 : 0;
}

VdlTask *vdlTaskGetCurrent(void)
{
    return thisTask_g;
}

void *vdlTaskGetDataArea(void)
{
    return thisTask_g->dataArea;
}

std::int32_t *vdlTaskLocalIntPtr(void)
{
    return &thisTask_g->localInt;
}
