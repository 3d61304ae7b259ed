/*
 * host_clock.cpp - the periodic timer: a thread of its own that sleeps to absolute
 * deadlines one period apart, so the periods do not drift with the callback's own time.
 */
#include "host_int.h"

#include <ctime>
#include <pthread.h>

/* ---- Local records ------------------------------------------------------------------- */

struct HostTimer {
    long periodNs;
    void (*callback)(void);
};

/* ---- Local variables ------------------------------------------------------------------ */

static HostTimer timer_s;
static std::atomic<std::int64_t> lastDeadlineNs_s{0};

/* ---- Local functions --------------------------------------------------------------------- */

static void *timerMain(void *)
{
    timespec next;
    HOST_CALL(clock_gettime(CLOCK_MONOTONIC, &next));
    for (;;) {
        next.tv_nsec += timer_s.periodNs;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        lastDeadlineNs_s.store(next.tv_sec * 1000000000LL + next.tv_nsec);
        timer_s.callback();
    }
    return nullptr;
}

/* ---- Exported functions ------------------------------------------------------------------ */

bool host_timerStart(std::uint32_t periodMs, void (*callback)(void))
{
    if (periodMs == 0 || callback == nullptr || timer_s.callback != nullptr) {
        return false;
    }
    timer_s.periodNs = static_cast<long>(periodMs) * 1000000L;
    timer_s.callback = callback;
    pthread_t thread;
    pthread_attr_t attr;
    bool ok = HOST_CALL(pthread_attr_init(&attr)) &&
              HOST_CALL(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) &&
              HOST_CALL(pthread_create(&thread, &attr, timerMain, nullptr));
    pthread_attr_destroy(&attr);
    if (!ok) {
        timer_s.callback = nullptr;
    }
    return ok;
}

std::int64_t host_timerLastDeadlineNs(void)
{
    return lastDeadlineNs_s.load();
}
