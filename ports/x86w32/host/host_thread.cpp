/*
 * host_thread.cpp - threads: carriers started ahead of need and retired when they are no
 * longer needed, suspension and resumption, priorities, names, and keeping the process on
 * one host processor.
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
 *                                             -> retiring (the helper ends a surplus one)
 *                                             -> reserved -> replacing (a starter needs a
 *                                                larger stack and no record is empty)
 *   busy       runs a job                     -> idle (the job ended: host_threadEnd)
 *   retiring   told to end for good           -> empty (the helper joined the thread)
 *   replacing  a starter waits for a carrier  -> swapping (the helper told the parked
 *              of a larger stack in its place    thread to end)
 *   swapping   the old thread is ending       -> starting (the helper joined it and
 *                                                creates the new one in the record)
 *
 * Every change is an atomic store or compare-and-swap, and a starter hands over the job
 * with a futex post, so starting a thread takes no lock at all. Only the helper thread
 * calls pthread_create, which allocates and may wait for an allocator lock that a
 * suspended task thread holds; whoever needs a thread while no parked carrier fits waits
 * for the helper instead (see host.h).
 *
 * A job ends by jumping back into its carrier's loop (host_threadEnd); the frames it
 * leaves are plain procedural code without destructors. The carrier then parks again and
 * wakes the helper, which keeps at most kMaxParked carriers parked (kMaxParkedLarge of
 * them with a stack above the default) and retires the rest. A carrier leaves the C
 * library's thread machinery only when the helper tells it to, while it carries no task,
 * so no thread that the interrupt thread may suspend is ever inside thread exit; the
 * helper reaps it with a join that never waits (the thread's exit may free memory and so
 * wait for an allocator lock), polling every millisecond until the thread has gone. Until
 * then its record stays taken, so the process never has more than kMaxCarriers carriers.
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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- Local constants ------------------------------------------------------------------- */

/** Carrier records: task threads (at most 128 live), the parked ones, and the ones still
    parking or being retired. */
static constexpr int kMaxCarriers = 160;
/** Parked carriers of the default stack that the helper keeps ready. */
static constexpr int kSpareCarriers = 4;
/** Parked carriers that the helper keeps at most; it retires the others. */
static constexpr int kMaxParked = 16;
/** Of the parked carriers, the most with a stack above the default one. */
static constexpr int kMaxParkedLarge = 4;
/** The helper's poll, in ms, while a carrier that it told to end has not gone yet. */
static constexpr std::uint32_t kReapPollMs = 1;
/** Longest sleep of a starter that found every record taken, waiting for the helper. */
static constexpr std::uint32_t kMaxRecordSleepMs = 100;
/** Stack of a spare carrier in bytes (the port's smallest task stack). */
static constexpr std::uint32_t kSpareStack = 65536;
/** Carrier stacks are whole multiples of this (the host's page size). */
static constexpr std::uint32_t kStackGranule = 4096;
/** The host's lowest nice value: the idle level. */
static constexpr int kLowestNice = 19;
/** The signal that suspends a carrier. */
static const int kSuspendSignal = SIGUSR2;

enum class SlotState : std::int32_t {
    empty, creating, reserved, requested, starting, idle, busy, failed, retiring, replacing, swapping
};

/** A carrier's waitState: where a suspension would find it. */
static constexpr std::int32_t kRunning = 0;  /* not in one of this layer's waits */
static constexpr std::int32_t kInWait = 1;   /* between host_waitBegin and host_waitEnd */
static constexpr std::int32_t kHeld = 2;     /* suspended while in a wait: parks at its end */

/* ---- Local records --------------------------------------------------------------------- */

