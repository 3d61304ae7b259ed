/*
 * host.h - the host layer: the few operating-system services the port runs on.
 *
 * The port simulates one processor with host threads. It needs threads that can be
 * suspended and resumed at any point, counting semaphores with a maximum, a mutex that
 * its owner may take again, sleeps, a periodic timer, and the console. This layer gives
 * exactly that on POSIX threads and Linux system calls; its sources are the only files of
 * the port that include POSIX headers.
 *
 * Suspension safety. The interrupt thread suspends the running task's thread wherever it
 * is: in task code, in the C library, or inside this layer. A suspended thread keeps
 * every lock it holds until it is resumed, and only the interrupt thread (or a task
 * thread that holds the virtual processor) resumes it. So nothing that the interrupt
 * thread, or a task switching to another task, calls may wait for a lock that a task
 * thread can hold. The calls below are marked:
 *
 *   [safe]    takes no lock shared with other threads: built on atomics, futexes and
 *             plain system calls (no allocation, no stdio). A thread suspended inside
 *             such a call only delays the waiters of that very object, never anyone else.
 *   [unsafe]  may take C-library locks (stdio, allocation); only for task code, start-up,
 *             and the reports that halt the system anyway.
 *
 * Threads. Creating a thread in the C library allocates (its thread-local storage), and an
 * allocation may wait for an allocator lock held by a suspended task thread. So no caller
 * here ever creates a host thread itself: a helper thread keeps a few parked carrier
 * threads ready ahead of need, a "start" hands the task's function to a parked carrier
 * (atomics and a futex post), and a thread that ends parks its carrier again for later
 * use instead of leaving the C library's thread machinery. Only when no parked carrier
 * fits (a burst of starts, or a larger stack than any parked one) does the starter wait
 * for the helper to create one; only that helper ever calls the C library's thread
 * creation. The helper also retires parked carriers beyond a small number (16, at most 4
 * of them with a stack above the 64 KB default), so the threads of ended tasks neither
 * pile up nor keep stacks that later starts cannot use; a retired carrier leaves the C
 * library's thread machinery only when the helper tells it to, carrying no task, and the
 * helper joins it without ever waiting for it.
 *
 * Names. Every thread of the layer names itself after its role ("carrier-helper",
 * "signals", "carrier" while parked); the port names task threads after their task. The
 * main thread keeps the program's name, so the process is still found by it (ps, pgrep,
 * pidof).
 *
 * Processor. host_init keeps every thread of the process on the host processor that the
 * process started on: only one task thread runs at a time, and a hand-over between two
 * threads on one processor costs a fraction of one across processors.
 *
 * Console. Standard output is line-buffered, so a pipe or a file sees each line as it is
 * written; SIGINT and SIGTERM are taken by a thread of their own, which restores the
 * terminal, flushes what standard output still holds and then ends the process with the
 * signal. A terminal on standard input is put in non-canonical, no-echo mode while the
 * program runs (only when key input is asked for).
 */
#ifndef HOST_H
#define HOST_H

#include <cstdint>

/* ---- Set-up ------------------------------------------------------------------------- */

/**
 * Prepares the layer once (later calls do nothing): keeps the process on its starting
 * processor, starts the signal thread and the carrier helper, and sets up the console.
 * Context: the main thread, before any other host call. [unsafe]
 * @param keyInput  true when the program reads keys (terminal into key mode)
 */
void host_init(bool keyInput);

/* ---- Threads -------------------------------------------------------------------------- */

/** A host thread that carries one task at a time; a handle is a pointer to it. */
struct HostThread;

/** Host priorities a thread can give itself (best effort; failures are ignored). */
constexpr std::int32_t HOST_PRIORITY_IDLE = -15;        /* the idle task's thread: the process's level */
constexpr std::int32_t HOST_PRIORITY_BELOW_NORMAL = -1; /* a task thread: the process's level */
constexpr std::int32_t HOST_PRIORITY_HIGHEST = 2;       /* above every task thread where the host allows it */

/**
 * Starts entry(arg) at once on a host thread with at least stackSize bytes of stack.
 * Context: any thread. [safe] while a parked carrier fits; otherwise it waits for the
 * helper thread, which is the only one that enters the C library's thread creation (and,
 * in the rare case that every carrier record is taken, until the helper frees one).
 * @param tid  receives the new thread's host thread id
 * @return the thread's handle, or null when no thread could be had
 */
HostThread *host_threadStart(void (*entry)(void *), void *arg, std::uint32_t stackSize,
                             std::uint32_t *tid);

/** Ends the calling thread (it was started by host_threadStart). Never returns. [safe] */
[[noreturn]] void host_threadEnd(void);

/** Gives up a handle of an ended (or ending) thread. [safe] */
void host_threadClose(HostThread *thread);

/**
 * Names the calling thread (what /proc, ps -L, top and gdb show), cut at 15 characters;
 * failures are ignored. [safe]: one system call.
 */
