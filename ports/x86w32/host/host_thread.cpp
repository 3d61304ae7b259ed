/*
 * host_thread.cpp - threads: a fixed pool of carrier threads made at start-up,
 * suspension and resumption, priorities, names, keeping the process on one host
 * processor, and the host sleeps and polls of task code that a suspension interrupts.
 *
 * Carriers. A carrier is a host thread that runs one job (a task's thread function) at a
 * time. host_threadsInit makes all of them, kCarriers, before any task exists, so no
 * thread is ever created once task code runs: creating one takes C-library locks (the
 * loader's TLS lock, the stack cache lock, an allocator arena) that a task thread which
 * the port suspended inside the C library may hold. Each carrier gets the same stack,
 * kCarrierStack, which this layer maps with a guard beneath it: address space only, the
 * host makes a page resident when it is first touched, so a carrier that never runs a
 * deep task costs a few pages. A record has two states:
 *
 *   idle   parked on its job semaphore      -> busy (a start took it with a compare-and-swap)
 *   busy   runs a job, or is on its way     -> idle (the job ended: host_threadEnd jumped
 *          back to its loop after the job      back to the loop, which parks it again)
 *
 * A start takes an idle carrier and hands it the job with a futex post: no lock, no
 * allocation, no system call but the wake. A job ends by jumping back into its carrier's
 * loop (host_threadEnd); the frames it leaves are plain procedural code without
 * destructors. On its way back to idle a carrier takes no lock either (a semaphore
 * record back to its pool, a name, two stores), and nothing suspends it then: the port
 * suspends only the running task's thread, and an ending thread has handed the processor
 * on. So a start that finds no carrier idle (every one carries a live task or is on its
 * way back) may wait for one, at any level, and the wait is short. Carriers never leave:
 * the process has the same threads from start-up to its end.
 *
 * Suspension. host_threadSuspend raises the target's suspend count; from 0 it stops the
 * target in one of two ways, and either way the call returns only once the target runs
 * nothing more of its own until it is resumed:
 *
 *   - Held in a wait. Every blocking wait of this layer (a semaphore's futex sleep, a
 *     sleep) is bracketed by host_waitBegin and host_waitEnd, which mark the carrier's
 *     waitState "in a wait" and back. A suspension that finds the mark turns it into
 *     "held" with one compare-and-swap and returns at once: no signal, no answer to wait
 *     for. The target may still leave its kernel sleep (its wait may even be satisfied
 *     meanwhile), but its own host_waitEnd then fails to clear the mark and it parks in
 *     host_waitHeld until the resumption, before it takes a unit or returns: it changes
 *     nothing that any other thread can see, and its wait goes on after the resumption.
 *   - Stopped by a signal, when it runs. The suspender sends SIGUSR2 with tgkill (a plain
 *     system call, unlike pthread_kill, which locks). The handler publishes the
 *     suspension number it saw and sleeps on a futex until the count is 0 again; the
 *     suspender waits until the handler has published its number, so when suspend
 *     returns the target is inside the handler. Every wait of this layer retries after
 *     the signal, and the handler keeps errno.
 *
 * The mark and the count are separate words: a suspension raises the count first, and
 * holds the target in its wait only if its compare-and-swap finds the mark still "in a
 * wait"; host_waitEnd clears the mark with a compare-and-swap too, so exactly one of them
 * wins. A resumption that brings the count to 0 gives a held thread its mark back ("in a
 * wait") and raises the resume serial that both a held thread and the handler sleep on.
 *
 * Host calls of task code. The handler is installed with SA_RESTART, so the host restarts
 * most calls that the signal interrupts (read, write, a wait without time-out). Sleeps and
 * polls are never restarted: they end early with EINTR. This file therefore defines
 * nanosleep, clock_nanosleep, usleep, sleep, poll and select for the whole program: on a
 * carrier, a call that a suspension interrupted goes on to its deadline (absolute, so
 * the time spent suspended counts as slept); an EINTR that a signal of the program's own
 * caused is returned as usual. The handler runs with every other signal blocked: a signal
 * sent to a thread that the suspension signal stopped waits until the thread is resumed,
 * and its handler runs when the suspension's returns, as on a processor where the task
 * simply did not run meanwhile (a thread held in one of this layer's waits is not in the
 * handler, and a signal may run its handler there).
 * The handler counts the suspensions it serves, and those at whose end another signal
 * that the interrupted code does not block is pending; a call goes on only when a
 * suspension came and no other signal did. A signal of the program's own that the host
 * delivers in the same instant as a suspension (both pending when the thread returns from
 * the call) cannot be told apart and does not end the call; its handler still runs. On
 * other threads the calls behave as the C library's (clock_nanosleep is then the plain
 * system call).
 */