struct HostThread {
    std::atomic<std::int32_t> slot;          /* a SlotState */
    std::atomic<std::uint32_t> stackSize;    /* read by starters while another one sets it */
    std::atomic<std::uint32_t> tid;
    pthread_t pthread;
    HostSem ready;                           /* a requested carrier is up */
    HostSem job;                             /* a job was handed over */
    void (*entry)(void *);                   /* the job; null: end the carrier */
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

/* A carrier's own loop: park, run a job, park again, until the helper ends it. */
static void *carrierMain(void *p)
{
    HostThread *c = static_cast<HostThread *>(p);
    self_t = c;
    c->tid.store(host_threadSelf());
    host_threadSetName("carrier");
    if (slotOf(c) == SlotState::starting) {
        setSlot(c, SlotState::busy);
        host_semRelease(&c->ready);
    } else {
        setSlot(c, SlotState::idle);
    }
    for (;;) {
        host_semWait(&c->job);
        if (c->entry == nullptr) {
            break;
        }
        if (setjmp(c->endJump) == 0) {
            c->entry(c->arg);
        }
        c->suspendCount.store(0);
        host_threadSetName("carrier");
        setSlot(c, SlotState::idle);
        host_semRelease(&helperWake_s);
    }
    /* Told to end (retiring or swapping): nothing touches the record after the job read. */
    return nullptr;
}

static bool createCarrier(HostThread *c, std::uint32_t stackSize)
{
    /* The ready semaphore belongs to the starter that requested the carrier (it may be
       waiting on it already), so only the job semaphore is set up here. The thread stays
       joinable: the helper joins it when it retires it, before the record is used again. */
    /* Whole pages: the C library cuts a stack size down to its own alignment, so a size
       that is not a multiple of it would give a little less than asked. */
    std::uint32_t size = stackSize < kSpareStack ? kSpareStack : stackSize;
    c->stackSize.store((size + kStackGranule - 1) / kStackGranule * kStackGranule);
    host_semSetUp(&c->job, 0, 1);
    c->suspendCount.store(0);
    pthread_attr_t attr;
    bool ok = HOST_CALL(pthread_attr_init(&attr)) &&
              HOST_CALL(pthread_attr_setstacksize(&attr, c->stackSize.load())) &&
              HOST_CALL(pthread_create(&c->pthread, &attr, carrierMain, c));
    pthread_attr_destroy(&attr);
    return ok;
}

/** Creates the carrier that a starter waits for; a failure is the starter's to report. */
static void createRequested(HostThread *c)
{
    if (!createCarrier(c, c->stackSize.load())) {
        setSlot(c, SlotState::failed);
        host_semRelease(&c->ready);
    }
}

/** Tells a parked carrier that the helper took out of the idle state to end. */
static void tellToEnd(HostThread *c)
{
    c->entry = nullptr;
    host_semRelease(&c->job);
}

/** True once the thread of a carrier told to end has gone (never waits). */
static bool carrierGone(HostThread *c)
{
    return pthread_tryjoin_np(c->pthread, nullptr) == 0;
}

static bool isLarge(const HostThread *c)
{
    return c->stackSize.load() > kSpareStack;
}

/**
 * Retires parked carriers beyond the limits, the large ones first. The compare-and-swap
 * from idle competes with starters, so a carrier that a starter takes meanwhile stays.
 */
static void retireSurplus(void)
{
    int parked = 0;
    int large = 0;
    for (HostThread &c : carriers_s) {
        if (slotOf(&c) == SlotState::idle) {
            ++parked;
            large += isLarge(&c) ? 1 : 0;
        }
    }
    for (HostThread &c : carriers_s) {
        if (large <= kMaxParkedLarge && parked <= kMaxParked) {
            break;
        }
        if (slotOf(&c) == SlotState::idle && isLarge(&c) && moveSlot(&c, SlotState::idle, SlotState::retiring)) {
            tellToEnd(&c);
            --parked;
            --large;
        }
    }
    for (HostThread &c : carriers_s) {
        if (parked <= kMaxParked) {
            break;
        }
        if (moveSlot(&c, SlotState::idle, SlotState::retiring)) {
            tellToEnd(&c);
            --parked;
        }
    }
}

/**
 * One pass of the helper: requested carriers, replacements, retirements, reaping and the
 * spares. @return true while a carrier told to end has not gone yet
 */
static bool helperPass(void)
{
    for (HostThread &c : carriers_s) {
        if (moveSlot(&c, SlotState::requested, SlotState::starting)) {
            createRequested(&c);
        } else if (moveSlot(&c, SlotState::replacing, SlotState::swapping)) {
            tellToEnd(&c);
        }
    }
    retireSurplus();
    bool waiting = false;
    for (HostThread &c : carriers_s) {
        SlotState s = slotOf(&c);
        if (s != SlotState::retiring && s != SlotState::swapping) {
            continue;
        }
        if (!carrierGone(&c)) {
            waiting = true;
        } else if (s == SlotState::retiring) {
            setSlot(&c, SlotState::empty);
        } else {
            setSlot(&c, SlotState::starting);
            createRequested(&c);
        }
    }
    int spares = 0;
    for (HostThread &c : carriers_s) {
        SlotState s = slotOf(&c);
        if (s == SlotState::creating || (s == SlotState::idle && !isLarge(&c))) {
            ++spares;
        }
    }
    for (HostThread &c : carriers_s) {
        if (spares >= kSpareCarriers) {
            break;
        }
        if (moveSlot(&c, SlotState::empty, SlotState::creating)) {
            if (!createCarrier(&c, kSpareStack)) {
                setSlot(&c, SlotState::empty);
                break;
            }
            ++spares;
        }
    }
    return waiting;
}

/* The helper: creates and retires carriers; woken by every start and every job's end. */
static void *helperMain(void *)
{
    host_threadSetName("carrier-helper");
    for (;;) {
        host_semWait(&helperWake_s);
        while (helperPass()) {
            host_sleepMs(kReapPollMs);
        }
    }
    return nullptr;
}

/** Takes a parked carrier with at least stackSize bytes of stack. */
static HostThread *takeParked(std::uint32_t stackSize)
{
    for (HostThread &c : carriers_s) {
        if (slotOf(&c) == SlotState::idle && c.stackSize.load() >= stackSize &&
            moveSlot(&c, SlotState::idle, SlotState::busy)) {
            return &c;
        }
    }
    return nullptr;
}

/**
 * Asks the helper for a carrier in a reserved record (requested or replacing) and waits
 * for it. @return the carrier, busy, or null when it could not be created
 */
static HostThread *awaitCarrier(HostThread *c, std::uint32_t stackSize, SlotState ask)
{
    c->stackSize.store(stackSize);
    host_semSetUp(&c->ready, 0, 1);
    setSlot(c, ask);
    host_semRelease(&helperWake_s);
    host_semWait(&c->ready);
    if (slotOf(c) != SlotState::busy) {
        setSlot(c, SlotState::empty);
        return nullptr;
    }
    return c;
}

/**
 * A new carrier for a start that found no parked one that fits: in an empty record, or
 * else in place of a parked one with a smaller stack. While every record is taken (by
 * live tasks and carriers on their way in or out) it waits for the helper to free one.
 * @return the carrier, busy, or null when it could not be created
 */
static HostThread *newCarrier(std::uint32_t stackSize)
{
    std::uint32_t pause = 0;
    for (;;) {
        for (HostThread &c : carriers_s) {
            if (moveSlot(&c, SlotState::empty, SlotState::reserved)) {
                return awaitCarrier(&c, stackSize, SlotState::requested);
            }
        }
        for (HostThread &c : carriers_s) {
            if (moveSlot(&c, SlotState::idle, SlotState::reserved)) {
                return awaitCarrier(&c, stackSize, SlotState::replacing);
            }
        }
        host_semRelease(&helperWake_s);
        host_sleepMs(pause);
        pause = pause < kMaxRecordSleepMs ? pause + 1 : kMaxRecordSleepMs;
        HostThread *got = takeParked(stackSize);
        if (got != nullptr) {
            return got;
        }
    }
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
    HostThread *got = takeParked(stackSize);
    if (got == nullptr) {
        got = newCarrier(stackSize);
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
    /* The carrier parks itself when its job ends, and the helper retires it when it is
       not needed; a handle holds nothing else. */
}

void host_threadSetName(const char *name)
{
    /* The calling thread names itself: a plain system call, which cuts the name at 15
       characters. Best effort, like the priority. */
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0UL, 0UL, 0UL);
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
       still runs. Always the normal scheduling class at the process's own nice value, but
       the interrupt thread's level, which is above it where the host allows that (a plain
       user may not lower a nice value, so there it stays at the process's). The idle task's
       thread is not below the others: it holds the CPU lock and the critical section for a
       few instructions on every pass of its loop and has to answer a suspension, and a
       thread at a low nice value (or SCHED_IDLE) waits milliseconds for a processor that a
       busy process shares, while every interrupt waits for it.
       Each thread also asks for the host's shortest time slice (100 us; the default is
       about 3 ms). The port's threads run for microseconds at a time, so they keep their
       share, but a wake-up of one of them now comes before a busy thread's long slice runs
       out, and a switch's sched_yield gives a busy process on the same processor no more
       than a short turn instead of the rest of the host's tick. Kernels without per-thread
       slices refuse the call, and the thread keeps the default. */
    sched_param param;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    int nice = priority > 0 ? baseNice_s - 5 : baseNice_s;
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
