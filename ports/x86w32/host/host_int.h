/*
 * host_int.h - what the host layer's sources share: the checking helper for host calls,
 * futex waits and wakes, and the semaphore record (the carriers embed two).
 */
#ifndef HOST_INT_H
#define HOST_INT_H

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "host.h"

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

/* ---- Semaphore record ------------------------------------------------------------------- */

/**
 * A counting semaphore: the count itself is the futex word, so a release is one
 * compare-and-swap plus a wake when somebody waits. No lock is ever held.
 */
struct HostSem {
    std::atomic<std::int32_t> count;
    std::atomic<std::int32_t> waiters;
    std::int32_t maximum;
    std::atomic<std::int32_t> inUse;   /* pool bookkeeping */
};

/** Sets up a semaphore record that does not come from the pool. */
void host_semSetUp(HostSem *sem, std::int32_t initial, std::int32_t maximum);

#endif /* HOST_INT_H */