/* This file defines poll, select and the sleeps of the C library: its inline checking
   wrappers of those calls would be second definitions. */
#undef _FORTIFY_SOURCE

#include "host_int.h"

#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

/* ---- Local constants ------------------------------------------------------------------- */

/** Carriers: one for every task block of the kernel (128, the idle task's included; the
    service layer's and lwIP's threads are kernel tasks too), and 32 more for threads of
    ended tasks still on their way back to idle while their blocks carry new tasks. */
static constexpr int kCarriers = 160;
/** Stack reservation of every carrier: the largest stack a start serves, and room above
    it for the thread's own records (thread-local storage, thread control block). */
static constexpr std::size_t kCarrierStack = HOST_THREAD_MAX_STACK + 65536;
/** Below every carrier stack: addresses that no access may reach, so that an overflow
    faults instead of writing into the next mapping. */
static constexpr std::size_t kStackGuard = 65536;
/** Longest sleep of a start that found no carrier idle. */
static constexpr std::uint32_t kMaxIdleSleepMs = 10;
/** The host's lowest nice value: the idle level. */
static constexpr int kLowestNice = 19;
/** Nanoseconds in a second and in a millisecond. */
static constexpr long kNsPerSec = 1000000000L;
static constexpr long kNsPerMs = 1000000L;

enum class SlotState : std::int32_t { idle, busy };

/** A carrier's waitState: where a suspension would find it. */
static constexpr std::int32_t kRunning = 0;  /* not in one of this layer's waits */
static constexpr std::int32_t kInWait = 1;   /* between host_waitBegin and host_waitEnd */
static constexpr std::int32_t kHeld = 2;     /* suspended while in a wait: parks at its end */

/* ---- Local records --------------------------------------------------------------------- */

struct HostThread {
    std::atomic<std::int32_t> slot;          /* a SlotState */
    std::atomic<std::uint32_t> tid;
    HostSem job;                             /* a job was handed over */
    void (*entry)(void *);                   /* the job */
    void *arg;
    std::atomic<std::int32_t> suspendCount;
    std::atomic<std::int32_t> suspendSerial; /* raised by every suspension from 0 */
    std::atomic<std::int32_t> suspendAck;    /* the serial the handler has seen */
    std::atomic<std::int32_t> resumeSerial;  /* raised by every resumption to count 0 */
    jmp_buf endJump;                         /* where host_threadEnd goes back to */
    std::atomic<std::int32_t> waitState;     /* kRunning, kInWait or kHeld */
    std::atomic<std::uint32_t> suspensions;  /* suspensions the handler served */
    std::atomic<std::uint32_t> otherSignals; /* suspensions that ended with another signal due */
};

/** What the calling carrier's handler had counted when a host call began. */
struct SignalMark {
    std::uint32_t suspensions;
    std::uint32_t otherSignals;
};

/* ---- Local variables --------------------------------------------------------------------- */

static HostThread carriers_s[kCarriers];
static HostSem parked_s;                     /* each new carrier's first park */
static std::atomic<int> carrierCount_s{0};   /* carriers made at start-up */
static int baseNice_s;
static thread_local HostThread *self_t;
static thread_local std::uint32_t selfTid_t;
static thread_local bool atInterruptLevel_t;  /* host_threadTakeInterruptLevel has run */

/* ---- Local functions ------------------------------------------------------------------------ */

