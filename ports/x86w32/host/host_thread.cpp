/*
 * host_thread.cpp - threads: carriers started ahead of need, suspension and resumption,
 * priorities, and keeping the process on one host processor.
 *
 * Carriers. A carrier is a host thread that runs one job (a task's thread function) at a
 * time. Its record moves through these slot states:
 *
 *   empty      no thread                      -> creating (helper makes a spare)
 *                                             -> reserved -> requested (a starter needs one)
 *   creating   the helper is creating it      -> idle (the new thread parks itself)
 *   requested  a starter waits for it         -> starting (the helper creates it)
 *   starting   the helper created it          -> busy (the new thread takes the job)
 *                                             -> failed (creation failed; the starter
 *                                                gives the slot back: empty)
 *   idle       parked, waits for a job        -> busy (a starter took it)
 *   busy       runs a job                     -> idle (the job ended: host_threadEnd)
 *
 * Every change is an atomic store or compare-and-swap, and a starter hands over the job
 * with a futex post, so starting a thread takes no lock at all. Only the helper thread
 * calls pthread_create, which allocates and may wait for an allocator lock that a
 * suspended task thread holds; whoever needs a thread while no parked carrier fits waits
 * for the helper instead (see host.h).
 *
 * A job ends by jumping back into its carrier's loop (host_threadEnd); the frames it
 * leaves are plain procedural code without destructors. The carrier then parks again.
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
 */
#include "host_int.h"

#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- Local constants ------------------------------------------------------------------- */

/** Carrier records: task threads (at most 128 live) plus the ones still parking. */
static constexpr int kMaxCarriers = 160;
/** Parked carriers of the default stack that the helper keeps ready. */
static constexpr int kSpareCarriers = 4;
/** Stack of a spare carrier in bytes (the port's smallest task stack). */
static constexpr std::uint32_t kSpareStack = 65536;
/** The host's lowest nice value: the idle level. */
static constexpr int kLowestNice = 19;
/** The signal that suspends a carrier. */
static const int kSuspendSignal = SIGUSR2;

enum class SlotState : std::int32_t { empty, creating, reserved, requested, starting, idle, busy, failed };

/** A carrier's waitState: where a suspension would find it. */
static constexpr std::int32_t kRunning = 0;  /* not in one of this layer's waits */
static constexpr std::int32_t kInWait = 1;   /* between host_waitBegin and host_waitEnd */
static constexpr std::int32_t kHeld = 2;     /* suspended while in a wait: parks at its end */

/* ---- Local records --------------------------------------------------------------------- */

struct HostThread {
    std::atomic<std::int32_t> slot;          /* a SlotState */
    std::uint32_t stackSize;
    std::atomic<std::uint32_t> tid;
    pthread_t pthread;
    HostSem ready;                           /* a requested carrier is up */
    HostSem job;                             /* a job was handed over */
    void (*entry)(void *);
    void *arg;
    std::atomic<std::int32_t> suspendCount;
    std::atomic<std::int32_t> suspendSerial; /* raised by every suspension from 0 */
    std::atomic<std::int32_t> suspendAck;    /* the serial the handler has seen */
    std::atomic<std::int32_t> resumeSerial;  /* raised by every resumption to count 0 */
    jmp_buf endJump;                         /* where host_threadEnd goes back to */
    std::atomic<std::int32_t> waitState;     /* kRunning, kInWait or kHeld */
};

/* ---- Local variables --------------------------------------------------------------------- */

static HostThread carriers_s[kMaxCarriers];
static HostSem helperWake_s;
static int baseNice_s;
static thread_local HostThread *self_t;
static thread_local std::uint32_t selfTid_t;

/* ---- Local functions ------------------------------------------------------------------------ */

static SlotState slotOf(const HostThread *c)
{
    return static_cast<SlotState>(c->slot.load());
}

static void setSlot(HostThread *c, SlotState state)
{
    c->slot.store(static_cast<std::int32_t>(state));
}

static bool moveSlot(HostThread *c, SlotState from, SlotState to)
{
    std::int32_t expected = static_cast<std::int32_t>(from);
    return c->slot.compare_exchange_strong(expected, static_cast<std::int32_t>(to));
}

/* The suspension handler: async-signal-safe (atomics and futex calls only). */
static void onSuspend(int)
{
    HostThread *c = self_t;
    if (c == nullptr) {
        return;
    }
    int saved = errno;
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
    errno = saved;
}

/* A carrier's own loop: park, run a job, park again. */
static void *carrierMain(void *p)
{
    HostThread *c = static_cast<HostThread *>(p);
    self_t = c;
    c->tid.store(host_threadSelf());
    if (slotOf(c) == SlotState::starting) {
        setSlot(c, SlotState::busy);
        host_semRelease(&c->ready);
    } else {
        setSlot(c, SlotState::idle);
    }
    for (;;) {
        host_semWait(&c->job);
        if (setjmp(c->endJump) == 0) {
            c->entry(c->arg);
        }
        c->suspendCount.store(0);
        setSlot(c, SlotState::idle);
    }
    return nullptr;
}

