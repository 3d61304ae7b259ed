/*
 * stall_watch.cpp - the watch for scenarios that may stop the whole system (stall_watch.h).
 */
#include "stall_watch.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "arch_port.h"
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
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings are real elapsed time.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The LL constant widens the product, which a 32-bit time_t would overflow. A reading of 12 s
    // and 345678901 ns gives 12345.
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/** Writes one line with a single system call (snprintf into a local buffer takes no lock). */
static void writeLine(int fd, const char *line, int length)
{
    // A length of 0 or below, as from a failed snprintf, writes nothing. A failed write is
    // dropped, since there is nowhere left to report it.
    if (length > 0 && write(fd, line, static_cast<size_t>(length)) < 0) {
        return;
    }
}

/** The counters' values in a line piece: " p0=... p1=...". */
static int progressText(char *out, int room)
{
    int used = 0;
    for (int i = 0; i < watch_s.progressCount && used < room; ++i) {
        // snprintf returns the length the piece needed, not what fitted, so used can pass room;
        // the loop condition then stops before room - used turns negative.
        used += snprintf(out + used, static_cast<size_t>(room - used), " p%d=%u", i,
                         static_cast<unsigned>(watch_s.progress[i].load()));
    }
    // Text that was cut is room - 1 characters long, the last byte being the NUL. The eight
    // longest pieces, such as " p7=4294967295", take 8 * 14 = 112 characters and fit the caller's
    // 160.
    return used < room ? used : room - 1;
}

/** Reads a small file whole into out (NUL-terminated, trailing newline cut); "" when it fails. */
static void readSmall(const char *path, char *out, int room)
{
    // Set first, so that every early return leaves a valid empty string.
    out[0] = '\0';
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return;
    }
    // One byte is kept back for the NUL, so out[n] below stays inside the buffer.
    ssize_t n = read(fd, out, static_cast<size_t>(room - 1));
    close(fd);
    if (n <= 0) {
        return;
    }
    out[n] = '\0';
    if (out[n - 1] == '\n') {
        out[n - 1] = '\0';
    }
}

/** The state letter of a thread's stat line (after the name in parentheses). */
static char threadState(const char *stat)
{
    // The last parenthesis counts, because a thread name may contain some itself: "17 (a) b) S 1"
    // gives 'S'. An empty text has none and gives '?'.
    const char *close = strrchr(stat, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

/** One line per host thread of the process: name, state, kernel wait, system call. */
static void dumpThreads(void)
{
    // The directory is read with raw system calls into a stack buffer, because opendir allocates
    // memory and a stopped thread could hold the allocator's lock.
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        return;
    }
    char entries[4096];
    for (;;) {
        // Returns the bytes filled in, 0 after the last entry and -1 on failure; the last two both
        // end the listing.
        long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            /* struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name */
            unsigned short length;
            // The length sits at 8 + 8 = 16 and the name at 16 + 2 + 1 = 19. memcpy reads it
            // without asking for any alignment of the char buffer.
            memcpy(&length, entries + at + 16, sizeof length);
            const char *name = entries + at + 19;
            // Moves on before the name is tested, so that the continue below cannot stay on the
            // same entry.
            at += length;
            if (name[0] == '.') {
                continue;
            }
            // A thread that ends during the listing leaves its files unreadable, which shows as
            // empty fields and the state '?'.
            char path[64], comm[32], stat[512], wchan[64], call[128], line[320];
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", name);
            readSmall(path, comm, sizeof comm);
            snprintf(path, sizeof path, "/proc/self/task/%s/stat", name);
            readSmall(path, stat, sizeof stat);
            snprintf(path, sizeof path, "/proc/self/task/%s/wchan", name);
            readSmall(path, wchan, sizeof wchan);
            snprintf(path, sizeof path, "/proc/self/task/%s/syscall", name);
            readSmall(path, call, sizeof call);
            int k = snprintf(line, sizeof line, "STALL thread: %s %s %c wchan=%s syscall=%s\n", name, comm,
                             threadState(stat), wchan, call);
            writeLine(2, line, k < static_cast<int>(sizeof line) ? k : static_cast<int>(sizeof line) - 1);
        }
    }
    close(dir);
}