/** The interrupt thread's nice value: 5 above the process's own. */
static int interruptNice(void)
{
    return baseNice_s - 5;
}

static SlotState slotOf(const HostThread *c)
{
    return static_cast<SlotState>(c->slot.load());
}

static void setSlot(HostThread *c, SlotState state)
{
    c->slot.store(static_cast<std::int32_t>(state));
}

/**
 * True when a signal other than the suspension's is pending and the interrupted code does
 * not block it: it is delivered as soon as the handler returns. The sets are compared as
 * the kernel's 64-bit words (the first word of the C library's set holds them), read with
 * the system call itself: a checker's runtime may take over the C library's sigpending.
 */
static bool otherSignalDue(const sigset_t &interruptedMask)
{
    std::uint64_t pending = 0;
    if (syscall(SYS_rt_sigpending, &pending, sizeof pending) != 0) {
        return false;
    }
    std::uint64_t blocked = 0;
    std::memcpy(&blocked, &interruptedMask, sizeof blocked);
    std::uint64_t suspension = 1ULL << (kSuspendSignal - 1);
    return (pending & ~blocked & ~suspension) != 0;
}

/*
 * The suspension handler: async-signal-safe (atomics and plain system calls only). It runs
 * with every other signal blocked, so no handler of the program's own runs on the thread
 * while it is suspended: a signal that comes meanwhile waits, and is counted when the
 * thread is resumed and delivered when the handler returns.
 */
static void onSuspend(int, siginfo_t *, void *context)
{
    HostThread *c = self_t;
    if (c == nullptr) {
        return;
    }
    int saved = errno;
    c->suspensions.store(c->suspensions.load() + 1);
    for (;;) {
        /* Count first, then serial: a suspension stores its serial before its count, so a
           count seen here comes with a serial at least as new. The wait is on the resume
           serial, not on the count: a resumption and the next suspension can take the
           count from 1 to 0 and back to 1 before this thread sleeps, and a wait on the
           count would then sleep through both and never acknowledge the new suspension. */
        std::int32_t resumed = c->resumeSerial.load();
        std::int32_t count = c->suspendCount.load();
        if (count <= 0) {
            break;
        }
        c->suspendAck.store(c->suspendSerial.load());
        host_futexWake(&c->suspendAck, INT_MAX);
        host_futexWait(&c->resumeSerial, resumed);
    }
    if (otherSignalDue(static_cast<ucontext_t *>(context)->uc_sigmask)) {
        c->otherSignals.store(c->otherSignals.load() + 1);
    }
    errno = saved;
}

/* A carrier's own loop: park, run a job, park again, for the life of the process. */
static void *carrierMain(void *p)
{
    HostThread *c = static_cast<HostThread *>(p);
    self_t = c;
    c->tid.store(host_threadSelf());
    host_threadSetName("carrier");
    setSlot(c, SlotState::idle);
    host_semRelease(&parked_s);
    for (;;) {
        host_semWait(&c->job);
        if (setjmp(c->endJump) == 0) {
            c->entry(c->arg);
        }
        c->suspendCount.store(0);
        host_threadSetName("carrier");
        setSlot(c, SlotState::idle);
    }
    return nullptr;
}

/**
 * Maps a carrier's stack with its guard beneath it, reserved without being charged
 * (MAP_NORESERVE): the host makes a page resident when the task first touches it. The
 * layer maps the stacks itself rather than letting the C library do it: memory checkers
 * such as valgrind then take a new thread's stack as they take any new mapping, instead
 * of going through all of its pages, and the carriers never give their stacks back.
 * @return the lowest address of the stack, or null
 */
static void *mapStack(void)
{
    void *area = mmap(nullptr, kStackGuard + kCarrierStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) {
        host_errPrintf("host: mmap of a carrier stack failed: error %d\n", errno);
        return nullptr;
    }
    HOST_CALL(mprotect(area, kStackGuard, PROT_NONE));
    return static_cast<char *>(area) + kStackGuard;
}

