/*
 * host_int.h - what the host layer's sources share: the checking helper for host calls,
 * futex waits and wakes, and the semaphore record (every carrier embeds one).
 */
#ifndef HOST_INT_H
#define HOST_INT_H

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "host.h"

/** The signal that stops a running carrier for a suspension (host_thread.cpp); a release
    holds it off between its unit and its wake (host_sync.cpp). */
constexpr int kSuspendSignal = SIGUSR2;

/* ---- Checking host calls -------------------------------------------------------------- */

/**
 * Tests the result of a host call: 0 is success, -1 means the error is in errno, any other
 * value is an error number itself (the pthread convention). A failure writes
 * "host: <expression> failed: error <n>" to standard error. [safe]
 * @return true on success
 */
bool host_checkCall(long result, const char *expression);

/** Runs a host call through the one checking helper; true on success. */
#define HOST_CALL(expr) host_checkCall(static_cast<long>(expr), #expr)

/* ---- Futexes ------------------------------------------------------------------------------ */

/** Waits while *word holds expected; returns on a wake, a signal or a changed value. */
void host_futexWait(std::atomic<std::int32_t> *word, std::int32_t expected);
/** Wakes up to count waiters of word. */
void host_futexWake(std::atomic<std::int32_t> *word, std::int32_t count);

/* ---- Waits that a suspension can hold (host_thread.cpp) ---------------------------------- */

/*
 * Every blocking wait of this layer on a carrier thread is bracketed like this:
 *
 *     host_waitBegin();
 *     ... sleep in the kernel (a futex wait, a sleep); change nothing others can see ...
 *     if (!host_waitEnd()) {
 *         ... held: hand on anything the sleep may have taken from others (a wake-up) ...
 *         host_waitHeld();
 *     }
 *     ... only now take a unit, return, or act otherwise ...
 *
 * A suspension that finds the thread between host_waitBegin and host_waitEnd holds it
 * there instead of sending a signal (host_thread.cpp). On other threads these do nothing.
 */

/** True on a carrier thread, the only kind that a suspension can stop. [safe] */
bool host_onCarrier(void);
/** Marks the calling carrier as in a wait. */
void host_waitBegin(void);
/** Ends the mark; false when a suspension holds the thread (then call host_waitHeld). */
bool host_waitEnd(void);
/** Parks a held thread until it is resumed, then ends its mark. */
void host_waitHeld(void);

/* ---- Semaphore record ------------------------------------------------------------------- */

/**
 * A counting semaphore: the count itself is the futex word (0 or more: the units, and
 * nobody sleeps; -1: no unit, and waiters may sleep), so a release is one
 * compare-and-swap, plus a wake when it finds -1. No lock is ever held.
 */
struct HostSem {
    std::atomic<std::int32_t> count;
    std::int32_t maximum;
    std::atomic<std::int32_t> inUse;   /* pool bookkeeping */
};

/** Sets up a semaphore record that does not come from the pool. */
void host_semSetUp(HostSem *sem, std::int32_t initial, std::int32_t maximum);

/** Takes one unit if there is one, without waiting. @return true when a unit was taken */
bool host_semTryWait(HostSem *sem);

/* ---- Sleeps ------------------------------------------------------------------------------- */

/** Sleeps until an absolute CLOCK_MONOTONIC time (a wait that a suspension can hold). */
void host_sleepUntil(const timespec &until);

#endif /* HOST_INT_H */