static bool createCarrier(HostThread *c, std::uint32_t stackSize)
{
    /* The ready semaphore belongs to the starter that requested the carrier (it may be
       waiting on it already), so only the job semaphore is set up here. */
    c->stackSize = stackSize < kSpareStack ? kSpareStack : stackSize;
    host_semSetUp(&c->job, 0, 1);
    c->suspendCount.store(0);
    pthread_attr_t attr;
    bool ok = HOST_CALL(pthread_attr_init(&attr)) &&
              HOST_CALL(pthread_attr_setstacksize(&attr, c->stackSize)) &&
              HOST_CALL(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) &&
              HOST_CALL(pthread_create(&c->pthread, &attr, carrierMain, c));
    pthread_attr_destroy(&attr);
    return ok;
}

static int countSpares(void)
{
    int spares = 0;
    for (HostThread &c : carriers_s) {
        SlotState s = slotOf(&c);
        if (s == SlotState::creating || (s == SlotState::idle && c.stackSize <= kSpareStack)) {
            ++spares;
        }
    }
    return spares;
}

/* The helper: creates requested carriers, then keeps the spares topped up. */
static void *helperMain(void *)
{
    for (;;) {
        host_semWait(&helperWake_s);
        for (HostThread &c : carriers_s) {
            if (moveSlot(&c, SlotState::requested, SlotState::starting) && !createCarrier(&c, c.stackSize)) {
                setSlot(&c, SlotState::failed);
                host_semRelease(&c.ready);
            }
        }
        for (HostThread &c : carriers_s) {
            if (countSpares() >= kSpareCarriers) {
                break;
            }
            if (moveSlot(&c, SlotState::empty, SlotState::creating) && !createCarrier(&c, kSpareStack)) {
                setSlot(&c, SlotState::empty);
                break;
            }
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

/** Installs the suspension handler and starts the helper with its first spares. */
bool host_threadsInit(void)
{
    errno = 0;
    baseNice_s = getpriority(PRIO_PROCESS, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSuspend;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (!HOST_CALL(sigaction(kSuspendSignal, &sa, nullptr))) {
        return false;
    }
    host_semSetUp(&helperWake_s, 1, INT_MAX);
    pthread_t helper;
    pthread_attr_t attr;
    bool ok = HOST_CALL(pthread_attr_init(&attr)) &&
              HOST_CALL(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) &&
              HOST_CALL(pthread_create(&helper, &attr, helperMain, nullptr));
    pthread_attr_destroy(&attr);
    return ok;
}

/* ---- Threads ------------------------------------------------------------------------------------ */

HostThread *host_threadStart(void (*entry)(void *), void *arg, std::uint32_t stackSize,
                             std::uint32_t *tid)
{
    HostThread *got = nullptr;
    for (HostThread &c : carriers_s) {
        if (slotOf(&c) == SlotState::idle && c.stackSize >= stackSize &&
            moveSlot(&c, SlotState::idle, SlotState::busy)) {
            got = &c;
            break;
        }
    }
    if (got == nullptr) {
        for (HostThread &c : carriers_s) {
            if (moveSlot(&c, SlotState::empty, SlotState::reserved)) {
                c.stackSize = stackSize;
                host_semSetUp(&c.ready, 0, 1);
                setSlot(&c, SlotState::requested);
                host_semRelease(&helperWake_s);
                host_semWait(&c.ready);
                if (slotOf(&c) != SlotState::busy) {
                    setSlot(&c, SlotState::empty);
                    return nullptr;
                }
                got = &c;
                break;
            }
        }
    }
    if (got == nullptr) {
        return nullptr;
    }
    got->entry = entry;
    got->arg = arg;
    *tid = got->tid.load();
    host_semRelease(&got->job);
    host_semRelease(&helperWake_s);
    return got;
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
       still runs. Always the normal scheduling class, only the nice value differs. The idle level is
       the lowest nice value rather than SCHED_IDLE: a SCHED_IDLE thread gets no processor
       at all while any other thread on its processor is busy, yet a suspension waits for
       its target to answer the signal, and a task thread may hold the CPU lock for a few
       instructions, so one busy process on the same processor stalled the whole system. */
    sched_param param;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    int nice = baseNice_s;
    if (priority <= HOST_PRIORITY_IDLE) {
        nice = kLowestNice;
    } else if (priority < 0) {
        nice = baseNice_s + 1;
    } else if (priority > 0) {
        nice = baseNice_s - 5;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(host_threadSelf()), nice < kLowestNice ? nice : kLowestNice);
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
    if (thread == nullptr || slotOf(thread) != SlotState::busy) {
        return -1;
    }
    std::int32_t previous = thread->suspendCount.load();
    while (previous > 0 && !thread->suspendCount.compare_exchange_weak(previous, previous - 1)) {
    }
    if (previous == 1) {
        std::int32_t held = kHeld;
        thread->waitState.compare_exchange_strong(held, kInWait);
        thread->resumeSerial.fetch_add(1);
        host_futexWake(&thread->resumeSerial, INT_MAX);
    }
    return previous;
}

/* ---- Waits that a suspension can hold (host_int.h) ------------------------------------------------ */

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