/** Makes the carrier of a record; it parks itself. Start-up only. */
static bool createCarrier(HostThread *c)
{
    setSlot(c, SlotState::busy);
    host_semSetUp(&c->job, 0, 1);
    void *stack = mapStack();
    if (stack == nullptr) {
        return false;
    }
    pthread_t thread;
    pthread_attr_t attr;
    bool ok = HOST_CALL(pthread_attr_init(&attr)) &&
              HOST_CALL(pthread_attr_setstack(&attr, stack, kCarrierStack)) &&
              HOST_CALL(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) &&
              HOST_CALL(pthread_create(&thread, &attr, carrierMain, c));
    pthread_attr_destroy(&attr);
    return ok;
}

/** Takes an idle carrier. @return null when none is idle */
static HostThread *takeIdle(void)
{
    int count = carrierCount_s.load();
    for (int i = 0; i < count; ++i) {
        HostThread &c = carriers_s[i];
        std::int32_t idle = static_cast<std::int32_t>(SlotState::idle);
        if (slotOf(&c) == SlotState::idle && c.slot.compare_exchange_strong(idle, static_cast<std::int32_t>(SlotState::busy))) {
            return &c;
        }
    }
    return nullptr;
}

/* ---- Set-up (called by host_init) ------------------------------------------------------------- */

/** Pins the calling thread (and so every thread it creates later) to its processor. */
void host_pinToStartCpu(void)
{
    int cpu = sched_getcpu();
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    HOST_CALL(sched_setaffinity(0, sizeof set, &set));
}


/**
 * Installs the suspension handler and makes every carrier; returns once they have all
 * parked, so no carrier is still inside the C library's thread start when tasks run.
 */
bool host_threadsInit(void)
{
    errno = 0;
    baseNice_s = getpriority(PRIO_PROCESS, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onSuspend;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    if (!HOST_CALL(sigaction(kSuspendSignal, &sa, nullptr))) {
        return false;
    }
    host_semSetUp(&parked_s, 0, kCarriers);
    int made = 0;
    while (made < kCarriers && createCarrier(&carriers_s[made])) {
        ++made;
    }
    for (int i = 0; i < made; ++i) {
        host_semWait(&parked_s);
    }
    carrierCount_s.store(made);
    return made == kCarriers;
}

/* ---- Threads ------------------------------------------------------------------------------------ */

HostThread *host_threadStart(void (*entry)(void *), void *arg, std::uint32_t stackSize,
                             std::uint32_t *tid)
{
    HostThread *got = host_threadTake(stackSize, tid);
    if (got != nullptr) {
        host_threadRun(got, entry, arg);
    }
    return got;
}

HostThread *host_threadTake(std::uint32_t stackSize, std::uint32_t *tid)
{
    if (stackSize > HOST_THREAD_MAX_STACK || carrierCount_s.load() == 0) {
        return nullptr;
    }
    HostThread *got = takeIdle();
    for (std::uint32_t pause = 0; got == nullptr; got = takeIdle()) {
        /* Every carrier carries a live thread or is on its way back to idle, which takes
           no lock: give the host processor to them. */
        host_sleepMs(pause);
        pause = pause < kMaxIdleSleepMs ? pause + 1 : kMaxIdleSleepMs;
    }
    *tid = got->tid.load();
    return got;
}

void host_threadRun(HostThread *thread, void (*entry)(void *), void *arg)
{
    thread->entry = entry;
    thread->arg = arg;
    host_semRelease(&thread->job);
}

void host_threadEnd(void)
{
    HostThread *c = self_t;
    if (c == nullptr) {
        host_stopForever();
    }
    longjmp(c->endJump, 1);
}

void host_threadClose(HostThread *)
{
    /* The carrier parks itself when its job ends; a handle holds nothing else. */
}

void host_threadSetName(const char *name)
{
    /* The calling thread names itself, which cuts the name at 15 characters. Best effort,
       like the priority. The system call itself, not the C library's prctl: a checker's
       runtime (AddressSanitizer's) takes over prctl and records the name under a lock of
       its own, which a task switched out while it started a thread of its own may hold. */
    syscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0UL, 0UL, 0UL);
}

