/*
 * host_sync.cpp - semaphores, the mutex its owner may take again, sleeps, and the checking
 * helper for host calls.
 *
 * Semaphores are a count that doubles as a futex word: a wait takes a unit with a
 * compare-and-swap or sleeps in the kernel while the count is 0; a release adds a unit
 * unless the maximum is reached and wakes one waiter. No lock is held at any point.
 *
 * A release is two steps, the unit (a compare-and-swap) and the wake; a waiter without
 * time-out that sleeps already wakes only by the second. A thread suspended between the
 * two would leave that waiter asleep beside its unit until it was resumed, perhaps never
 * (and the waiter may be the very thread that would resume it). So a release that finds
 * a waiter holds off the suspension signal for its two steps: a suspension of the
 * releasing thread takes effect once the wake is made (host_threadSuspend waits that long,
 * a few instructions and one system call). A release that finds no waiter costs no more
 * than its compare-and-swap; only a waiter that announces itself between that look and
 * the unit, a few instructions, gets a wake that such a suspension could still delay.
 * A thread suspended in the middle of a wait blocks nobody but that semaphore's own
 * waiters, and hands on a wake that it took (host_semWait).
 */
#include "host_int.h"

#include <climits>
#include <csignal>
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
/** The signal that stops a running thread for a suspension (host_thread.cpp). */
static constexpr int kSuspendSignal = SIGUSR2;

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
    /* With a waiter, the unit and the wake are one step for a suspension (see the file's
       head). */
    sigset_t before;
    bool heldOff = sem->waiters.load() > 0;
    if (heldOff) {
        sigset_t suspension;
        sigemptyset(&suspension);
        sigaddset(&suspension, kSuspendSignal);
        pthread_sigmask(SIG_BLOCK, &suspension, &before);
    }
    bool added = false;
    std::int32_t count = sem->count.load();
    while (count < sem->maximum) {
        if (sem->count.compare_exchange_weak(count, count + 1)) {
            added = true;
            break;
        }
    }
    if (added && sem->waiters.load() > 0) {
        host_futexWake(&sem->count, 1);
    }
    if (heldOff) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return added;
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
