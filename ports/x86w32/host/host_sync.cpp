/*
 * host_sync.cpp - semaphores, the mutex its owner may take again, sleeps, and the checking
 * helper for host calls.
 *
 * Semaphores are a count that doubles as a futex word: a wait takes a unit with a
 * compare-and-swap or sleeps in the kernel while there is none; a release adds a unit
 * unless the maximum is reached and wakes the sleepers. No lock is held at any point.
 *
 * The word: a count of 0 or more is the units, and then no thread sleeps on it; -1 is no
 * unit, and threads may sleep on it. A waiter that finds no unit marks the word (0 to -1)
 * and sleeps while it holds -1. Only a release takes the word from -1 (to 1), and it then
 * wakes every sleeper (each tries again; those that find no unit mark and sleep again).
 * So a release from 0 or more, the common case, is its compare-and-swap alone.
 *
 * A release from -1 is two steps, the unit and the wake, and a waiter without time-out
 * that sleeps wakes only by the second. A thread suspended between the two would leave it
 * asleep beside its unit until it was resumed, perhaps never (and the waiter may be the
 * very thread that would resume it). So such a release holds off the suspension signal
 * for its two steps, decided on the very word that its compare-and-swap changes: a
 * suspension of the releasing thread takes effect once the wake is made
 * (host_threadSuspend waits that long, a few instructions and one system call). Only a
 * carrier can be suspended, so the release of any other thread (the interrupt thread's, a
 * device's) skips that. A thread suspended in the middle of a wait blocks nobody but that
 * semaphore's own waiters.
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
        /* Mark the word and sleep while it holds the mark: a release that came before the
           mark leaves a unit (the mark fails, the futex's own test sees the unit); one that
           comes after it finds the mark and wakes this thread. A signal (a suspension)
           ends the sleep early; the loop simply tests again. */
        std::int32_t none = 0;
        sem->count.compare_exchange_strong(none, -1);
        host_waitBegin();
        host_futexWait(&sem->count, -1);
        if (!host_waitEnd()) {
            /* Suspended in the wait: this thread takes nothing until it is resumed. The
               release woke every sleeper, so the unit stays for another or whoever comes. */
            host_waitHeld();
        }
    }
}

bool host_semRelease(HostSem *sem)
{
    if (sem == nullptr) {
        return false;
    }
    sigset_t before;
    bool heldOff = false;
    std::int32_t count = sem->count.load();
    for (;;) {
        if (count >= sem->maximum) {
            break;
        }
        if (count < 0 && !heldOff && host_onCarrier()) {
            /* Sleepers: the unit and the wake are one step for a suspension (see the
               file's head); look at the word again once the signal is held off. Only a
               carrier can be suspended: an interrupt's or a plain thread's release needs
               no holding off. */
            sigset_t suspension;
            sigemptyset(&suspension);
            sigaddset(&suspension, kSuspendSignal);
            pthread_sigmask(SIG_BLOCK, &suspension, &before);
            heldOff = true;
            count = sem->count.load();
            continue;
        }
        if (sem->count.compare_exchange_weak(count, count < 0 ? 1 : count + 1)) {
            break;
        }
    }
    bool added = count < sem->maximum;
    if (added && count < 0) {
        host_futexWake(&sem->count, INT_MAX);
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
