/*
 * timer.cpp - software timers.
 *
 * A running timer is on the doubly linked list activeTimers_g (new ones at its head); a
 * stopped one has prev pointing to itself. The tick counts every running timer down
 * once, at interrupt level, and an expiry signals the timer's semaphore, marks the
 * timer fired and either reloads the period or stops a one-shot timer.
 *
 * A timer must be set with vdlTimerSet after its creation before it is started: its
 * fields otherwise still hold whatever its previous user left, and a start without a
 * set fails a check at once rather than signalling a stale semaphore from the tick.
 *
 * A timer given back is marked free: a second destroy fails a check instead of putting
 * it on the free list twice, and a free timer cannot be set into a startable state, so
 * a start after the destroy fails the same check as a start without a set.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_DESTROY_VALID = {"vdlTimerDestroy: timer valid", 2304};
static constexpr VdlCheck CHECK_DESTROY_IN_USE = {"vdlTimerDestroy: timer in use", 2305};
static constexpr VdlCheck CHECK_SET_VALID = {"vdlTimerSet: timer valid", 2327};
static constexpr VdlCheck CHECK_SET_SEMA_VALID = {"vdlTimerSet: semaphore valid", 2328};
static constexpr VdlCheck CHECK_START_VALID = {"vdlTimerStart: timer valid", 2352};
static constexpr VdlCheck CHECK_START_SET = {"vdlTimerStart: timer set", 2353};
static constexpr VdlCheck CHECK_STOP_VALID = {"vdlTimerStop: timer valid", 2374};
static constexpr VdlCheck CHECK_FIRED_VALID = {"vdlTimerFired: timer valid", 2395};

/* ---- Exported variables ----------------------------------------------------------------- */

VdlTimer timerPool_g[VDLCFG_MAX_TIMERS];
VdlTimer *freeTimers_g;
VdlTimer *activeTimers_g;

/* ---- Local functions -------------------------------------------------------------------- */

static bool timerRunning(const VdlTimer *timer)
{
    return timer->prev != timer;
}

/** Inside the critical section (or at interrupt level): takes a running timer off the list. */
static void timerUnlink(VdlTimer *timer)
{
    if (!timerRunning(timer)) {
        return;
    }
    if (timer->next != nullptr) {
        timer->next->prev = timer->prev;
    }
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else {
        activeTimers_g = timer->next;
    }
    timer->prev = timer;
}

static void timerStop(VdlTimer *timer)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    timerUnlink(timer);
    arch_intRestore(flags);
}

/* ---- Plug points of the core ------------------------------------------------------------ */

/** Start-up: no timer running, all of them on the free list in array order. */
void vdl_timerPoolInit(void)
{
    activeTimers_g = nullptr;
    for (std::uint32_t i = 0; i < VDLCFG_MAX_TIMERS; ++i) {
        timerPool_g[i].next = i + 1 < VDLCFG_MAX_TIMERS ? &timerPool_g[i + 1] : nullptr;
    }
    freeTimers_g = &timerPool_g[0];
}

/** The tick's timer step, at interrupt level: counts every running timer down once. */
void vdl_timerAdvance(void)
{
    VdlTimer *timer = activeTimers_g;
    while (timer != nullptr) {
        VdlTimer *following = timer->next;
        timer->remaining -= 1;
        if (timer->remaining == 0) {
            vdlSemaSignal(timer->sem);
            timer->fired = 1;
            if (timer->period != 0) {
                timer->remaining = timer->period;
            } else {
                timerUnlink(timer);
            }
        }
        timer = following;
    }
}

/* ---- Exported functions ----------------------------------------------------------------- */

VdlTimer *vdlTimerCreate(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlTimer *timer = freeTimers_g;
    if (timer != nullptr) {
        freeTimers_g = timer->next;
        timer->state = VdlTimerState::created;
    }
    arch_intRestore(flags);
    if (timer == nullptr) {
        return nullptr;
    }
    timer->prev = timer;
    timer->fired = 0;
    return timer;
}

void vdlTimerDestroy(VdlTimer *timer)
{
    vdl_check(timer != nullptr, CHECK_DESTROY_VALID);
    timerStop(timer);
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(timer->state != VdlTimerState::free, CHECK_DESTROY_IN_USE);
    if (!timerRunning(timer)) {
        timer->next = freeTimers_g;
        freeTimers_g = timer;
        timer->state = VdlTimerState::free;
    }
    arch_intRestore(flags);
}

std::int32_t vdlTimerSet(VdlTimer *timer, VdlEvent *sem, std::uint32_t wait, std::uint32_t period)
{
    vdl_check(timer != nullptr, CHECK_SET_VALID);
    vdl_check(sem != nullptr, CHECK_SET_SEMA_VALID);
    timerStop(timer);
    std::int32_t flags;
    arch_intDisable(&flags);
    timer->sem = sem;
    timer->wait = wait;
    timer->period = period;
    if (timer->state != VdlTimerState::free) {
        timer->state = VdlTimerState::set;
    }
    arch_intRestore(flags);
    return 0;
}

std::int32_t vdlTimerStart(VdlTimer *timer)
{
    vdl_check(timer != nullptr, CHECK_START_VALID);
    vdl_check(timer->state == VdlTimerState::set, CHECK_START_SET);
    std::int32_t flags;
    arch_intDisable(&flags);
    timer->remaining = timer->wait;
    if (!timerRunning(timer)) {
        timer->fired = 0;
        timer->prev = nullptr;
        timer->next = activeTimers_g;
        if (activeTimers_g != nullptr) {
            activeTimers_g->prev = timer;
        }
        activeTimers_g = timer;
    }
    arch_intRestore(flags);
    return 0;
}

std::int32_t vdlTimerStop(VdlTimer *timer)
{
    vdl_check(timer != nullptr, CHECK_STOP_VALID);
    timerStop(timer);
    return 0;
}

std::int32_t vdlTimerFired(VdlTimer *timer)
{
    vdl_check(timer != nullptr, CHECK_FIRED_VALID);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t fired = timer->fired;
    timer->fired = 0;
    arch_intRestore(flags);
    return fired;
}