std::uint32_t host_threadSelf(void)
{
    if (selfTid_t == 0) {
        selfTid_t = static_cast<std::uint32_t>(syscall(SYS_gettid));
    }
    return selfTid_t;
}

void host_threadSetPriority(std::int32_t priority)
{
    /* Best effort, so the results are not tested: a thread that cannot get its level
       still runs. Always the normal scheduling class: task threads at the process's own
       nice value, the interrupt thread and the idle task's thread 5 above it where the
       host allows that (a plain user may not lower a nice value, so there they stay at the
       process's). The idle task's thread is not below the others: it holds the CPU lock
       and the critical section for a few instructions on every pass of its loop and has to
       answer a suspension, and a thread at a low nice value (or SCHED_IDLE) waits
       milliseconds for a processor that a busy process shares, while every interrupt
       waits for it. It is at the interrupt threads' level because it runs only while no
       task can, and because it is the thread that a device's interrupt stops most: a
       device thread above it, woken by the idle hook, pre-empted it before it was back in
       its wait, so every such interrupt had to stop it with the signal and wait for its
       answer; beside it, the idle thread gets to its wait first and is held there.
       Each thread also asks for the host's shortest time slice (100 us; the default is
       about 3 ms). The port's threads run for microseconds at a time, so they keep their
       share, but a wake-up of one of them now comes before a busy thread's long slice runs
       out, and a switch's sched_yield gives a busy process on the same processor no more
       than a short turn instead of the rest of the host's tick. Kernels without per-thread
       slices refuse the call, and the thread keeps the default. */
    sched_param param;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    int nice = priority > 0 || priority == HOST_PRIORITY_IDLE ? interruptNice() : baseNice_s;
    id_t self = static_cast<id_t>(host_threadSelf());
    setpriority(PRIO_PROCESS, self, nice < kLowestNice ? nice : kLowestNice);
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtimeNs, deadlineNs, periodNs;
        std::uint32_t utilMin, utilMax;
    } attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    errno = 0;
    attr.nice = getpriority(PRIO_PROCESS, self);
    attr.runtimeNs = 100000;
    if (errno == 0) {
        syscall(SYS_sched_setattr, static_cast<long>(self), &attr, 0UL);
    }
}

void host_threadTakeInterruptLevel(void)
{
    if (atInterruptLevel_t || self_t != nullptr) {
        return;
    }
    atInterruptLevel_t = true;
    int saved = errno;
    id_t self = static_cast<id_t>(host_threadSelf());
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0 && nice > interruptNice()) {
        setpriority(PRIO_PROCESS, self, interruptNice());
    }
    errno = saved;
}

std::int32_t host_threadSuspend(HostThread *thread)
{
    if (thread == nullptr || slotOf(thread) != SlotState::busy) {
        return -1;
    }
    std::int32_t serial = 0;
    for (;;) {
        std::int32_t previous = thread->suspendCount.load();
        if (previous > 0) {
            if (thread->suspendCount.compare_exchange_weak(previous, previous + 1)) {
                return previous;
            }
            continue;
        }
        /* From 0: the serial before the count (the handler reads them the other way). */
        serial = thread->suspendSerial.load() + 1;
        thread->suspendSerial.store(serial);
        if (thread->suspendCount.compare_exchange_strong(previous, 1)) {
            break;
        }
    }
    std::int32_t inWait = kInWait;
    if (thread->waitState.compare_exchange_strong(inWait, kHeld)) {
        return 0;
    }
    if (!HOST_CALL(syscall(SYS_tgkill, getpid(), thread->tid.load(), kSuspendSignal))) {
        thread->suspendCount.store(0);
        return -1;
    }
    for (;;) {
        std::int32_t seen = thread->suspendAck.load();
        if (seen == serial) {
            return 0;
        }
        host_futexWait(&thread->suspendAck, seen);
    }
}

