/*
 * stall_watch.cpp - the watch for scenarios that may stop the whole system (stall_watch.h).
 */
#include "stall_watch.h"

#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "vdl.h"

/* ---- Local constants ------------------------------------------------------------------ */

/** How often the watch looks, in ms. */
static constexpr int kLookMs = 5;
/** Counters the watch follows at most. */
static constexpr int kMaxProgress = 8;

/* ---- Local variables ------------------------------------------------------------------- */

static VtStallWatch watch_s;

/* ---- Local functions -------------------------------------------------------------------- */

static long long nowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/** Writes one line with a single system call (snprintf into a local buffer takes no lock). */
static void writeLine(int fd, const char *line, int length)
{
    if (length > 0 && write(fd, line, static_cast<size_t>(length)) < 0) {
        return;
    }
}

/** The counters' values in a line piece: " p0=... p1=...". */
static int progressText(char *out, int room)
{
    int used = 0;
    for (int i = 0; i < watch_s.progressCount && used < room; ++i) {
        used += snprintf(out + used, static_cast<size_t>(room - used), " p%d=%u", i,
                         static_cast<unsigned>(watch_s.progress[i].load()));
    }
    return used < room ? used : room - 1;
}

static void *watchMain(void *)
{
    long long start = nowMs();
    std::uint32_t lastTick = tickCounter_g;
    long long tickMovedAt = start;
    std::uint32_t last[kMaxProgress];
    long long movedAt[kMaxProgress];
    for (int i = 0; i < watch_s.progressCount; ++i) {
        last[i] = watch_s.progress[i].load();
        movedAt[i] = start;
    }
    char line[256];
    char counters[160];
    for (;;) {
        timespec pause{0, kLookMs * 1000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        long long now = nowMs();
        std::uint32_t tick = tickCounter_g;
        if (tick != lastTick) {
            lastTick = tick;
            tickMovedAt = now;
        }
        char what[32] = "";
        if (now - tickMovedAt >= watch_s.stallMs) {
            snprintf(what, sizeof what, "no tick");
        }
        for (int i = 0; i < watch_s.progressCount; ++i) {
            std::uint32_t value = watch_s.progress[i].load();
            if (value != last[i]) {
                last[i] = value;
                movedAt[i] = now;
            } else if (what[0] == '\0' && now - movedAt[i] >= watch_s.stallMs) {
                snprintf(what, sizeof what, "no progress of p%d", i);
            }
        }
        progressText(counters, sizeof counters);
        if (what[0] != '\0') {
            int n = snprintf(line, sizeof line, "STALL: %s for %d ms, %lld ms after the start (tick %u,%s)\n",
                             what, watch_s.stallMs, now - start, static_cast<unsigned>(tick), counters);
            writeLine(2, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
            _exit(VT_STALL_EXIT);
        }
        if (now - start >= watch_s.runMs) {
            int n = snprintf(line, sizeof line, "RAN: %lld ms, tick %u,%s\n", now - start,
                             static_cast<unsigned>(tick), counters);
            writeLine(1, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
            _exit(0);
        }
    }
    return nullptr;
}

/* ---- Exported functions ----------------------------------------------------------------- */

void vt_stallWatchStart(const VtStallWatch &watch)
{
    watch_s = watch;
    if (watch_s.progress == nullptr || watch_s.progressCount < 0) {
        watch_s.progressCount = 0;
    }
    if (watch_s.progressCount > kMaxProgress) {
        watch_s.progressCount = kMaxProgress;
    }
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, watchMain, nullptr) != 0) {
        static const char failed[] = "STALL: the watch could not be started\n";
        writeLine(2, failed, static_cast<int>(sizeof failed - 1));
        _exit(VT_STALL_EXIT);
    }
    pthread_attr_destroy(&attr);
}