/** The shown counters, the port's flags and the running and next task. */
static void dumpState(void)
{
    char line[512];
    int used = snprintf(line, sizeof line, "STALL state:");
    // shownCount has no upper limit of its own, so the room left in the line also ends this loop.
    for (int i = 0; i < watch_s.shownCount && used < static_cast<int>(sizeof line); ++i) {
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " s%d=%u", i,
                         static_cast<unsigned>(watch_s.shown[i].load()));
    }
    // Both pointers are copied once, so that the null tests and the reads below concern the same
    // task even if the globals change meanwhile.
    VdlTask *running = thisTask_g;
    VdlTask *next = nextTask_g;
    if (used < static_cast<int>(sizeof line)) {
        // Each task shows as priority/arch_state, and as -1/-1 when there is none. The priority is
        // counted back from the group: group 0 prints VDLCFG_MAX_PRIORITIES - 1.
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used),
                         " depth=%d block=%d waiting=%d active=%d executing=%d irqThread=%u"
                         " running=p%d/%d next=p%d/%d\n",
                         static_cast<int>(taskLockCnt_g.load()), static_cast<int>(blockInterrupt_g.load()),
                         static_cast<int>(interruptWaiting_g.load()), static_cast<int>(interruptActive_g.load()),
                         static_cast<int>(interruptExecuting_g.load()),
                         static_cast<unsigned>(interruptThreadId_g.load()),
                         running != nullptr ? static_cast<int>(VDLCFG_MAX_PRIORITIES - 1 - running->group) : -1,
                         running != nullptr ? static_cast<int>(arch_data(running)->arch_state.load()) : -1,
                         next != nullptr ? static_cast<int>(VDLCFG_MAX_PRIORITIES - 1 - next->group) : -1,
                         next != nullptr ? static_cast<int>(arch_data(next)->arch_state.load()) : -1);
    }
    writeLine(2, line, used < static_cast<int>(sizeof line) ? used : static_cast<int>(sizeof line) - 1);
    /* Where the port's threads wait: the futex words of its semaphores and of the running
       task's thread, to match the address in a thread's system call below. */
    int k = snprintf(line, sizeof line,
                     "STALL words: cpuLock=%p interruptWait=%p idle=%p runningTaskSem=%p runningThread=%p\n",
                     static_cast<void *>(cpuLockSem_g), static_cast<void *>(interruptWaitSem_g),
                     static_cast<void *>(idleSem_g),
                     running != nullptr ? static_cast<void *>(arch_data(running)->taskSem.load()) : nullptr,
                     running != nullptr ? static_cast<void *>(arch_data(running)->threadHandle.load()) : nullptr);
    writeLine(2, line, k < static_cast<int>(sizeof line) ? k : static_cast<int>(sizeof line) - 1);
}

// Looks, compares with the last look and sleeps again; the loop is left only through _exit, so
// this thread decides how the child ends.
static void *watchMain(void *)
{
    long long start = nowMs();
    std::uint32_t lastTick = tickCounter_g;
    // Standing still is counted from the start, so the first tick must also come within stallMs,
    // boot time included.
    long long tickMovedAt = start;
    std::uint32_t last[kMaxProgress];
    long long movedAt[kMaxProgress];
    // vt_stallWatchStart has capped progressCount at kMaxProgress, which keeps i inside both
    // arrays.
    for (int i = 0; i < watch_s.progressCount; ++i) {
        last[i] = watch_s.progress[i].load();
        movedAt[i] = start;
    }
    char line[256];
    char counters[160];
    for (;;) {
        // tv_nsec must stay below one second, so kLookMs must stay below 1000. A late or early
        // wake-up does no harm, as the limits are measured with nowMs and not by counting looks.
        timespec pause{0, kLookMs * 1000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        long long now = nowMs();
        std::uint32_t tick = tickCounter_g;
        if (tick != lastTick) {
            lastTick = tick;
            tickMovedAt = now;
        }
        char what[32] = "";
        // With stallMs 1000 and a tick last seen moving at 340, the first look at 1340 or later
        // reports the stop.
        if (now - tickMovedAt >= watch_s.stallMs) {
            snprintf(what, sizeof what, "no tick");
        }
        for (int i = 0; i < watch_s.progressCount; ++i) {
            std::uint32_t value = watch_s.progress[i].load();
            // Any difference counts as movement, a wrap to 0 included. The first cause found keeps
            // the message: a missing tick goes before the counters, and a lower counter before a
            // higher one.
            if (value != last[i]) {
                last[i] = value;
                movedAt[i] = now;
            } else if (what[0] == '\0' && now - movedAt[i] >= watch_s.stallMs) {
                snprintf(what, sizeof what, "no progress of p%d", i);
            }
        }
        progressText(counters, sizeof counters);
        // Tested before runMs, so a stop found in the last look still fails the scenario. No stop
        // can be reported until stallMs after the start, so runMs has to be the larger.
        if (what[0] != '\0') {
            int n = snprintf(line, sizeof line, "STALL: %s for %d ms, %lld ms after the start (tick %u,%s)\n",
                             what, watch_s.stallMs, now - start, static_cast<unsigned>(tick), counters);
            writeLine(2, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
            dumpState();
            dumpThreads();
            _exit(VT_STALL_EXIT);
        }
        if (now - start >= watch_s.runMs) {
            int n = snprintf(line, sizeof line, "RAN: %lld ms, tick %u,%s\n", now - start,
                             static_cast<unsigned>(tick), counters);
            // Standard output carries the pass, so standard error stays empty unless a stop was
            // reported.
            writeLine(1, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
            _exit(0);
        }
    }
    return nullptr;
}

/* ---- Exported functions ----------------------------------------------------------------- */

void vt_stallWatchStart(const VtStallWatch &watch)
{
    // Copied before the thread exists, so the caller may pass a temporary. Only the pointers to
    // the counters are copied: the arrays must live until the child ends.
    watch_s = watch;
    if (watch_s.progress == nullptr || watch_s.progressCount < 0) {
        watch_s.progressCount = 0;
    }
    // Counters beyond the eighth are neither watched nor printed.
    if (watch_s.progressCount > kMaxProgress) {
        watch_s.progressCount = kMaxProgress;
    }
    if (watch_s.shown == nullptr || watch_s.shownCount < 0) {
        watch_s.shownCount = 0;
    }
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the watch, so it is started detached.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Without its watch a scenario could hang unseen, so a failed start ends the child with the
    // same code as a stop.
    if (pthread_create(&thread, &attr, watchMain, nullptr) != 0) {
        static const char failed[] = "STALL: the watch could not be started\n";
        writeLine(2, failed, static_cast<int>(sizeof failed - 1));
        _exit(VT_STALL_EXIT);
    }
    pthread_attr_destroy(&attr);
}
