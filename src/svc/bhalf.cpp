/*
 * bhalf.cpp - bottom halves: deferred work from interrupt level, run at task level.
 *
 * Eight slots hold a function and its argument each. A trigger sets the number's bit in
 * bhPending_g; only the first trigger after a pass wakes the bottom-half task (priority
 * 31, registered as t0): from interrupt level by signalling bhSema_g directly, from task
 * level through software interrupt 1, whose handler signals it at the next scheduling
 * point. Should the kernel's software-interrupt queue be full, the trigger runs the queue
 * first. The request is made in the same critical section that sets the bit, so pending
 * bits are never left without a wake-up on its way, at either level.
 *
 * The task takes the whole mask in one critical section and calls the pending functions
 * in ascending order of number with the scheduler locked; triggers during a pass set
 * bits in the fresh mask and wake it for one more pass.
 */
#include "svc_int.h"

/* ---- Exported variables ------------------------------------------------------------------ */

SvcBottomHalfSlot bhTable_g[SVC_MAX_BOTTOM_HALVES];
volatile std::uint32_t bhPending_g;
VdlEvent *bhSema_g;

/* ---- Exported functions -------------------------------------------------------------------- */

int32_t svcBottomHalfInstall(std::uint32_t number, SvcBottomHalfFunc func, void *arg)
{
    if (number >= SVC_MAX_BOTTOM_HALVES) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t result = VDL_ERR_REFUSED;
    std::int32_t flags;
    arch_intDisable(&flags);
    SvcBottomHalfSlot &slot = bhTable_g[number];
    if (func == nullptr || slot.func == nullptr) {
        slot.func = func;
        slot.arg = arg;
        result = 0;
    }
    arch_intRestore(flags);
    return result;
}

void svcBottomHalfTrigger(std::uint32_t number)
{
    if (number >= SVC_MAX_BOTTOM_HALVES) {
        return;
    }
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t old = bhPending_g;
    bhPending_g = old | (1u << number);
    /* The first bit set after a pass asks for the wake-up in the same section: a trigger
       switched out between the bit and the request would leave the bit without a wake-up,
       and every later trigger would take it for one on its way. The level is read inside
       the section: outside it, an interrupt routine running beside this task would show
       its own. */
    if (old == 0) {
        if (intNesting_g != 0) {
            vdlSemaSignal(bhSema_g);
        } else if (!vdl_softIntQueue(SVC_SOFTINT_BOTTOM_HALF, 0)) {
            /* The queue is full: run it here, inside a task's section as any scheduling
               point does (nothing switches), and queue the request into the empty queue. */
            vdl_softIntRun();
            vdl_softIntQueue(SVC_SOFTINT_BOTTOM_HALF, 0);
        }
    }
    arch_intRestore(flags);
}

/** The handler of software interrupt 1: wakes the bottom-half task. */
void svc_bottomHalfSoftInt(std::uint32_t param)
{
    vdlSemaSignal(bhSema_g);
}

/** The bottom-half task: one pass over the pending mask per wake-up, for ever. */
void svc_bottomHalfTask(void *arg)
{
    for (;;) {
        vdlSemaWait(bhSema_g, VDL_WAIT_FOREVER);
        vdlSchedulerLock();
        std::int32_t flags;
        arch_intDisable(&flags);
        std::uint32_t mask = bhPending_g;
        bhPending_g = 0;
        arch_intRestore(flags);
        for (std::uint32_t n = 0; mask != 0; ++n, mask >>= 1) {
            SvcBottomHalfSlot slot = bhTable_g[n];
            if ((mask & 1u) != 0 && slot.func != nullptr) {
                slot.func(slot.arg, n);
            }
        }
        vdlSchedulerUnlock();
    }
}

/** Sets the slots, the mask, the semaphore, the task (t0) and software interrupt 1 up. */
void svc_bottomHalfInit(void)
{
    for (SvcBottomHalfSlot &slot : bhTable_g) {
        slot.func = nullptr;
    }
    bhPending_g = 0;
    bhSema_g = vdlSemaCreate(0);
    svcTaskCreate(svc_bottomHalfTask, nullptr, SVC_BOTTOM_HALF_PRIORITY, 0, nullptr);
    vdlSoftIntSetHandler(SVC_SOFTINT_BOTTOM_HALF, svc_bottomHalfSoftInt);
}