void host_threadSetName(const char *name);

/** The calling thread's host thread id (never 0). [safe] */
std::uint32_t host_threadSelf(void);

/**
 * Gives the calling thread one of the HOST_PRIORITY_ levels (nice values in the normal
 * scheduling class, relative to the process's own) and the host's shortest time slice, so
 * that a busy process on the same processor delays it no longer than a plain thread;
 * failures are ignored. [safe]
 */
void host_threadSetPriority(std::int32_t priority);

/**
 * Suspends a thread started by host_threadStart. Synchronous: when the call returns, the
 * thread does nothing more until it is resumed. A thread blocked in one of this layer's
 * own waits (a semaphore, a sleep) is held there without a signal: if its wait is
 * satisfied meanwhile it takes nothing and goes on waiting only once resumed. A thread
 * that runs is stopped by a signal, and the call waits until it has stopped. [safe]
 * Context: any thread but the target; one suspender or resumer of a thread at a time.
 * @return the previous suspend count (0 when it was running), -1 on failure
 */
std::int32_t host_threadSuspend(HostThread *thread);

/** Undoes one suspension. [safe] @return the previous suspend count, -1 on failure */
std::int32_t host_threadResume(HostThread *thread);

/* ---- Semaphores, mutex, sleeps -------------------------------------------------------- */

/** A counting semaphore with a maximum; a handle is a pointer to it. */
struct HostSem;

/** Makes a semaphore (from a fixed pool). [safe] @return null when none is left */
HostSem *host_semCreate(std::int32_t initial, std::int32_t maximum);
/** Gives a semaphore back to the pool; nobody may wait on it any more. [safe] */
void host_semClose(HostSem *sem);
/** Takes one unit, waiting without time-out. [safe] @return false on failure */
bool host_semWait(HostSem *sem);
/** Adds one unit. [safe] @return false (and changes nothing) when the maximum is reached */
bool host_semRelease(HostSem *sem);

/** A mutex that its owner may take again (as often as it releases it). */
struct HostMutex;

/** Makes a mutex (from a fixed pool). [safe] @return null when none is left */
HostMutex *host_mutexCreate(void);
/** Takes the mutex, waiting without time-out. [safe] @return false on failure */
bool host_mutexLock(HostMutex *mutex);
/** Releases it once. [safe] @return false when the caller does not own it */
bool host_mutexUnlock(HostMutex *mutex);

/** Sleeps ms milliseconds; 0 only gives the host processor to another thread. [safe] */
void host_sleepMs(std::uint32_t ms);

/** Stops the calling thread for good, without taking anything. [safe] */
[[noreturn]] void host_stopForever(void);

/* ---- Periodic timer ------------------------------------------------------------------ */

/*
 * The timer has no thread of its own: one period ends every periodMs milliseconds on
 * absolute time from its start (no drift), and each ended period runs the callback once,
 * on whichever thread catches the timer up. A thread that waits for the timer in
 * host_timerWait is woken by the host at the deadline and runs the callbacks itself.
 */

/**
 * Starts the timer (once). Context: start-up. [safe]
 * @return false when it could not be started (period 0, no callback, already started)
 */
bool host_timerStart(std::uint32_t periodMs, void (*callback)(void));

/**
 * Takes one unit of sem, the semaphore that the timer's callback releases (and nobody
 * else does), but not before pauseMs have passed: catches the timer up, and while sem is
 * empty sleeps until the next period ends and runs its callback. A wait for the pause and
 * a wait for the deadline are one sleep. The calling thread's sleeps get the host's finest
 * timer precision from its first call on. A release that the semaphore's maximum refuses
 * is lost, exactly as if the callback had run at its deadline. [safe]
 * Context: the one thread that takes sem.
 * @return false when there is no timer or no semaphore
 */
bool host_timerWait(HostSem *sem, std::uint32_t pauseMs);

/**
 * Runs the callback of every period that has ended and has not had it yet (each exactly
 * once, also when several threads catch up at once). [safe]
 * @return the absolute deadline (CLOCK_MONOTONIC, in ns) of the next period
 */
std::int64_t host_timerCatchUp(void);

/**
 * For measurements: the absolute deadline (CLOCK_MONOTONIC, in ns) of the latest period whose
 * callback has run, 0 before the first. [safe]
 */
std::int64_t host_timerLastDeadlineNs(void);

/* ---- Console ---------------------------------------------------------------------------- */

/** Writes one character to standard output (line-buffered). [unsafe] @return the character */
int host_putChar(int ch);

/**
 * Formats one report line into a local buffer and writes it to standard error in one
 * system call (at most 511 characters). [safe]: no stdio lock, no allocation.
 */
void host_errPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/** True when a key waits on standard input; false after the end of input. [safe] */
bool host_keyWaiting(void);
/** Reads one key, waiting for it; 0 after the end of input. [safe] */
int host_keyRead(void);

#endif /* HOST_H */
