/*
 * host_sync.cpp - semaphores, the mutex its owner may take again, sleeps, and the checking
 * helper for host calls.
 *
 * Semaphores are a count that doubles as a futex word: a wait takes a unit with a
 * compare-and-swap or sleeps in the kernel while the count is 0; a release adds a unit
 * unless the maximum is reached and wakes one waiter. No lock is held at any point, so a
 * thread suspended in the middle of a wait or a release blocks nobody but that
 * semaphore's own waiters (a release is complete once its compare-and-swap is done; the
 * wake that follows only shortens a waiter's sleep).
 */
#include "host_int.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- Local constants ------------------------------------------------------------------- */

/** Semaphores in the pool: one per task thread, a few for the port. */
static constexpr int kMaxSems = 192;
/** Mutexes in the pool. */
static constexpr int kMaxMutexes = 4;

/* ---- Local records ------------------------------------------------------------------------ */

struct HostMutex {
    pthread_mutex_t mutex;
    std::atomic<std::int32_t> inUse;
};

/* ---- Local variables ---------------------------------------------------------------------- */

static HostSem semPool_s[kMaxSems];
static HostMutex mutexPool_s[kMaxMutexes];

/* ---- Checking helper ---------------------------------------------------------------------- */

bool host_checkCall(long result, const char *expression)
{
    if (result == 0) {
        return true;
    }
    int error = result == -1 ? errno : static_cast<int>(result);
    host_errPrintf("host: %s failed: error %d\n", expression, error);
    return false;
}

/* ---- Futexes -------------------------------------------------------------------------------- */

void host_futexWait(std::atomic<std::int32_t> *word, std::int32_t expected)
{
    int saved = errno;
    syscall(SYS_futex, reinterpret_cast<std::int32_t *>(word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
    errno = saved;
}

void host_futexWake(std::atomic<std::int32_t> *word, std::int32_t count)
{
    int saved = errno;
    syscall(SYS_futex, reinterpret_cast<std::int32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
    errno = saved;
}

/* ---- Semaphores ------------------------------------------------------------------------------ */

void host_semSetUp(HostSem *sem, std::int32_t initial, std::int32_t maximum)
{
    sem->maximum = maximum;
    sem->waiters.store(0);
    sem->count.store(initial);
}

HostSem *host_semCreate(std::int32_t initial, std::int32_t maximum)
{
    if (maximum < 1 || initial < 0 || initial > maximum) {
        return nullptr;
    }
    for (HostSem &sem : semPool_s) {
        std::int32_t idle = 0;
        if (sem.inUse.load() == 0 && sem.inUse.compare_exchange_strong(idle, 1)) {
            host_semSetUp(&sem, initial, maximum);
            return &sem;
        }
    }
    return nullptr;
}

void host_semClose(HostSem *sem)
{
    if (sem != nullptr) {
        sem->inUse.store(0);
    }
}

bool host_semTryWait(HostSem *sem)
{
    std::int32_t count = sem->count.load();
    while (count > 0) {
        if (sem->count.compare_exchange_weak(count, count - 1)) {
            return true;
        }
    }
    return false;
}

bool host_semWait(HostSem *sem)
{
    if (sem == nullptr) {
        return false;
    }
    for (;;) {
        if (host_semTryWait(sem)) {
            return true;
        }
        /* Announce the wait before sleeping: a release that added its unit before this
           increment is seen by the futex's own test of the count; one that comes after it
           sees the waiter and wakes it. A signal (a suspension) ends the sleep early; the
           loop simply tests again. */
        sem->waiters.fetch_add(1);
        host_waitBegin();
        host_futexWait(&sem->count, 0);
        sem->waiters.fetch_sub(1);
        if (!host_waitEnd()) {
            /* Suspended in the wait: this thread takes nothing until it is resumed. The
               release that woke it may have meant to wake one waiter only, so another
               waiter gets the wake-up instead, and the unit stays for whoever comes. */
            if (sem->count.load() > 0 && sem->waiters.load() > 0) {
                host_futexWake(&sem->count, 1);
            }
            host_waitHeld();
        }
    }
}

bool host_semRelease(HostSem *sem)
{
    if (sem == nullptr) {
        return false;
    }
    std::int32_t count = sem->count.load();
    do {
        if (count >= sem->maximum) {
            return false;
        }
    } while (!sem->count.compare_exchange_weak(count, count + 1));
    if (sem->waiters.load() > 0) {
        host_futexWake(&sem->count, 1);
    }
    return true;
}

/* ---- Mutex ------------------------------------------------------------------------------------ */

HostMutex *host_mutexCreate(void)
{
    for (HostMutex &m : mutexPool_s) {
        std::int32_t idle = 0;
        if (m.inUse.load() == 0 && m.inUse.compare_exchange_strong(idle, 1)) {
            pthread_mutexattr_t attr;
            bool ok = HOST_CALL(pthread_mutexattr_init(&attr)) &&
                      HOST_CALL(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)) &&
                      HOST_CALL(pthread_mutex_init(&m.mutex, &attr));
            pthread_mutexattr_destroy(&attr);
            if (!ok) {
                m.inUse.store(0);
                return nullptr;
            }
            return &m;
        }
    }
    return nullptr;
}

bool host_mutexLock(HostMutex *mutex)
{
    /* A futex-based lock of the C library's thread library: it takes no further lock and
       is never interrupted by a signal (it resumes its wait by itself). */
    return mutex != nullptr && HOST_CALL(pthread_mutex_lock(&mutex->mutex));
}

bool host_mutexUnlock(HostMutex *mutex)
{
    return mutex != nullptr && HOST_CALL(pthread_mutex_unlock(&mutex->mutex));
}

/* ---- Sleeps -------------------------------------------------------------------------------- */

void host_sleepMs(std::uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    /* An absolute deadline, so that a sleep cut short by a signal resumes for the rest. */
    timespec until;
    HOST_CALL(clock_gettime(CLOCK_MONOTONIC, &until));
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    host_sleepUntil(until);
}

void host_sleepUntil(const timespec &until)
{
    host_waitBegin();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    if (!host_waitEnd()) {
        host_waitHeld();
    }
}

void host_stopForever(void)
{
    std::atomic<std::int32_t> never{0};
    for (;;) {
        host_futexWait(&never, 0);
    }
}
