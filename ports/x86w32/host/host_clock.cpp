/*
 * host_clock.cpp - the periodic timer, paced on absolute time.
 *
 * The timer has no thread of its own. Its periods end on absolute deadlines one period
 * apart, counted from its start, so they do not drift with anybody's own time; every
 * period that has ended runs the callback once. The periods that have ended are caught up,
 * in order, whenever a thread calls host_timerCatchUp or waits in host_timerWait. So the
 * thread that waits for the timer is woken by the host's own timer at the deadline and
 * runs the callback itself, rather than being woken by a second thread that the host's
 * timer woke first: one host context switch per period instead of two.
 *
 * Precision. A sleep of the host normally ends up to 50 us after its deadline (the timer
 * slack, which lets the host group wake-ups); the thread that waits in host_timerWait asks
 * for the host's finest timer precision instead (a slack of 1 ns), as a program asks for
 * the minimum timer period on other hosts, so each period ends as close to its deadline
 * as the host can make it.
 *
 * Catching up late changes nothing that the waiter can tell. The callback releases a
 * semaphore that only the waiter takes (host_timerWait), and between two of its takes
 * nobody takes a unit; so the units there at a take are the releases since the last take,
 * cut at the semaphore's maximum (the rest are lost), whether those releases came each at
 * its deadline or all at once just before the take.
 */
#include "host_int.h"

#include <climits>
#include <ctime>
#include <sys/prctl.h>

/* ---- Local records ------------------------------------------------------------------- */

struct HostTimer {
    std::int64_t periodNs;
    std::int64_t startNs;                     /* the first period ends one period later */
    std::atomic<std::int64_t> periodsRun;     /* periods whose callback has run (or runs) */
    std::atomic<std::int64_t> lastDeadlineNs; /* deadline of the latest callback */
    void (*callback)(void);
};

/* ---- Local variables ------------------------------------------------------------------ */

static HostTimer timer_s;
static thread_local bool fineSlack_t;

/* ---- Local functions --------------------------------------------------------------------- */

static std::int64_t nowNs(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/** The absolute deadline at which the period with this number (from 0) ends. */
static std::int64_t deadlineOf(std::int64_t period)
{
    return timer_s.startNs + (period + 1) * timer_s.periodNs;
}

static void sleepUntilNs(std::int64_t ns)
{
    timespec until;
    until.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    host_sleepUntil(until);
}

/* ---- Exported functions ------------------------------------------------------------------ */

bool host_timerStart(std::uint32_t periodMs, void (*callback)(void))
{
    if (periodMs == 0 || callback == nullptr || timer_s.callback != nullptr) {
        return false;
    }
    timer_s.periodNs = static_cast<std::int64_t>(periodMs) * 1000000LL;
    timer_s.startNs = nowNs();
    timer_s.periodsRun.store(0);
    timer_s.lastDeadlineNs.store(0);
    timer_s.callback = callback;
    return true;
}

std::int64_t host_timerCatchUp(void)
{
    if (timer_s.callback == nullptr) {
        return LLONG_MAX;
    }
    std::int64_t now = nowNs();
    for (;;) {
        /* Each period is claimed by one compare-and-swap, so every callback runs once even
           when two threads catch up at the same time. */
        std::int64_t run = timer_s.periodsRun.load();
        std::int64_t deadline = deadlineOf(run);
        if (deadline > now) {
            return deadline;
        }
        if (timer_s.periodsRun.compare_exchange_strong(run, run + 1)) {
            timer_s.lastDeadlineNs.store(deadline);
            timer_s.callback();
        }
    }
}

bool host_timerWait(HostSem *sem, std::uint32_t pauseMs)
{
    if (sem == nullptr || timer_s.callback == nullptr) {
        return false;
    }
    if (!fineSlack_t) {
        fineSlack_t = true;
        HOST_CALL(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
    }
    std::int64_t earliest = nowNs() + static_cast<std::int64_t>(pauseMs) * 1000000LL;
    for (;;) {
        std::int64_t next = host_timerCatchUp();
        /* Only the callback releases sem: while it is empty nothing can be taken before the
           next deadline, so the pause and the wait for that deadline are one sleep. */
        std::int64_t until = earliest;
        if (sem->count.load() <= 0 && next > until) {
            until = next;
        }
        if (nowNs() < until) {
            sleepUntilNs(until);
            continue;
        }
        if (host_semTryWait(sem)) {
            return true;
        }
    }
}

std::int64_t host_timerLastDeadlineNs(void)
{
    return timer_s.lastDeadlineNs.load();
}
