/*
 * sema.cpp - counting semaphores.
 *
 * The count is the number of units available while it is above 0. A signal with
 * waiters hands its unit straight to the woken task, so the count stays 0 and the
 * waiter does not decrement it. A timed wait whose time-out runs out in the same tick
 * as a signal keeps the unit: the waiter sees its bit already taken out of the wait
 * masks and reports success.
 *
 * A signal that finds the count at 0 is about to wake: pending software interrupts run
 * first, and the count is read again after them, so a unit signalled by a handler or by
 * a task that ran meanwhile adds to this one instead of being overwritten by it.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_DESTROY_VALID = {"vdlSemaDestroy: semaphore valid", 1492};
static constexpr VdlCheck CHECK_DESTROY_IN_USE = {"vdlSemaDestroy: semaphore in use", 1493};
static constexpr VdlCheck CHECK_WAIT_VALID = {"vdlSemaWait: semaphore valid", 1577};
static constexpr VdlCheck CHECK_WAIT_TASK_LEVEL = {"vdlSemaWait: not in an interrupt", 1582};
static constexpr VdlCheck CHECK_WAIT_UNLOCKED = {"vdlSemaWait: scheduler not locked", 1583};
static constexpr VdlCheck CHECK_SIGNAL_VALID = {"vdlSemaSignal: semaphore valid", 1652};

/* ---- Local constants -------------------------------------------------------------------- */

/** The count at which signals stop adding units. */
static constexpr std::int32_t SEMA_COUNT_MAX = 0x7FFFFFFF;

/* ---- Exported functions ----------------------------------------------------------------- */

VdlEvent *vdlSemaCreate(std::int32_t initial)
{
    return vdl_eventCreate(initial);
}

void vdlSemaDestroy(VdlEvent *sema)
{
    vdl_check(sema != nullptr, CHECK_DESTROY_VALID);
    vdl_eventDestroy(sema, CHECK_DESTROY_IN_USE);
}

std::int32_t vdlSemaWait(VdlEvent *sema, std::int32_t timeout)
{
    vdl_check(sema != nullptr, CHECK_WAIT_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(intNesting_g == 0, CHECK_WAIT_TASK_LEVEL);
    if (sema->count > 0) {
        sema->count -= 1;
        arch_intRestore(flags);
        return 0;
    }
    if (timeout == 0) {
        arch_intRestore(flags);
        return 1;
    }
    vdl_eventBlock(sema, timeout, CHECK_WAIT_UNLOCKED);
    std::int32_t result = 0;
    VdlTask *self = thisTask_g;
    if (timeout != VDL_WAIT_FOREVER) {
        if (!vdl_timedOut(self)) {
            vdl_sleepRemove(self);
        } else if (vdl_eventIsWaiting(sema, self)) {
            vdl_eventUnwait(sema, self);
            result = 1;
        }
        /* Timed out, but a signaller took the bit first: its unit is ours. */
    }
    arch_intRestore(flags);
    return result;
}

std::int32_t vdlSemaSignal(VdlEvent *sema)
{
    vdl_check(sema != nullptr, CHECK_SIGNAL_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    while (sema->count == 0 && vdl_eventSettle()) {
    }
    if (sema->count != 0) {
        if (sema->count != SEMA_COUNT_MAX) {
            sema->count += 1;
        }
    } else if (vdl_eventWake(sema) == 0) {
        sema->count = 1;
    }
    arch_intRestore(flags);
    return 0;
}
