/*
 * stall_watch.h - a watch for scenarios that may stop the whole simulated system.
 *
 * A scenario that can freeze the system (every task and the tick stand still, nothing is
 * written) cannot report the freeze itself. The watch is a plain host thread, started in
 * the child before the kernel boots, that looks at the tick counter and at the scenario's
 * own progress counters every few milliseconds. It takes no lock that a task thread could
 * hold: it reads atomics, sleeps in the kernel and writes with one system call.
 *
 *   - When the tick counter, or any progress counter, has not moved for stallMs, it writes
 *     one line "STALL: ..." to standard error, then lines "STALL state: ..." (the shown
 *     counters, the port's flags and running task) and "STALL thread: ..." (each host
 *     thread's name, state, kernel wait and system call, from /proc), and ends the child
 *     with VT_STALL_EXIT.
 *   - When runMs have passed without a stop, it writes "RAN: ..." to standard output and
 *     ends the child with exit code 0: the scenario passed.
 *
 * Both ends use _exit: a task may hold stdio's lock, so nothing is flushed. Typical use:
 *
 *   static std::atomic<std::uint32_t> rounds[2];
 *   static void body(void *) {
 *       vt_stallWatchStart({rounds, 2, 1000, 2000});
 *       vdlInit(first, nullptr, 1, 0, 0);
 *   }
 *   VtResult r = vt_runChild(body, nullptr, {});   // exitCode 0, err ""
 */
#ifndef VANDREL_STALL_WATCH_H
#define VANDREL_STALL_WATCH_H

#include <atomic>
#include <cstdint>

/** The child's exit code after a stop was seen. */
constexpr int VT_STALL_EXIT = 3;

struct VtStallWatch {
    const std::atomic<std::uint32_t> *progress; /* the scenario's counters (null: none) */
    int progressCount;                          /* how many */
    int stallMs;                                /* a counter standing still this long is a stop */
    int runMs;                                  /* the scenario passes after this long */
    const std::atomic<std::uint32_t> *shown;    /* counters only shown in a report (null: none) */
    int shownCount;                             /* how many */
};

/** Starts the watch on a plain host thread; in the child, before the kernel boots. */
void vt_stallWatchStart(const VtStallWatch &watch);

#endif
