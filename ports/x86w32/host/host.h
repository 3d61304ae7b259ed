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
 * every lock it holds until it is resumed, and only code that runs at interrupt level or
 * holds the virtual processor (the port's CPU lock, or the running task inside its
 * critical section) resumes it. So nothing that runs there may wait for a lock that a
 * task thread can hold, the C library's own locks (stdio, allocation, the loader's)
 * included. (Task code that waits for such a lock is fine: the tick pre-empts it, and the
 * holder runs.) The calls below are marked:
 *
 *   [safe]    takes no lock of the C library and allocates nothing: atomics, futexes and
 *             plain system calls. What it may wait for is said with it: a unit or the
 *             owner of that very object, never a lock that a suspended thread holds by
 *             chance.
 *   [unsafe]  may take C-library locks (stdio, allocation); only for start-up, before
 *             any task runs.
 *
 * Threads. Creating a thread in the C library takes its locks (the loader's TLS lock, the
 * thread-stack cache, an allocator arena), which a suspended task thread may hold. So no
 * thread is created once task code runs: host_init makes a fixed pool of carrier threads,
 * one for every task the kernel can hold and a few more for tasks still ending, each with
 * a stack reservation of HOST_THREAD_MAX_STACK (address space; the host makes a page
 * resident only when it is touched). A "start" hands the task's function to a parked
 * carrier (atomics and a futex post), and a thread that ends parks its carrier again
 * instead of leaving the C library's thread machinery. The threads of the process are
 * thus the same from start-up to the end.
 *
 * Host calls of task code. A running task thread is suspended by a signal, which ends a
 * host sleep or poll early. The layer takes over nanosleep, clock_nanosleep, usleep, sleep,
 * poll and select for the whole program: on a task thread, such a call that a suspension
 * interrupted goes on to its deadline, while a signal of the program's own still ends it
 * with EINTR (host_thread.cpp says where that cannot be told apart). Other calls that the
 * host never restarts after a signal (epoll_wait, ppoll, pselect, sem_timedwait, sigtimedwait,
 * pause, sockets with a time-out...) still end early with EINTR in task code.
 *
 * Names. Every thread of the layer names itself after its role ("signals", "carrier"
 * while parked); the port names task threads after their task. The main thread keeps the
 * program's name, so the process is still found by it (ps, pgrep, pidof).
 *
 * Processor. host_init keeps every thread of the process on the host processor that the
 * process started on (its carriers are made after that, so they stay there too): only
 * one task thread runs at a time, and a hand-over between two threads on one processor
 * costs a fraction of one across processors.
 *
 * Console. Output is written with system calls, never through stdio (which task code
 * may be inside, holding stdout's lock, when its thread is suspended). Standard output's
 * stdio stream, which task code's own printf uses, is line-buffered, so a pipe or a file
 * sees each of its lines as it is written: a complete line of printf comes out in its
 * place among this layer's output, a text without its line feed only once its line is
 * complete (or flushed), perhaps after output of this layer made later. SIGINT and
 * SIGTERM are taken by a thread of their own, which restores the terminal, flushes what
 * stdout's stream still holds (only when its lock is free) and then ends the process
 * with the signal. A terminal on standard input is put in non-canonical, no-echo mode
 * while the program runs (only when key input is asked for).
 */
#ifndef HOST_H
#define HOST_H

#include <cstdint>

/* ---- Set-up ------------------------------------------------------------------------- */

/**
 * Prepares the layer once (later calls do nothing): keeps the process on its starting
 * processor, starts the signal thread, makes every carrier thread (waiting until they have
 * all parked), and sets up the console.
 * Context: the main thread, before any other host call. [unsafe]
 * @param keyInput  true when the program reads keys (terminal into key mode)
 */
void host_init(bool keyInput);

/* ---- Threads -------------------------------------------------------------------------- */

/** A host thread that carries one task at a time; a handle is a pointer to it. */
struct HostThread;

/** The largest stack that a start serves (8 MiB, what a host thread gets by default). */
constexpr std::uint32_t HOST_THREAD_MAX_STACK = 8U * 1024U * 1024U;

/** Host priorities a thread can give itself (best effort; failures are ignored). */
constexpr std::int32_t HOST_PRIORITY_IDLE = -15;        /* the idle task's thread: the interrupt thread's level */
constexpr std::int32_t HOST_PRIORITY_BELOW_NORMAL = -1; /* a task thread: the process's level */
constexpr std::int32_t HOST_PRIORITY_HIGHEST = 2;       /* above every task thread where the host allows it */

/**
 * Starts entry(arg) at once on a parked carrier, whose stack holds at least stackSize
 * bytes. Context: any thread. [safe]: takes no lock and never creates a thread. While no
 * carrier is parked (each one carries a live thread or is on its way back, which takes no
 * lock), it sleeps until one is: the port never has more live threads than carriers.
 * @param tid  receives the new thread's host thread id
 * @return the thread's handle; null for a stack above HOST_THREAD_MAX_STACK, or before
 *         host_init
 */
HostThread *host_threadStart(void (*entry)(void *), void *arg, std::uint32_t stackSize,
                             std::uint32_t *tid);

/**
 * host_threadStart in two steps, for a starter that must publish the handle before the
 * thread runs (the thread may run, end and have its carrier taken again at once): Take
 * reserves a parked carrier (it waits as a start does), Run hands it entry(arg) and wakes
 * it. [safe] @return Take: the handle, null as for host_threadStart
 */
HostThread *host_threadTake(std::uint32_t stackSize, std::uint32_t *tid);
void host_threadRun(HostThread *thread, void (*entry)(void *), void *arg);

/**
 * Ends the calling thread's job (it was started by host_threadStart): its carrier parks
 * again, taking no lock on the way, and keeps nothing of the job. Never returns. [safe]
 */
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
 * Gives a thread that raises interrupts, and carries no task, the interrupt thread's nice
 * value (HOST_PRIORITY_HIGHEST) the first time it asks; a thread already at that level or
 * above keeps its own, and so does a carrier. Its time slice stays the host's default: a
 * device thread with the short slice of the port's own threads pre-empts the idle task
 * before its wait, which then needs a signal to be suspended. Failures are ignored (a
 * plain user may not lower a nice value). [safe]: after the first call, one
 * thread-local load.
 */
void host_threadTakeInterruptLevel(void);

/**
 * Suspends a thread started by host_threadStart. Synchronous: when the call returns, the
 * thread does nothing more until it is resumed. A thread blocked in one of this layer's
 * own waits (a semaphore, a sleep) is held there without a signal: if its wait is
 * satisfied meanwhile it takes nothing and goes on waiting only once resumed. A thread
 * that runs is stopped by a signal, and the call waits until it has stopped; the signal
 * ends a host sleep or poll of the target early, unless it is one that this layer takes
 * over (see "Host calls of task code" above). [safe]
 * Context: any thread but the target; one suspender or resumer of a thread at a time.
 * @return the previous suspend count (0 when it was running), -1 on failure
 */
std::int32_t host_threadSuspend(HostThread *thread);

/** Undoes one suspension. [safe] @return the previous suspend count, -1 on failure */
std::int32_t host_threadResume(HostThread *thread);

/**
 * host_threadResume in two steps, for a resumer that holds a lock the resumed thread may
 * want at once: Begin undoes one suspension (the count, the mark) and End, called after
 * Begin returned 1, wakes the thread. The thread may go on from Begin (a thread held in
 * one of this layer's waits goes on with that wait; one that had not yet gone to sleep in
 * its suspension does not), and it certainly goes on from End: one asleep in its
 * suspension, or one that found itself held as its wait ended, sleeps until End. It may
 * be suspended again in between. Between the two the resumer may give up its lock but
 * must not wait for the thread. [safe]
 * @return Begin: the previous suspend count, -1 on failure
 */
std::int32_t host_threadResumeBegin(HostThread *thread);
void host_threadResumeEnd(HostThread *thread);

/* ---- Semaphores, mutex, sleeps -------------------------------------------------------- */

/** A counting semaphore with a maximum; a handle is a pointer to it. */
struct HostSem;

/** Makes a semaphore (from a fixed pool). [safe] @return null when none is left */
HostSem *host_semCreate(std::int32_t initial, std::int32_t maximum);
/** Gives a semaphore back to the pool; nobody may wait on it any more. [safe] */
void host_semClose(HostSem *sem);
/** Takes one unit, waiting without time-out. [safe]: waits only for a unit. @return false on failure */
bool host_semWait(HostSem *sem);
/**
 * Adds one unit and wakes the waiters that sleep. [safe]: waits for nothing; when waiters
 * sleep it holds off a suspension of the calling thread until they are woken.
 * @return false (and changes nothing) when the maximum is reached
 */
bool host_semRelease(HostSem *sem);

/** A mutex that its owner may take again (as often as it releases it). */
struct HostMutex;

/** Makes a mutex (from a fixed pool). [safe] @return null when none is left */
HostMutex *host_mutexCreate(void);
/**
 * Takes the mutex, waiting without time-out. [safe]: waits only for its owner (the port
 * takes it only on threads that are never suspended). @return false on failure
 */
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

/*
 * Output is written with system calls on the descriptors, never through stdio: a task
 * thread suspended inside its own printf holds stdout's lock until it is resumed, and
 * console output is made at interrupt level too. So the text of these calls does not pass
 * through stdout's stdio buffer (see the console paragraph above for the order).
 */

/**
 * Writes one character to standard output, one system call. [safe]: no lock, no
 * allocation. @return the character
 */
int host_putChar(int ch);

/**
 * Writes count characters to standard output in order, in one system call as a rule (a
 * call cut short goes on with the rest). [safe]: no lock, no allocation.
 */
void host_putText(const char *text, std::uint32_t count);

/**
 * Formats one report line into a local buffer and writes it to standard error in one
 * system call (at most 511 characters). [safe]: no stdio lock, no allocation (integer and
 * string conversions only).
 */
void host_errPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/** True when a key waits on standard input; false after the end of input. [safe]: poll and read. */
bool host_keyWaiting(void);
/** Reads one key, waiting for it; 0 after the end of input. [safe]: read. */
int host_keyRead(void);

#endif /* HOST_H */