std::int32_t host_threadResume(HostThread *thread)
{
    std::int32_t previous = host_threadResumeBegin(thread);
    if (previous == 1) {
        host_threadResumeEnd(thread);
    }
    return previous;
}

std::int32_t host_threadResumeBegin(HostThread *thread)
{
    if (thread == nullptr || slotOf(thread) != SlotState::busy) {
        return -1;
    }
    std::int32_t previous = thread->suspendCount.load();
    while (previous > 0 && !thread->suspendCount.compare_exchange_weak(previous, previous - 1)) {
    }
    if (previous == 1) {
        /* A thread held in a wait that ends by itself (a sleep, a time-out) may go on from
           here; one asleep in the handler or in host_waitHeld waits for the wake. A
           suspension before the wake finds the serial raised and is served as usual. */
        std::int32_t held = kHeld;
        thread->waitState.compare_exchange_strong(held, kInWait);
        thread->resumeSerial.fetch_add(1);
    }
    return previous;
}

void host_threadResumeEnd(HostThread *thread)
{
    if (thread != nullptr) {
        host_futexWake(&thread->resumeSerial, INT_MAX);
    }
}

/* ---- Waits that a suspension can hold (host_int.h) ------------------------------------------------ */

bool host_onCarrier(void)
{
    return self_t != nullptr;
}

void host_waitBegin(void)
{
    HostThread *c = self_t;
    if (c != nullptr) {
        c->waitState.store(kInWait);
    }
}

bool host_waitEnd(void)
{
    HostThread *c = self_t;
    std::int32_t inWait = kInWait;
    return c == nullptr || c->waitState.compare_exchange_strong(inWait, kRunning);
}

void host_waitHeld(void)
{
    HostThread *c = self_t;
    if (c == nullptr) {
        return;
    }
    int saved = errno;
    for (;;) {
        /* Serial first, then the mark: a resumption gives the mark back before it raises
           the serial, so a mark still held comes with a serial that the wake will change. */
        std::int32_t resumed = c->resumeSerial.load();
        std::int32_t inWait = kInWait;
        if (c->waitState.compare_exchange_strong(inWait, kRunning)) {
            break;
        }
        host_futexWait(&c->resumeSerial, resumed);
    }
    errno = saved;
}

/* ---- Host calls of task code that a suspension interrupts --------------------------------------- */

/* The C library's own entry points beneath the names that this file takes over. */
extern "C" int __nanosleep(const struct timespec *request, struct timespec *remaining);
extern "C" int __poll(struct pollfd *fds, nfds_t count, int timeoutMs);
extern "C" int __select(int count, fd_set *readFds, fd_set *writeFds, fd_set *exceptFds,
                        struct timeval *timeout);

/** The calling carrier's signal counts; a thread that is no carrier has none. */
static SignalMark signalMark(void)
{
    HostThread *c = self_t;
    if (c == nullptr) {
        return {0, 0};
    }
    return {c->suspensions.load(), c->otherSignals.load()};
}

/** True when suspensions, and no other signal, came since the mark: an EINTR to go on from. */
static bool onlySuspendedSince(const SignalMark &mark)
{
    SignalMark now = signalMark();
    return self_t != nullptr && now.suspensions != mark.suspensions && now.otherSignals == mark.otherSignals;
}

static bool validTime(const timespec *t)
{
    return t != nullptr && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < kNsPerSec;
}

static timespec timeOn(clockid_t clock)
{
    timespec now{0, 0};
    clock_gettime(clock, &now);
    return now;
}

static timespec addTime(timespec a, const timespec &b)
{
    a.tv_sec += b.tv_sec;
    a.tv_nsec += b.tv_nsec;
    if (a.tv_nsec >= kNsPerSec) {
        a.tv_nsec -= kNsPerSec;
        ++a.tv_sec;
    }
    return a;
}

/** until - now, 0 once it has passed. */
static timespec timeLeft(const timespec &until, clockid_t clock)
{
    timespec now = timeOn(clock);
    timespec left{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += kNsPerSec;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) {
        return {0, 0};
    }
    return left;
}

/** Milliseconds until a deadline, rounded up; 0 once it has passed. */
static int msLeft(const timespec &until)
{
    timespec left = timeLeft(until, CLOCK_MONOTONIC);
    long long ms = left.tv_sec * 1000LL + (left.tv_nsec + kNsPerMs - 1) / kNsPerMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/** The host's clock_nanosleep; @return 0 or an error number. */
static int sleepCall(clockid_t clock, int flags, const timespec *request, timespec *remaining)
{
    int saved = errno;
    long r = syscall(SYS_clock_nanosleep, clock, flags, request, remaining);
    int error = r == 0 ? 0 : errno;
    errno = saved;
    return error;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                               struct timespec *remaining)
{
    if (self_t == nullptr || !validTime(request)) {
        return sleepCall(clock, flags, request, remaining);
    }
    /* A relative sleep becomes one to a deadline, on the monotonic clock for the
       real-time one (a relative sleep does not follow changes of the real-time clock). */
    bool absolute = (flags & TIMER_ABSTIME) != 0;
    clockid_t on = absolute || clock != CLOCK_REALTIME ? clock : CLOCK_MONOTONIC;
    timespec until = absolute ? *request : addTime(timeOn(on), *request);
    for (;;) {
        SignalMark mark = signalMark();
        int error = sleepCall(on, TIMER_ABSTIME, &until, nullptr);
        if (error == EINTR && onlySuspendedSince(mark)) {
            continue;
        }
        if (error == EINTR && !absolute && remaining != nullptr) {
            *remaining = timeLeft(until, on);
        }
        return error;
    }
}

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (self_t == nullptr) {
        return __nanosleep(request, remaining);
    }
    int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" int usleep(useconds_t us)
{
    timespec request{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&request, nullptr);
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    timespec request{static_cast<time_t>(seconds), 0};
    timespec remaining{0, 0};
    if (nanosleep(&request, &remaining) < 0) {
        /* As the C library rounds what was not slept. */
        return static_cast<unsigned int>(remaining.tv_sec) + (remaining.tv_nsec >= kNsPerSec / 2 ? 1U : 0U);
    }
    return 0;
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    if (self_t == nullptr) {
        return __poll(fds, count, timeoutMs);
    }
    /* A negative time-out waits without one, 0 only looks: both simply go on. */
    timespec until{0, 0};
    if (timeoutMs > 0) {
        until = addTime(timeOn(CLOCK_MONOTONIC), {timeoutMs / 1000, timeoutMs % 1000 * kNsPerMs});
    }
    int wait = timeoutMs;
    for (;;) {
        SignalMark mark = signalMark();
        int r = __poll(fds, count, wait);
        if (r >= 0 || errno != EINTR || !onlySuspendedSince(mark)) {
            return r;
        }
        if (timeoutMs > 0) {
            wait = msLeft(until);
        }
    }
}

extern "C" int select(int count, fd_set *readFds, fd_set *writeFds, fd_set *exceptFds,
                      struct timeval *timeout)
{
    if (self_t == nullptr || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        return __select(count, readFds, writeFds, exceptFds, timeout);
    }
    /* An interrupted select leaves the sets as they were, so it can simply go on. */
    timespec until{0, 0};
    if (timeout != nullptr) {
        until = addTime(timeOn(CLOCK_MONOTONIC), {timeout->tv_sec + timeout->tv_usec / 1000000,
                                                  timeout->tv_usec % 1000000 * 1000L});
    }
    for (;;) {
        SignalMark mark = signalMark();
        int r = __select(count, readFds, writeFds, exceptFds, timeout);
        if (r >= 0 || errno != EINTR || !onlySuspendedSince(mark)) {
            return r;
        }
        if (timeout != nullptr) {
            timespec left = timeLeft(until, CLOCK_MONOTONIC);
            timeout->tv_sec = left.tv_sec;
            timeout->tv_usec = (left.tv_nsec + 999) / 1000;
            if (timeout->tv_usec >= 1000000) {
                timeout->tv_usec -= 1000000;
                ++timeout->tv_sec;
            }
        }
    }
}
