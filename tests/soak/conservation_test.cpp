/*
 * conservation_test.cpp - random operations on shared kernel objects under interrupts, with
 * every unit, flag, buffer, element, expiry and software interrupt accounted for.
 *
 * Each run boots the kernel in a child and lets twelve tasks of mixed (and changing)
 * priorities pick random operations with random time-outs on shared objects, while a plain
 * host thread raises an interrupt every 0.15 to 0.85 ms whose routine, and the software
 * interrupts it queues, signal semaphores, set flags, add and join list elements, post
 * messages and start timers.
 * The choices come from one seed; the interleaving comes from the host, so a seed fixes the
 * mix of operations, not the order in which they meet.
 *
 * What must hold, checked where it can be seen exactly and again at the end:
 *   - semaphores: units signalled = units taken + count left, never more taken than given;
 *   - mutexes: never two tasks inside, the kernel's owner is the task that locked it;
 *   - flags: a flag is taken only after it was set, once; the rest are still set;
 *   - messages: a buffer is handed out only while free and freed once; it reaches the task
 *     it was sent to, in order per sender, with its payload intact; sent = received + queued;
 *   - lists: an element is taken only while listed, from the list it was put on;
 *     added = taken + removed + listed;
 *   - timers: the units on a timer's semaphore and its fired mark match the ticks elapsed
 *     since each start, stop and set;
 *   - software interrupts: each request runs once, in the order queued, at interrupt level;
 *   - no task switch under the scheduler lock; wait masks name live slots, each at most
 *     once, and never a task that is back from its wait; every live task is ready, waiting
 *     or sleeping; ready tables consistent;
 *   - priority changes of the caller and of other tasks (ready ones, waiters just woken or
 *     whose time-out ran out and that have not run yet, waiting and sleeping ones): every
 *     ready task is moved, a timed-out waiter's bit in the wait masks with it, and every
 *     other task is refused; a registration left at the old slot shows up as a lost or
 *     invented unit, a wake-up of the wrong task or a wait mask naming the wrong slot;
 *   - at the end every task ends and the task, event, message and timer pools are back at
 *     their counts from before the run.
 * A violation prints the seed, the property and the last operations, so the run can be
 * repeated: CONSERVATION_SEED=<n> (or "time") gives every run that seed, CONSERVATION_MS
 * sets the length of a run, and CONSERVATION_SKIP leaves kinds of task operations out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>

#include "harness.h"
#include "vdl_event.h"

/* ---- Local constants --------------------------------------------------------------------- */

static constexpr int WORKERS = 10;                 /* tasks doing random operations */
static constexpr int SINKS = 2;                    /* tasks that only receive and free */
static constexpr int ACTORS = WORKERS + SINKS;
static constexpr int SRC_IRQ = ACTORS;             /* sender index of interrupt level */
static constexpr int SRC_CONTROL = ACTORS + 1;     /* sender index of the control task */
static constexpr int SOURCES = ACTORS + 2;
static constexpr int SEMAS = 3;
static constexpr int MUTEXES = 2;
static constexpr int LISTS = 2;
static constexpr int ELEMENTS = 48;
static constexpr int TIMERS = 3;
static constexpr int TOKENS = 12;                  /* buffers that tasks may hold or queue at once */
static constexpr int BUFFERS = static_cast<int>(VDLCFG_MAX_MESSAGES);
static constexpr int FLAGS = static_cast<int>(VDLCFG_MAX_FLAGS);
static constexpr std::uint32_t CONTROL_PRIO = 30;
static constexpr std::uint32_t LOW_PRIO = 2;       /* actors run at LOW_PRIO .. HIGH_PRIO */
static constexpr std::uint32_t HIGH_PRIO = 12;
static constexpr std::uint32_t SI_SIGNAL = 2;      /* software-interrupt numbers */
static constexpr std::uint32_t SI_FLAG = 3;
static constexpr std::uint32_t SI_LIST = 4;
static constexpr std::uint32_t SI_MESSAGE = 5;
static constexpr std::uint32_t SI_CHAIN = 6;
static constexpr int SOFTINT_BUDGET = 18;          /* below the kernel's 20: none is dropped */
static constexpr std::uint32_t MSG_MAGIC = 0xC0A5E12Bu;
static constexpr int DEFAULT_RUN_MS = 3000;
static constexpr int STOP_TICKS = 400;             /* for every task to stop at the end */
static constexpr int TRACE = 64;
static constexpr std::int32_t SEMA_CEILING = 2;    /* signallers hold back above this count */

/** What a task is blocked on, so that the end of the run can release it. */
enum WaitKind : int { W_NONE, W_SEMA, W_TSEMA, W_FLAG, W_LIST, W_MSG, W_OTHER };

/** Operations of the trace. */
enum TraceOp : int {
    T_SEMA_WAIT, T_SEMA_SIGNAL, T_SOFTINT_SIGNAL, T_MUTEX, T_TRYLOCK, T_FLAG_SET, T_FLAG_WAIT,
    T_FLAG_GET, T_MSG_SEND, T_MSG_WAIT, T_LIST_ADD, T_LIST_GET, T_LIST_JOIN, T_LIST_REMOVE,
    T_TIMER_SET, T_TIMER_START, T_TIMER_STOP, T_TIMER_FIRED, T_TSEMA_WAIT, T_SOFTINT,
    T_LOCK, T_UNLOCK, T_LOCKED_SLEEP, T_SET_PRIO, T_WAKE_MOVE, T_SLEEP, T_YIELD, T_RELEASE, T_COUNT
};
static const char *const TRACE_NAMES[T_COUNT] = {
    "sema-wait", "sema-signal", "softint+signal", "mutex-lock", "mutex-trylock", "flag-set",
    "flag-wait", "flag-get", "msg-send", "msg-wait", "list-add", "list-get", "list-join",
    "list-remove", "timer-set", "timer-start", "timer-stop", "timer-fired", "tsema-wait",
    "softint", "sched-lock", "sched-unlock", "sleep-under-lock", "set-priority", "wake+set-prio",
    "sleep", "yield", "release"};

/** What the target of a priority change was at the call. */
enum MoveClass : int { M_READY, M_WOKEN, M_TIMED_OUT, M_NOT_READY, M_COUNT };

/* ---- Local types --------------------------------------------------------------------------- */

struct RunSpec {
    std::uint32_t seed;
    int runMs;
    std::uint64_t skipped;   /* bit per TraceOp left out */
};

struct Rng {
    std::uint32_t s;
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
    bool oneIn(std::uint32_t n) { return below(n) == 0; }
};

/** Holds the kernel's critical section for a scope; nothing inside may schedule. */
struct Section {
    std::int32_t flags;
    Section() { arch_intDisable(&flags); }
    ~Section() { arch_intRestore(flags); }
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
};

/** A semaphore with its units counted: signalled (for a timer's, the extra ones) and taken. */
struct CountedSema {
    VdlEvent *ev;
    long long signalled;
    long long taken;
};

/** What a timer must have done, from the ticks at which it was started, stopped and set. */
struct TimerModel {
    VdlTimer *timer;
    std::uint32_t wait, period;
    bool started;          /* started and not stopped or set since (a one-shot may have expired) */
    std::uint32_t t0;      /* tick count at the start */
    long long closed;      /* expiries of the intervals that ended */
    long long clearedAt;   /* expiries counted when the fired mark was last cleared */
};

enum ElemState : int { E_FREE, E_ADDING, E_LISTED };

struct Elem {
    VdlListElem link;      /* first member: the element's address is the record's */
    int state;
    std::uint32_t seq;     /* claim number, so that an adder settles only its own claim */
};

enum BufState : int { B_FREE, B_HELD, B_QUEUED };

struct BufLedger {
    int state;
    int holder;            /* sender index of the holder while held */
    int dest;              /* receiver while queued */
    std::uint32_t serial;
    bool token;            /* allocated by a task against a token */
};

struct MsgHeader {
    std::uint32_t magic, serial, from, to, seq;
};

struct Actor {
    VdlTask *task;
    Rng rng;
    VdlEvent *park;
    std::atomic<int> waitingOn;   /* kind * 16 + index while blocked */
    std::atomic<bool> parked;
    std::atomic<bool> ended;
    bool sink;
};

struct TraceEntry {
    std::uint32_t tick;
    int who, op, obj, arg, res;
};

/* ---- Local variables (one run per child process) ------------------------------------------ */

static RunSpec spec_g;
static Actor actors_g[ACTORS];
static CountedSema semas_g[SEMAS];
static CountedSema tsemas_g[TIMERS];
static TimerModel timers_g[TIMERS];
static VdlEvent *mutexes_g[MUTEXES];
static int mutexInside_g[MUTEXES];          /* tasks inside, by the tasks' own count */
static int mutexHolder_g[MUTEXES];
static VdlEvent *flagSet_g;
static std::uint32_t flagOwned_g;           /* flags set and not yet taken */
static long long flagSets_g[FLAGS], flagTakes_g[FLAGS];
static VdlListHead lists_g[LISTS];
static Elem elems_g[ELEMENTS];
static std::uint32_t elemSeq_g;
static long long elemAdded_g, elemGot_g, elemRemoved_g;
static BufLedger bufs_g[BUFFERS];
static std::uint32_t msgSerial_g;
static std::uint32_t pairSent_g[SOURCES][ACTORS];
static std::uint32_t pairReceived_g[SOURCES][ACTORS];
static long long msgSent_g, msgReceived_g, msgAllocs_g, msgFrees_g, msgAllocNull_g;
static VdlEvent *tokens_g;
static long long tokenTaken_g, tokenSignals_g;
static std::uint32_t softSerial_g, softLastRun_g;
static int softPending_g;
static long long softQueued_g, softRan_g;
static long long interrupts_g, timeouts_g, lockedSleeps_g;
static long long prioCalls_g[M_COUNT];       /* priority changes by what their target was */
static Rng levelRng_g;                       /* interrupt level and handlers only */
static volatile int runner_g = -1;           /* the actor that ran last, for the lock check */
static TraceEntry trace_g[TRACE];
static unsigned traceNext_g;
static std::atomic<bool> go_g, stopIrq_g, driverDone_g, stop_g, sinksStop_g;
static std::uint64_t skipped_g;              /* task operations left out (CONSERVATION_SKIP) */

/* ---- Reporting ------------------------------------------------------------------------------ */

static void traceAdd(int who, int op, int obj, int arg, int res)
{
    Section s;
    TraceEntry &e = trace_g[traceNext_g % TRACE];
    e = TraceEntry{tickCounter_g, who, op, obj, arg, res};
    traceNext_g += 1;
}

static std::string actorName(int who)
{
    if (who == SRC_IRQ) {
        return "irq";
    }
    if (who == SRC_CONTROL) {
        return "control";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%d", who >= WORKERS ? "sink" : "w", who);
    return buf;
}

/** Reports a broken property with the seed and the last operations, and ends the run. */
[[noreturn]] __attribute__((format(printf, 2, 3))) static void violation(const char *property,
                                                                           const char *fmt, ...)
{
    char detail[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    std::int32_t flags;
    arch_intDisable(&flags);
    vt_log("VIOLATION (seed %u): %s: %s\n", spec_g.seed, property, detail);
    vt_log("last operations (tick who op object arg result), oldest first:\n");
    unsigned first = traceNext_g > TRACE ? traceNext_g - TRACE : 0;
    for (unsigned i = first; i < traceNext_g; ++i) {
        const TraceEntry &e = trace_g[i % TRACE];
        vt_log("  %5u %-7s %-16s %3d %6d %6d\n", e.tick, actorName(e.who).c_str(), TRACE_NAMES[e.op],
               e.obj, e.arg, e.res);
    }
    vt_finish(1);
}

/** True when the run leaves this kind of task operation out. */
static bool skipped(int op)
{
    return ((skipped_g >> op) & 1u) != 0;
}

static void mark(int me)
{
    runner_g = me;
}

static void blockingOn(int me, int kind, int index)
{
    actors_g[me].waitingOn = kind * 16 + index;
}

/** Back from a wait: the waker or the time-out has taken the task out of every wait mask. */
static void unblocked(int me)
{
    actors_g[me].waitingOn = W_NONE;
    mark(me);
    Section s;
    const VdlTask *t = actors_g[me].task;
    for (std::uint32_t e = 0; e < VDLCFG_MAX_EVENTS; ++e) {
        if ((eventPool_g[e].waitBits[t->group] & t->bitmask) != 0) {
            violation("wait masks", "%s is back from its wait, but still waits on event %u%s", actorName(me).c_str(), e,
                      &eventPool_g[e] == t->msgEvent ? " (its message event)" : "");
        }
    }
}

static std::uint32_t mix(std::uint32_t x)
{
    x += 0x9E3779B9u;
    x = (x ^ (x >> 16)) * 0x85EBCA6Bu;
    x = (x ^ (x >> 13)) * 0xC2B2AE35u;
    x ^= x >> 16;
    return x != 0 ? x : 1;
}

/* ---- Semaphores ------------------------------------------------------------------------------ */

/** Units a timer has given so far, by the ticks of its starts, stops and sets. */
static long long intervalExpiries(const TimerModel &m, std::uint32_t now)
{
    if (!m.started) {
        return 0;
    }
    std::uint32_t elapsed = now - m.t0;
    if (elapsed < m.wait) {
        return 0;
    }
    return m.period == 0 ? 1 : 1 + (elapsed - m.wait) / m.period;
}

static long long timerExpected(const TimerModel &m, std::uint32_t now)
{
    return m.closed + intervalExpiries(m, now);
}

/** Inside the section: whether the kernel still runs the timer (a one-shot stops itself). */
static bool timerRunningAt(const TimerModel &m, std::uint32_t now)
{
    return m.started && !(m.period == 0 && now - m.t0 >= m.wait);
}

/** Inside the section: starts the timer and books it; a running one restarts its countdown. */
static void timerStartBooked(TimerModel &m)
{
    std::uint32_t now = tickCounter_g;
    bool running = timerRunningAt(m, now);
    vdlTimerStart(m.timer);
    m.closed = timerExpected(m, now);
    m.started = true;
    m.t0 = now;
    if (!running) {
        m.clearedAt = m.closed;
    }
}

/** Inside the section: stops the timer and books the expiries of the interval that ends. */
static void timerStopBooked(TimerModel &m)
{
    std::uint32_t now = tickCounter_g;
    vdlTimerStop(m.timer);
    m.closed = timerExpected(m, now);
    m.started = false;
}

/** Inside the section: units given to the semaphore so far. */
static long long unitsGiven(const CountedSema &c, int timer)
{
    return timer < 0 ? c.signalled : c.signalled + timerExpected(timers_g[timer], tickCounter_g);
}

/** Inside the section: never more taken than given, no unit idle while a task waits. */
static void checkSema(const CountedSema &c, int timer, const char *name, int index)
{
    std::int32_t count = c.ev->count;
    if (count < 0) {
        violation("semaphore count", "%s %d has count %d", name, index, count);
    }
    if (count > 0 && c.ev->waitGroups != 0) {
        violation("semaphore wake-up", "%s %d holds %d units while tasks wait on it", name, index, count);
    }
    long long given = unitsGiven(c, timer);
    if (c.taken + count > given) {
        violation("semaphore units", "%s %d: %lld taken + %d left > %lld given", name, index, c.taken,
                  count, given);
    }
}

static void countedSignal(CountedSema &c)
{
    {
        Section s;
        c.signalled += 1;
    }
    vdlSemaSignal(c.ev);
}

/** A signal of the random operations: none while units pile up, so that waits block often. */
static void someSignal(CountedSema &c)
{
    {
        Section s;
        if (c.ev->count > SEMA_CEILING) {
            return;
        }
    }
    countedSignal(c);
}

static const std::int32_t WAIT_TIMEOUTS[] = {0, 1, 2, 3, 6, VDL_WAIT_FOREVER};

static std::int32_t pickTimeout(Rng &rng)
{
    return WAIT_TIMEOUTS[rng.below(sizeof WAIT_TIMEOUTS / sizeof WAIT_TIMEOUTS[0])];
}

static void semaWait(int me, bool timerSema)
{
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(timerSema ? TIMERS : SEMAS));
    CountedSema &c = timerSema ? tsemas_g[k] : semas_g[k];
    std::int32_t timeout = pickTimeout(rng);
    blockingOn(me, timerSema ? W_TSEMA : W_SEMA, k);
    std::int32_t r = vdlSemaWait(c.ev, timeout);
    unblocked(me);
    traceAdd(me, timerSema ? T_TSEMA_WAIT : T_SEMA_WAIT, k, timeout, r);
    if (r != 0 && (r != 1 || timeout == VDL_WAIT_FOREVER)) {
        violation("semaphore wait", "wait with time-out %d returned %d", timeout, r);
    }
    Section s;
    if (r == 0) {
        c.taken += 1;
    } else if (timeout != 0) {
        timeouts_g += 1;
    }
    checkSema(c, timerSema ? k : -1, timerSema ? "timer semaphore" : "semaphore", k);
}

/* ---- Software interrupts --------------------------------------------------------------------- */

/** Queues a request unless the budget is used up; its serial fixes its place in the queue. */
static bool queueSoftInt(std::uint32_t number, std::uint32_t arg)
{
    Section s;
    if (softPending_g >= SOFTINT_BUDGET) {
        return false;
    }
    softSerial_g = (softSerial_g + 1) & 0x0FFFFFFFu;
    softPending_g += 1;
    softQueued_g += 1;
    vdlSoftInt(number, (softSerial_g << 4) | (arg & 15u));
    return true;
}

/* ---- Flags ------------------------------------------------------------------------------------ */

/** Inside the section: claims a flag that is not set; -1 when all are. */
static int claimFlag(std::uint32_t start)
{
    for (int i = 0; i < FLAGS; ++i) {
        int n = static_cast<int>((start + static_cast<std::uint32_t>(i)) % FLAGS);
        if ((flagOwned_g & (1u << n)) == 0) {
            flagOwned_g |= 1u << n;
            flagSets_g[n] += 1;
            return n;
        }
    }
    return -1;
}

static void setSomeFlag(int who, std::uint32_t start)
{
    int n;
    {
        Section s;
        n = claimFlag(start);
    }
    if (n < 0) {
        return;
    }
    std::int32_t r = vdlFlagSet(flagSet_g, static_cast<std::uint32_t>(n));
    if (who != SRC_IRQ) {
        traceAdd(who, T_FLAG_SET, 0, n, r);
    }
    if (r != 0) {
        violation("flag set", "vdlFlagSet(%d) returned %d", n, r);
    }
}

/** Books flags that a task has taken: each must have been set and not taken since. */
static void takeFlags(int me, std::uint32_t mask)
{
    Section s;
    if ((mask & ~((1u << FLAGS) - 1)) != 0) {
        violation("flags", "%s took 0x%08x: a flag above %d", actorName(me).c_str(), mask, FLAGS - 1);
    }
    if ((mask & ~flagOwned_g) != 0) {
        violation("flags", "%s took 0x%08x but only 0x%08x were set", actorName(me).c_str(), mask,
                  flagOwned_g);
    }
    flagOwned_g &= ~mask;
    for (int n = 0; n < FLAGS; ++n) {
        if ((mask & (1u << n)) != 0) {
            flagTakes_g[n] += 1;
        }
    }
}

/* ---- Lists ------------------------------------------------------------------------------------- */

/** Inside the section: claims a free element; -1 when none is free. */
static int claimElem(std::uint32_t start)
{
    for (int i = 0; i < ELEMENTS; ++i) {
        int n = static_cast<int>((start + static_cast<std::uint32_t>(i)) % ELEMENTS);
        if (elems_g[n].state == E_FREE) {
            elems_g[n].state = E_ADDING;
            elems_g[n].seq = ++elemSeq_g;
            elemAdded_g += 1;
            return n;
        }
    }
    return -1;
}

/** The adder's claim is listed now, unless a getter or a removal took the element already. */
static void settleElem(int n, std::uint32_t seq)
{
    Section s;
    if (elems_g[n].state == E_ADDING && elems_g[n].seq == seq) {
        elems_g[n].state = E_LISTED;
    }
}

static int elemIndex(const VdlListElem *e)
{
    const Elem *rec = reinterpret_cast<const Elem *>(e);
    if (rec < elems_g || rec >= elems_g + ELEMENTS) {
        return -1;
    }
    return static_cast<int>(rec - elems_g);
}

static bool addSomeElem(int who, std::uint32_t r)
{
    int n;
    std::uint32_t seq;
    {
        Section s;
        n = claimElem(r);
        seq = n >= 0 ? elems_g[n].seq : 0;
    }
    if (n < 0) {
        return false;
    }
    int k = static_cast<int>((r >> 8) % LISTS);
    std::uint32_t position = (r >> 12) & 1u;
    vdlListAdd(&lists_g[k], position, &elems_g[n].link);
    settleElem(n, seq);
    if (who != SRC_IRQ) {
        traceAdd(who, T_LIST_ADD, k, n, static_cast<int>(position));
    }
    return true;
}

/** Inside the section: walks a list's ring and checks every link; returns its length. */
static int walkList(int k)
{
    VdlListHead &list = lists_g[k];
    VdlListElem *ring = reinterpret_cast<VdlListElem *>(&list);
    int n = 0;
    for (VdlListElem *e = list.next; e != ring; e = e->next) {
        int i = elemIndex(e);
        if (i < 0 || n >= ELEMENTS) {
            violation("list links", "list %d: element %d of the ring is not one of ours", k, n);
        }
        if (e->next->prev != e || e->prev->next != e) {
            violation("list links", "list %d: element %d has broken links", k, i);
        }
        if (elems_g[i].state == E_FREE || e->head != &list) {
            violation("list elements", "list %d holds element %d (state %d, head %s)", k, i,
                      elems_g[i].state, e->head == &list ? "this list" : "another list");
        }
        ++n;
    }
    if (n != list.length) {
        violation("list length", "list %d: %d elements linked, length %d", k, n, list.length);
    }
    return n;
}

static void gotElem(int me, int k, VdlListElem *e)
{
    Section s;
    int i = elemIndex(e);
    if (i < 0) {
        violation("list get", "%s got a foreign element from list %d", actorName(me).c_str(), k);
    }
    if (elems_g[i].state == E_FREE) {
        violation("list get", "%s got element %d from list %d, which was not listed",
                  actorName(me).c_str(), i, k);
    }
    if (e->head != &lists_g[k]) {
        violation("list get", "%s got element %d from list %d, but it names another list",
                  actorName(me).c_str(), i, k);
    }
    elems_g[i].state = E_FREE;
    elemGot_g += 1;
}

/* ---- Messages ----------------------------------------------------------------------------------- */

static int bufIndex(void *p)
{
    VdlMsgBuf *b = static_cast<VdlMsgBuf *>(p);
    if (b < msgPool_g || b >= msgPool_g + BUFFERS) {
        return -1;
    }
    return static_cast<int>(b - msgPool_g);
}

static std::uint8_t patternByte(std::uint32_t serial, int i)
{
    return static_cast<std::uint8_t>(mix(serial * 131u + static_cast<std::uint32_t>(i) + spec_g.seed));
}

/** A buffer came out of the pool: it must have been free. */
static void booked(void *p, int who, bool token)
{
    Section s;
    int i = bufIndex(p);
    if (i < 0) {
        violation("message alloc", "%s got a buffer outside the pool", actorName(who).c_str());
    }
    if (bufs_g[i].state != B_FREE) {
        violation("message alloc", "%s got buffer %d, which is still %s by %s", actorName(who).c_str(), i,
                  bufs_g[i].state == B_HELD ? "held" : "queued",
                  actorName(bufs_g[i].state == B_HELD ? bufs_g[i].holder : bufs_g[i].dest).c_str());
    }
    bufs_g[i] = BufLedger{B_HELD, who, -1, 0, token};
    msgAllocs_g += 1;
}

/** Stamps a held buffer and sends it; every receiver lives, so the send must succeed. */
static void sendBuf(void *p, int from, int to, bool softFirst = false)
{
    MsgHeader h;
    {
        Section s;
        int i = bufIndex(p);
        if (bufs_g[i].state != B_HELD || bufs_g[i].holder != from) {
            violation("message send", "%s sends buffer %d that it does not hold", actorName(from).c_str(), i);
        }
        msgSerial_g += 1;
        pairSent_g[from][to] += 1;
        h = MsgHeader{MSG_MAGIC, msgSerial_g, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to),
                      pairSent_g[from][to]};
        bufs_g[i].state = B_QUEUED;
        bufs_g[i].dest = to;
        bufs_g[i].serial = msgSerial_g;
        msgSent_g += 1;
    }
    std::uint8_t *bytes = static_cast<std::uint8_t *>(p);
    std::memcpy(bytes, &h, sizeof h);
    for (int i = static_cast<int>(sizeof h); i < static_cast<int>(VDLCFG_MAX_MESSAGE_BYTES); ++i) {
        bytes[i] = patternByte(h.serial, i);
    }
    if (softFirst) {
        /* The send's wake-up runs the handler, and may switch, before it wakes the receiver. */
        queueSoftInt(SI_SIGNAL, h.serial % SEMAS);
    }
    std::int32_t r = vdlMessageSend(p, actors_g[to].task);
    if (from < ACTORS) {
        traceAdd(from, T_MSG_SEND, to, static_cast<int>(h.serial), r);
    }
    if (r != 0) {
        violation("message send", "%s -> %s returned %d (the receiver lives)", actorName(from).c_str(),
                  actorName(to).c_str(), r);
    }
}

/** A buffer came out of the receiver's queue: sent to it, next in order, intact. */
static void receivedBuf(void *p, int me)
{
    Section s;
    int i = bufIndex(p);
    if (i < 0) {
        violation("message receive", "%s received a buffer outside the pool", actorName(me).c_str());
    }
    BufLedger &b = bufs_g[i];
    if (b.state != B_QUEUED || b.dest != me) {
        violation("message receive", "%s received buffer %d, which is %s (to %s)", actorName(me).c_str(), i,
                  b.state == B_FREE ? "free" : b.state == B_HELD ? "held" : "queued",
                  actorName(b.dest).c_str());
    }
    MsgHeader h;
    std::memcpy(&h, p, sizeof h);
    if (h.magic != MSG_MAGIC || h.serial != b.serial || h.to != static_cast<std::uint32_t>(me) ||
        h.from >= static_cast<std::uint32_t>(SOURCES)) {
        violation("message payload", "%s: buffer %d header corrupted (serial %u, ledger %u)",
                  actorName(me).c_str(), i, h.serial, b.serial);
    }
    const std::uint8_t *bytes = static_cast<const std::uint8_t *>(p);
    for (int j = static_cast<int>(sizeof h); j < static_cast<int>(VDLCFG_MAX_MESSAGE_BYTES); ++j) {
        if (bytes[j] != patternByte(h.serial, j)) {
            violation("message payload", "%s: buffer %d byte %d corrupted", actorName(me).c_str(), i, j);
        }
    }
    std::uint32_t expect = pairReceived_g[h.from][me] + 1;
    if (h.seq != expect) {
        violation("message order", "%s got message %u from %s, expected %u", actorName(me).c_str(), h.seq,
                  actorName(static_cast<int>(h.from)).c_str(), expect);
    }
    pairReceived_g[h.from][me] = expect;
    b.state = B_HELD;
    b.holder = me;
    msgReceived_g += 1;
}

static void freeBuf(void *p, int who)
{
    bool token;
    {
        Section s;
        int i = bufIndex(p);
        if (bufs_g[i].state != B_HELD || bufs_g[i].holder != who) {
            violation("message free", "%s frees buffer %d that it does not hold", actorName(who).c_str(), i);
        }
        token = bufs_g[i].token;
        bufs_g[i].state = B_FREE;
        msgFrees_g += 1;
        if (token) {
            tokenSignals_g += 1;
        }
    }
    vdlMessageFree(p);
    if (token) {
        vdlSemaSignal(tokens_g);
    }
}

/** Allocates without waiting (interrupt level, scheduler lock) and posts to a sink, or frees. */
static void postToSink(int who, std::uint32_t r)
{
    void *p = vdlMessageAlloc();
    if (p == nullptr) {
        Section s;
        msgAllocNull_g += 1;
        return;
    }
    booked(p, who, false);
    if ((r & 7u) == 0) {
        freeBuf(p, who);
    } else {
        sendBuf(p, who, WORKERS + static_cast<int>((r >> 3) % SINKS));
    }
}

/* ---- Interrupt level ----------------------------------------------------------------------------- */

/*
 * Interrupt level keeps every kind of wait fed, so that tasks never end up all waiting for
 * each other: it starts stopped timers, moves one list's elements to the other, and posts
 * to a worker that waits for a message with nothing queued (which takes it at once).
 */
static void levelAction(int kind, std::uint32_t r)
{
    switch (kind) {
    case 0:
        someSignal(semas_g[r % SEMAS]);
        break;
    case 1:
        setSomeFlag(SRC_IRQ, r);
        break;
    case 2:
        addSomeElem(SRC_IRQ, r);
        break;
    case 3:
        if ((r & 3u) == 0) {
            postToSink(SRC_IRQ, r >> 2);
        }
        break;
    case 4: {
        Section s;
        TimerModel &m = timers_g[r % TIMERS];
        if (!timerRunningAt(m, tickCounter_g)) {
            timerStartBooked(m);
        } else if ((r & 0x30u) == 0) {
            timerStopBooked(m);
        }
        break;
    }
    case 5:
        if ((r & 0x30u) == 0) {
            vdlListJoin(&lists_g[r & 1u], (r >> 1) & 1u, &lists_g[1 - (r & 1u)]);
        }
        break;
    case 6: {
        int w = static_cast<int>(r % WORKERS);
        const VdlTask *t = actors_g[w].task;
        if (t->msgWaiting != 0 && t->msgHead == nullptr) {
            if (void *p = vdlMessageAlloc()) {
                booked(p, SRC_IRQ, false);
                sendBuf(p, SRC_IRQ, w);
            }
        }
        break;
    }
    default:
        queueSoftInt(SI_FLAG + (r % 4), r >> 8);
        break;
    }
}

/** Inside the section: request serial has run; they must come one after another. */
static void softIntRuns(std::uint32_t serial)
{
    if (intNesting_g < 1) {
        violation("software interrupt", "handler runs at task level (nesting %d)", intNesting_g);
    }
    std::uint32_t expect = (softLastRun_g + 1) & 0x0FFFFFFFu;
    if (serial != expect) {
        violation("software interrupt", "request %u ran, expected %u (lost, repeated or out of order)", serial,
                  expect);
    }
    softLastRun_g = serial;
}

static void softIntDone(void)
{
    Section s;
    softPending_g -= 1;
    softRan_g += 1;
}

/** SI_SIGNAL: always signals, so that a task may signal the same semaphore right behind it. */
static void signalHandler(std::uint32_t param)
{
    {
        Section s;
        softIntRuns(param >> 4);
    }
    countedSignal(semas_g[(param & 15u) % SEMAS]);
    softIntDone();
}

static void softIntHandler(std::uint32_t param)
{
    std::uint32_t serial = param >> 4;
    std::uint32_t arg = param & 15u;
    std::uint32_t r;
    {
        Section s;
        softIntRuns(serial);
        r = levelRng_g.next();
    }
    /* The numbers above SI_SIGNAL share this handler; the argument's top bits tell the action. */
    switch (arg >> 2) {
    case 0:
        someSignal(semas_g[arg % SEMAS]);
        break;
    case 1:
        setSomeFlag(SRC_IRQ, r);
        break;
    case 2:
        addSomeElem(SRC_IRQ, r);
        break;
    default:
        if ((arg & 1u) != 0) {
            postToSink(SRC_IRQ, r);
        } else {
            queueSoftInt(SI_CHAIN, r & 15u);
        }
        break;
    }
    softIntDone();
}

static void interruptRoutine(void)
{
    std::uint32_t r;
    {
        Section s;
        if (intNesting_g != 1) {
            violation("interrupt level", "interrupt routine at nesting %d", intNesting_g);
        }
        interrupts_g += 1;
        r = levelRng_g.next();
    }
    levelAction(static_cast<int>(r % 9), r >> 4);
    if ((r & 0x300u) == 0) {
        levelAction(static_cast<int>((r >> 12) % 9), r >> 16);
    }
}

/* The interrupt source: a plain host thread, not a task. */
static void *interruptDriver(void *)
{
    Rng rng{mix(spec_g.seed ^ 0xD1u)};
    while (!go_g) {
        timespec wait{0, 1000000};
        nanosleep(&wait, nullptr);
    }
    while (!stopIrq_g) {
        arch_executeInterrupt(interruptRoutine);
        timespec pause{0, static_cast<long>(150000 + rng.below(700001))};
        nanosleep(&pause, nullptr);
    }
    driverDone_g = true;
    return nullptr;
}

/* ---- Task operations ------------------------------------------------------------------------------ */

static void opSignal(int me, bool softFirst)
{
    if (skipped(softFirst ? T_SOFTINT_SIGNAL : T_SEMA_SIGNAL)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(SEMAS));
    if (softFirst) {
        /* A handler that signals the same semaphore runs inside the task's signal. */
        queueSoftInt(SI_SIGNAL, static_cast<std::uint32_t>(k));
    }
    someSignal(semas_g[k]);
    traceAdd(me, softFirst ? T_SOFTINT_SIGNAL : T_SEMA_SIGNAL, k, 0, 0);
}

/** Inside the section: the mutex is the caller's, by the kernel and by the tasks' count. */
static void checkHeld(int me, int k, const char *where)
{
    VdlEvent *m = mutexes_g[k];
    if (m->owner != actors_g[me].task || m->count > 0) {
        violation("mutex owner", "%s %s mutex %d: kernel owner %p (count %d)", actorName(me).c_str(), where, k,
                  static_cast<void *>(m->owner), m->count);
    }
    if (mutexInside_g[k] != 1 || mutexHolder_g[k] != me) {
        violation("mutex exclusion", "%s %s mutex %d: %d inside, holder %s", actorName(me).c_str(), where, k,
                  mutexInside_g[k], actorName(mutexHolder_g[k]).c_str());
    }
}

static void opMutex(int me)
{
    if (skipped(T_MUTEX)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(MUTEXES));
    VdlEvent *m = mutexes_g[k];
    if (rng.oneIn(3)) {
        Section s;
        std::int32_t r = vdlMutexTryLock(m);
        if (r == 1) {
            if (m->count > 0 || m->owner == actors_g[me].task) {
                violation("mutex try-lock", "refused, but count %d owner %s", m->count,
                          m->owner == actors_g[me].task ? "the caller" : "another task");
            }
            traceAdd(me, T_TRYLOCK, k, 0, r);
            return;
        }
        if (r != 0) {
            violation("mutex try-lock", "returned %d", r);
        }
    } else {
        blockingOn(me, W_OTHER, k);
        std::int32_t r = vdlMutexLock(m);
        unblocked(me);
        if (r != 0) {
            violation("mutex lock", "returned %d", r);
        }
    }
    traceAdd(me, T_MUTEX, k, 0, 0);
    {
        Section s;
        if (mutexInside_g[k] != 0) {
            violation("mutex exclusion", "%s locked mutex %d while %s is inside", actorName(me).c_str(), k,
                      actorName(mutexHolder_g[k]).c_str());
        }
        mutexInside_g[k] = 1;
        mutexHolder_g[k] = me;
        checkHeld(me, k, "after locking");
    }
    int depth = static_cast<int>(rng.below(3));
    for (int i = 0; i < depth; ++i) {
        std::int32_t r = rng.oneIn(2) ? vdlMutexTryLock(m) : vdlMutexLock(m);
        if (r != 0) {
            violation("mutex nesting", "%s nested lock %d of mutex %d returned %d", actorName(me).c_str(), i, k, r);
        }
    }
    switch (rng.below(4)) {
    case 0:
        vdlTaskSleep(rng.below(3));
        break;
    case 1:
        vdlTaskYield();
        break;
    case 2:
        opSignal(me, false);
        break;
    default:
        break;
    }
    mark(me);
    for (int i = 0; i < depth; ++i) {
        vdlMutexUnlock(m);
        Section s;
        checkHeld(me, k, "between unlocks of");
    }
    {
        Section s;
        checkHeld(me, k, "before unlocking");
        mutexInside_g[k] = 0;
        mutexHolder_g[k] = -1;
    }
    vdlMutexUnlock(m);
}

static void opFlagTake(int me)
{
    Rng &rng = actors_g[me].rng;
    std::uint32_t how = rng.below(3);
    if (how == 0) {
        std::int32_t timeout = pickTimeout(rng);
        blockingOn(me, W_FLAG, 0);
        std::int32_t got = vdlFlagWait(flagSet_g, timeout);
        unblocked(me);
        traceAdd(me, T_FLAG_WAIT, 0, timeout, got);
        if (got == 0 && timeout == VDL_WAIT_FOREVER) {
            violation("flag wait", "a wait without time-out returned no flag");
        }
        if (got == 0 && timeout != 0) {
            Section s;
            timeouts_g += 1;
        }
        takeFlags(me, static_cast<std::uint32_t>(got));
        return;
    }
    std::int32_t mode = how == 1 ? VDL_FLAGS_LOWEST : VDL_FLAGS_ALL;
    blockingOn(me, W_FLAG, 0);
    std::int32_t got = vdlFlagGet(flagSet_g, mode);
    unblocked(me);
    traceAdd(me, T_FLAG_GET, 0, mode, got);
    if (mode == VDL_FLAGS_LOWEST) {
        if (got < 0 || got >= FLAGS) {
            violation("flag get", "lowest flag %d", got);
        }
        takeFlags(me, 1u << got);
    } else {
        if (got == 0) {
            violation("flag get", "took no flag");
        }
        takeFlags(me, static_cast<std::uint32_t>(got));
    }
}

static int pickReceiver(Rng &rng)
{
    return static_cast<int>(rng.below(ACTORS));
}

static void opSend(int me, bool softFirst)
{
    if (skipped(T_MSG_SEND)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    std::int32_t timeout = static_cast<std::int32_t>(rng.below(4));
    blockingOn(me, W_OTHER, 0);
    std::int32_t r = vdlSemaWait(tokens_g, timeout);
    unblocked(me);
    if (r != 0) {
        return;
    }
    {
        Section s;
        tokenTaken_g += 1;
    }
    blockingOn(me, W_OTHER, 1);
    void *p = vdlMessageAlloc();
    unblocked(me);
    if (p == nullptr) {
        violation("message alloc", "null at task level");
    }
    booked(p, me, true);
    sendBuf(p, me, pickReceiver(rng), softFirst && !skipped(T_SOFTINT));
}

static void receiveOne(int me, std::int32_t timeout)
{
    Rng &rng = actors_g[me].rng;
    blockingOn(me, W_MSG, 0);
    void *p = vdlMessageWait(timeout);
    unblocked(me);
    traceAdd(me, T_MSG_WAIT, 0, timeout, p != nullptr ? bufIndex(p) : -1);
    if (p == nullptr) {
        if (timeout == VDL_WAIT_FOREVER) {
            violation("message wait", "a wait without time-out returned no buffer");
        }
        if (timeout != 0) {
            Section s;
            timeouts_g += 1;
        }
        return;
    }
    receivedBuf(p, me);
    bool token;
    {
        Section s;
        token = bufs_g[bufIndex(p)].token;
    }
    /* Only buffers with a token go on to workers: a worker's queue never holds more than the
       tokens, so an allocator that waits is always freed by the sinks in the end. */
    if (rng.oneIn(3) && !actors_g[me].sink) {
        sendBuf(p, me, token ? pickReceiver(rng) : WORKERS + static_cast<int>(rng.below(SINKS)),
                rng.oneIn(2) && !skipped(T_SOFTINT));
    } else {
        freeBuf(p, me);
    }
}

static void opListGet(int me)
{
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(LISTS));
    std::uint32_t position = rng.below(2);
    std::int32_t timeout = pickTimeout(rng);
    blockingOn(me, W_LIST, k);
    VdlListElem *e = vdlListGet(&lists_g[k], position, timeout);
    unblocked(me);
    traceAdd(me, T_LIST_GET, k, timeout, e != nullptr ? elemIndex(e) : -1);
    if (e == nullptr) {
        if (timeout == VDL_WAIT_FOREVER) {
            violation("list get", "a get without time-out returned no element");
        }
        if (timeout != 0) {
            Section s;
            timeouts_g += 1;
        }
        return;
    }
    gotElem(me, k, e);
}

static void opListJoin(int me)
{
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(LISTS));
    std::uint32_t position = rng.below(2);
    if (rng.oneIn(3)) {
        /* The other shared list moves over, waking getters of this one. */
        vdlListJoin(&lists_g[k], position, &lists_g[1 - k]);
        traceAdd(me, T_LIST_JOIN, k, 1 - k, static_cast<int>(position));
        return;
    }
    VdlListHead own;
    vdlListInit(&own);
    int claimed[4];
    std::uint32_t seqs[4];
    int n = 1 + static_cast<int>(rng.below(4));
    int got = 0;
    for (int i = 0; i < n; ++i) {
        Section s;
        claimed[got] = claimElem(rng.next());
        if (claimed[got] >= 0) {
            seqs[got] = elems_g[claimed[got]].seq;
            ++got;
        }
    }
    for (int i = 0; i < got; ++i) {
        vdlListAdd(&own, rng.below(2), &elems_g[claimed[i]].link);
    }
    vdlListJoin(&lists_g[k], position, &own);
    for (int i = 0; i < got; ++i) {
        settleElem(claimed[i], seqs[i]);
    }
    if (own.next != reinterpret_cast<VdlListElem *>(&own) || own.length != 0) {
        violation("list join", "the joined list is not empty (length %d)", own.length);
    }
    vdlListTerm(&own);
    traceAdd(me, T_LIST_JOIN, k, -got, static_cast<int>(position));
}

static void opListRemove(int me)
{
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(LISTS));
    Section s;
    int n = walkList(k);
    if (n == 0) {
        return;
    }
    int pick = static_cast<int>(rng.below(static_cast<std::uint32_t>(n)));
    VdlListElem *e = lists_g[k].next;
    for (int i = 0; i < pick; ++i) {
        e = e->next;
    }
    vdlListRemove(e);
    int i = elemIndex(e);
    elems_g[i].state = E_FREE;
    elemRemoved_g += 1;
    if (lists_g[k].length != n - 1) {
        violation("list remove", "list %d length %d after removing one of %d", k, lists_g[k].length, n);
    }
    traceAdd(me, T_LIST_REMOVE, k, i, 0);
}

/** Timer operations run inside the section, so the tick count is exact around each of them. */
static void opTimer(int me)
{
    if (skipped(T_TIMER_START)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int k = static_cast<int>(rng.below(TIMERS));
    TimerModel &m = timers_g[k];
    std::uint32_t what = rng.below(4);
    Section s;
    std::uint32_t now = tickCounter_g;
    bool runningNow = timerRunningAt(m, now);
    switch (what) {
    case 0: {
        std::uint32_t wait = 1 + rng.below(6);
        std::uint32_t period = rng.below(7);
        vdlTimerSet(m.timer, tsemas_g[k].ev, wait, period);
        m.closed = timerExpected(m, now);
        m.started = false;
        m.wait = wait;
        m.period = period;
        traceAdd(me, T_TIMER_SET, k, static_cast<int>(wait), static_cast<int>(period));
        break;
    }
    case 1:
        timerStartBooked(m);
        traceAdd(me, T_TIMER_START, k, runningNow ? 1 : 0, 0);
        break;
    case 2:
        timerStopBooked(m);
        traceAdd(me, T_TIMER_STOP, k, 0, 0);
        break;
    default: {
        std::int32_t fired = vdlTimerFired(m.timer);
        long long expected = timerExpected(m, now);
        std::int32_t expect = expected > m.clearedAt ? 1 : 0;
        traceAdd(me, T_TIMER_FIRED, k, expect, fired);
        if (fired != expect) {
            violation("timer fired", "timer %d: fired %d, but %lld expiries since the mark was cleared", k,
                      fired, expected - m.clearedAt);
        }
        m.clearedAt = expected;
        break;
    }
    }
    checkSema(tsemas_g[k], k, "timer semaphore", k);
}

static void opSoftInt(int me)
{
    if (skipped(T_SOFTINT)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int n = 1 + static_cast<int>(rng.below(3));
    for (int i = 0; i < n; ++i) {
        queueSoftInt(SI_FLAG + rng.below(4), rng.next());
    }
    traceAdd(me, T_SOFTINT, n, 0, 0);
}

/** Inside the section: the index of the event whose wait masks hold the task's bit, or -1. */
static int eventNaming(const VdlTask *t)
{
    for (std::uint32_t e = 0; e < VDLCFG_MAX_EVENTS; ++e) {
        if ((eventPool_g[e].waitBits[t->group] & t->bitmask) != 0) {
            return static_cast<int>(e);
        }
    }
    return -1;
}

/** Inside the section: an actor other than me that is inside a wait call but ready; -1 if none. */
static int someReadyWaiter(int me, Rng &rng)
{
    int first = static_cast<int>(rng.below(ACTORS));
    for (int i = 0; i < ACTORS; ++i) {
        int a = (first + i) % ACTORS;
        const VdlTask *t = actors_g[a].task;
        if (a != me && actors_g[a].waitingOn != W_NONE && (readyBits_g[t->group] & t->bitmask) != 0) {
            return a;
        }
    }
    return -1;
}

/**
 * Inside the section: changes the target's priority and checks the outcome against what the
 * target was. Every ready task is moved: one outside any wait, a waiter a wake-up made ready
 * ("woken"), a waiter whose time-out made it ready with its bit still in a wait mask ("timed
 * out"), whose bit must then move with it to the same event; a task that is not ready is
 * refused. Neither may be running yet when it is a waiter: that is what the call must cope with.
 */
static void moveChecked(int me, int target, std::uint32_t priority, int op)
{
    VdlTask *t = actors_g[target].task;
    std::uint32_t before = vdlTaskGetPriority(t);
    bool ready = (readyBits_g[t->group] & t->bitmask) != 0;
    int named = eventNaming(t);
    MoveClass what = !ready ? M_NOT_READY
                     : named >= 0 ? M_TIMED_OUT
                     : actors_g[target].waitingOn != W_NONE && target != me ? M_WOKEN
                                                                              : M_READY;
    std::uint32_t oldGroup = t->group, oldBit = t->bitmask;
    std::int32_t r = vdlTaskSetPriority(t, priority);
    std::uint32_t after = vdlTaskGetPriority(t);
    traceAdd(me, op, target, static_cast<int>(priority), r);
    static const char *const names[M_COUNT] = {"a ready task", "a woken waiter", "a timed-out waiter",
                                               "a task that is not ready"};
    std::int32_t expect = priority > 31 ? VDL_ERR_BAD_ARGUMENT : ready ? 0 : VDL_ERR_REFUSED;
    if (r != expect || after != (r == 0 ? priority : before)) {
        violation("task priority", "%s set %s (%s) from %u to %u: result %d, now %u", actorName(me).c_str(),
                  actorName(target).c_str(), names[what], before, priority, r, after);
    }
    if (r == 0 && named >= 0) {
        const VdlEvent &ev = eventPool_g[named];
        bool atOld = (ev.waitBits[oldGroup] & oldBit) != 0 && (oldGroup != t->group || oldBit != t->bitmask);
        if (atOld || (ev.waitBits[t->group] & t->bitmask) == 0 || ((ev.waitGroups >> t->group) & 1u) == 0) {
            violation("task priority", "%s moved timed-out %s from %u to %u, but its bit on event %d %s",
                      actorName(me).c_str(), actorName(target).c_str(), before, priority, named,
                      atOld ? "stayed at the old slot" : "did not come along");
        }
    }
    if (priority <= 31) {
        prioCalls_g[what] += 1;
    }
}

static void opSetPriority(int me)
{
    if (skipped(T_SET_PRIO)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    std::uint32_t priority = rng.oneIn(40) ? 32 : LOW_PRIO + rng.below(HIGH_PRIO - LOW_PRIO + 1);
    Section s;
    int target = rng.oneIn(4) ? me : -1;
    if (target < 0 && rng.oneIn(2)) {
        target = someReadyWaiter(me, rng);
    }
    if (target < 0) {
        target = static_cast<int>(rng.below(ACTORS));
    }
    moveChecked(me, target, priority, T_SET_PRIO);
}

/**
 * Gives a waiting actor what it waits for and changes its priority right after, mostly
 * before it has run: at once under the scheduler lock, or with the scheduler free, when the
 * give may already have let it run.
 */
static void opWakeAndMove(int me)
{
    if (skipped(T_SET_PRIO)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int first = static_cast<int>(rng.below(ACTORS));
    int target = -1;
    int w = W_NONE;
    for (int i = 0; i < ACTORS && target < 0; ++i) {
        int a = (first + i) % ACTORS;
        w = actors_g[a].waitingOn;
        int kind = w / 16;
        /* Only sinks take messages without a token (see receiveOne). */
        bool givable = kind == W_SEMA || kind == W_TSEMA || kind == W_FLAG || kind == W_LIST ||
                       (kind == W_MSG && actors_g[a].sink);
        if (a != me && givable && !actors_g[a].parked) {
            target = a;
        }
    }
    if (target < 0) {
        return;
    }
    bool locked = rng.oneIn(2) && !skipped(T_LOCK);
    if (locked) {
        vdlSchedulerLock();
    }
    int kind = w / 16, index = w % 16;
    switch (kind) {
    case W_SEMA:
        someSignal(semas_g[index]);
        break;
    case W_TSEMA:
        someSignal(tsemas_g[index]);
        break;
    case W_FLAG:
        setSomeFlag(me, rng.next());
        break;
    case W_LIST:
        addSomeElem(me, (static_cast<std::uint32_t>(index) << 8) | (rng.next() & 0xFFu));
        break;
    default:
        if (locked) {
            /* Allocation without waiting, and a send (never a free) to the sink. */
            postToSink(me, (static_cast<std::uint32_t>(target - WORKERS) << 3) | 1u);
        }
        break;
    }
    {
        Section s;
        moveChecked(me, target, LOW_PRIO + rng.below(HIGH_PRIO - LOW_PRIO + 1), T_WAKE_MOVE);
    }
    if (locked) {
        vdlSchedulerUnlock();
    }
    mark(me);
}

/** A few operations that never block, under the scheduler lock; no other task may run. */
static void opLocked(int me)
{
    if (skipped(T_LOCK)) {
        return;
    }
    Rng &rng = actors_g[me].rng;
    int levels = rng.oneIn(4) ? 2 : 1;
    for (int i = 0; i < levels; ++i) {
        vdlSchedulerLock();
    }
    traceAdd(me, T_LOCK, levels, 0, 0);
    mark(me);
    bool slept = false;
    int n = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < n; ++i) {
        switch (rng.below(10)) {
        case 0:
            opSignal(me, rng.oneIn(2));
            break;
        case 1:
            setSomeFlag(me, rng.next());
            break;
        case 2:
            addSomeElem(me, rng.next());
            break;
        case 3:
            opSoftInt(me);
            break;
        case 4:
            postToSink(me, rng.next());
            break;
        case 5: {
            int k = static_cast<int>(rng.below(SEMAS));
            if (vdlSemaWait(semas_g[k].ev, 0) == 0) {
                Section s;
                semas_g[k].taken += 1;
            }
            break;
        }
        case 6: {
            int k = static_cast<int>(rng.below(LISTS));
            if (VdlListElem *e = vdlListGet(&lists_g[k], rng.below(2), 0)) {
                gotElem(me, k, e);
            }
            break;
        }
        case 7:
            receiveOne(me, 0);
            break;
        case 8:
            opSetPriority(me);
            break;
        default:
            if (!slept && !skipped(T_LOCKED_SLEEP)) {
                /* The task cannot be switched out now; it goes once the lock is gone. */
                std::uint32_t ticks = 1 + rng.below(3);
                vdlTaskSleep(ticks);
                slept = true;
                Section s;
                lockedSleeps_g += 1;
                traceAdd(me, T_LOCKED_SLEEP, 0, static_cast<int>(ticks), 0);
            }
            break;
        }
        if (runner_g != me || thisTask_g != actors_g[me].task) {
            violation("scheduler lock", "%s holds the scheduler lock, but %s ran", actorName(me).c_str(),
                      runner_g == me ? "another task" : actorName(runner_g).c_str());
        }
    }
    for (int i = 0; i < levels; ++i) {
        vdlSchedulerUnlock();
    }
    traceAdd(me, T_UNLOCK, levels, slept ? 1 : 0, 0);
    mark(me);
}

static void workerStep(int me)
{
    Rng &rng = actors_g[me].rng;
    mark(me);
    switch (rng.below(25)) {
    case 0:
    case 1:
        semaWait(me, false);
        break;
    case 2:
        opSignal(me, false);
        break;
    case 3:
        opSignal(me, true);
        break;
    case 4:
    case 5:
        opMutex(me);
        break;
    case 6:
        setSomeFlag(me, rng.next());
        break;
    case 7:
        opFlagTake(me);
        break;
    case 8:
    case 9:
    case 10:
        opSend(me, rng.oneIn(2));
        break;
    case 11:
    case 12:
    case 13:
        receiveOne(me, pickTimeout(rng));
        break;
    case 14:
        addSomeElem(me, rng.next());
        break;
    case 15:
        opListGet(me);
        break;
    case 16:
        if (rng.oneIn(2)) {
            opListJoin(me);
        } else {
            opListRemove(me);
        }
        break;
    case 17:
        opTimer(me);
        break;
    case 18:
        semaWait(me, true);
        break;
    case 19:
        opSoftInt(me);
        break;
    case 20:
        opLocked(me);
        break;
    case 21:
        opSetPriority(me);
        break;
    case 22:
        opWakeAndMove(me);
        break;
    case 23: {
        std::uint32_t ticks = rng.below(3);
        vdlTaskSleep(ticks);
        traceAdd(me, T_SLEEP, 0, static_cast<int>(ticks), 0);
        break;
    }
    default:
        vdlTaskYield();
        traceAdd(me, T_YIELD, 0, 0, 0);
        break;
    }
}

/* ---- Tasks ------------------------------------------------------------------------------------------- */

/** Waits until released, then empties its own queue (checking every buffer) and ends. */
static void parkAndEnd(int me)
{
    Actor &a = actors_g[me];
    a.parked = true;
    vdlSemaWait(a.park, VDL_WAIT_FOREVER);
    mark(me);
    while (void *p = vdlMessageWait(0)) {
        receivedBuf(p, me);
        freeBuf(p, me);
    }
    a.ended = true;
}

static void worker(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    while (!stop_g) {
        workerStep(me);
    }
    parkAndEnd(me);
}

static void sink(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    Rng &rng = actors_g[me].rng;
    while (!sinksStop_g) {
        mark(me);
        receiveOne(me, rng.oneIn(4) ? VDL_WAIT_FOREVER : static_cast<std::int32_t>(rng.below(4)));
        if (rng.oneIn(8)) {
            vdlTaskSleep(1);
        }
    }
    parkAndEnd(me);
}

/* ---- Control --------------------------------------------------------------------------------------- */

static int poolLength(void *head, void *(*next)(void *))
{
    Section s;
    int n = 0;
    for (void *p = head; p != nullptr && n <= 1000; p = next(p)) {
        ++n;
    }
    return n;
}

static int freeTasks() { return poolLength(freeTasks_g, [](void *p) -> void * { return static_cast<VdlTask *>(p)->next; }); }
static int freeEvents() { return poolLength(freeEvents_g, [](void *p) -> void * { return static_cast<VdlEvent *>(p)->nextFree; }); }
static int freeMsgs() { return poolLength(freeMsgs_g, [](void *p) -> void * { return static_cast<VdlMsgBuf *>(p)->next; }); }
static int freeTimers() { return poolLength(freeTimers_g, [](void *p) -> void * { return static_cast<VdlTimer *>(p)->next; }); }

/** Everything that can be seen exactly at one moment, inside one critical section. */
static void audit(void)
{
    Section s;
    for (int k = 0; k < SEMAS; ++k) {
        checkSema(semas_g[k], -1, "semaphore", k);
    }
    for (int k = 0; k < TIMERS; ++k) {
        checkSema(tsemas_g[k], k, "timer semaphore", k);
    }
    if (tokens_g->count < 0 || tokenTaken_g + tokens_g->count > TOKENS + tokenSignals_g) {
        violation("semaphore units", "tokens: %lld taken + %d left > %d + %lld given", tokenTaken_g,
                  tokens_g->count, TOKENS, tokenSignals_g);
    }
    for (int k = 0; k < MUTEXES; ++k) {
        VdlEvent *m = mutexes_g[k];
        if (m->count > 1 || (m->count == 1 && (m->owner != nullptr || m->waitGroups != 0)) ||
            mutexInside_g[k] < 0 || mutexInside_g[k] > 1) {
            violation("mutex state", "mutex %d: count %d, owner %p, waiters 0x%x, %d inside", k, m->count,
                      static_cast<void *>(m->owner), m->waitGroups, mutexInside_g[k]);
        }
    }
    std::uint32_t setBits = static_cast<std::uint32_t>(flagSet_g->count);
    if ((setBits & ~flagOwned_g) != 0) {
        violation("flags", "flags 0x%08x are set, but only 0x%08x were set and not taken", setBits, flagOwned_g);
    }
    int listed = 0;
    for (int k = 0; k < LISTS; ++k) {
        listed += walkList(k);
    }
    if (elemGot_g + elemRemoved_g + listed > elemAdded_g) {
        violation("list elements", "%lld got + %lld removed + %d listed > %lld added", elemGot_g, elemRemoved_g,
                  listed, elemAdded_g);
    }
    /* Buffers on the free list are free by the ledger; queued ones sit at their receiver. */
    int n = 0;
    for (VdlMsgBuf *b = freeMsgs_g; b != nullptr; b = b->next, ++n) {
        int i = bufIndex(b);
        if (i < 0 || n >= BUFFERS || bufs_g[i].state != B_FREE) {
            violation("message pool", "the free list holds buffer %d (%s)", i,
                      i < 0 ? "outside the pool" : bufs_g[i].state == B_HELD ? "held" : "queued");
        }
    }
    int queued = 0;
    for (int a = 0; a < ACTORS; ++a) {
        VdlTask *t = actors_g[a].task;
        VdlMsgBuf *last = nullptr;
        int len = 0;
        for (VdlMsgBuf *b = t->msgHead; b != nullptr; b = b->next, ++len) {
            int i = bufIndex(b);
            if (i < 0 || len >= BUFFERS || bufs_g[i].state != B_QUEUED || bufs_g[i].dest != a) {
                violation("message queue", "%s's queue holds buffer %d (not queued for it)", actorName(a).c_str(), i);
            }
            last = b;
        }
        if (last != t->msgTail) {
            violation("message queue", "%s's queue tail is not its last buffer", actorName(a).c_str());
        }
        queued += len;
    }
    if (msgReceived_g + queued > msgSent_g) {
        violation("messages", "%lld received + %d queued > %lld sent", msgReceived_g, queued, msgSent_g);
    }
    /* Wait masks: each bit names a live slot and a task waits on one object at most. */
    std::uint32_t seen[VDL_GROUPS] = {};
    for (std::uint32_t e = 0; e < VDLCFG_MAX_EVENTS; ++e) {
        const VdlEvent &ev = eventPool_g[e];
        for (std::uint32_t g = 0; g < VDL_GROUPS; ++g) {
            std::uint32_t bits = ev.waitBits[g];
            if ((((ev.waitGroups >> g) & 1u) != 0) != (bits != 0)) {
                violation("wait masks", "event %u: group bit %u does not match its mask 0x%x", e, g, bits);
            }
            if ((bits & ~allocBits_g[g]) != 0) {
                violation("wait masks", "event %u waits for slots 0x%x of priority %u that no task holds", e,
                          bits & ~allocBits_g[g], 31 - g);
            }
            if ((bits & seen[g]) != 0) {
                violation("wait masks", "slots 0x%x of priority %u wait on two objects", bits & seen[g], 31 - g);
            }
            seen[g] |= bits;
        }
    }
    for (std::uint32_t g = 0; g < VDL_GROUPS; ++g) {
        if ((((readyGroups_g >> g) & 1u) != 0) != (readyBits_g[g] != 0) || (readyBits_g[g] & ~allocBits_g[g]) != 0) {
            violation("ready tables", "priority %u: ready 0x%x, allocated 0x%x, group bit %u", 31 - g,
                      readyBits_g[g], allocBits_g[g], (readyGroups_g >> g) & 1u);
        }
    }
    /* A task in a wait mask is inside a wait; a live task is ready, waiting or sleeping. */
    for (int a = 0; a < ACTORS; ++a) {
        const Actor &actor = actors_g[a];
        const VdlTask *t = actor.task;
        if (actor.ended || t->vand_state != VDL_TASKBLOCK_LIVE) {
            continue;
        }
        bool inMask = (seen[t->group] & t->bitmask) != 0;
        bool inWait = actor.waitingOn != W_NONE || actor.parked;
        if (inMask && !inWait) {
            violation("wait masks", "%s is marked waiting on an object, but it is in no wait", actorName(a).c_str());
        }
        bool ready = (readyBits_g[t->group] & t->bitmask) != 0;
        if (!ready && !inMask && !vdl_onSleepList(t)) {
            violation("lost task", "%s is neither ready nor waiting nor sleeping", actorName(a).c_str());
        }
    }
    if (softPending_g < 0 || softPending_g > SOFTINT_BUDGET) {
        violation("software interrupt", "%d pending", softPending_g);
    }
}

/** At the end of a run: gives whatever a blocked task waits for, counted like any other. */
static void releaseWaiters(void)
{
    for (int a = 0; a < ACTORS; ++a) {
        if (actors_g[a].parked) {
            continue;
        }
        int w = actors_g[a].waitingOn;
        int kind = w / 16, index = w % 16;
        switch (kind) {
        case W_SEMA:
            countedSignal(semas_g[index]);
            break;
        case W_TSEMA:
            countedSignal(tsemas_g[index]);
            break;
        case W_FLAG:
            setSomeFlag(SRC_CONTROL, 0);
            break;
        case W_LIST:
            if (!addSomeElem(SRC_CONTROL, static_cast<std::uint32_t>(index) << 8)) {
                /* Every element sits on the other list. */
                vdlListJoin(&lists_g[index], VDL_LIST_BACK, &lists_g[1 - index]);
            }
            break;
        case W_MSG: {
            bool empty;
            {
                Section s;
                empty = actors_g[a].task->msgHead == nullptr;
            }
            if (!empty) {
                continue;
            }
            vdlSchedulerLock();
            void *p = vdlMessageAlloc();
            vdlSchedulerUnlock();
            if (p != nullptr) {
                booked(p, SRC_CONTROL, false);
                sendBuf(p, SRC_CONTROL, a);
            }
            break;
        }
        default:
            continue;
        }
        traceAdd(SRC_CONTROL, T_RELEASE, a, kind, index);
    }
}

template <typename Done>
static bool stopWithin(Done done, bool release)
{
    for (int i = 0; i < STOP_TICKS && !done(); ++i) {
        if (release) {
            releaseWaiters();
        }
        audit();
        vdlTaskSleep(1);
    }
    return done();
}

static void reportStuck(const char *what)
{
    std::string stuck;
    for (int a = 0; a < ACTORS; ++a) {
        if (!actors_g[a].parked) {
            int w = actors_g[a].waitingOn;
            char buf[64];
            std::snprintf(buf, sizeof buf, " %s(waits kind %d/%d)", actorName(a).c_str(), w / 16, w % 16);
            stuck += buf;
        }
    }
    violation("progress", "%s:%s", what, stuck.c_str());
}

static void control(void *)
{
    int tasksBefore = freeTasks();
    int eventsBefore = freeEvents();
    int timersBefore = freeTimers();
    vt_expectEq(freeMsgs(), BUFFERS, "message buffers free at the start");
    Rng rng{mix(spec_g.seed)};
    levelRng_g = Rng{mix(spec_g.seed ^ 0x1EEu)};

    for (CountedSema &c : semas_g) {
        c.ev = vdlSemaCreate(0);
    }
    tokens_g = vdlSemaCreate(TOKENS);
    for (int k = 0; k < MUTEXES; ++k) {
        mutexes_g[k] = vdlMutexCreate();
        mutexHolder_g[k] = -1;
    }
    flagSet_g = vdlFlagCreate();
    for (VdlListHead &l : lists_g) {
        vdlListInit(&l);
    }
    for (int k = 0; k < TIMERS; ++k) {
        tsemas_g[k].ev = vdlSemaCreate(0);
        TimerModel &m = timers_g[k];
        m.timer = vdlTimerCreate();
        m.wait = 1 + rng.below(6);
        m.period = rng.below(7);
        vdlTimerSet(m.timer, tsemas_g[k].ev, m.wait, m.period);
    }
    vdlSoftIntSetHandler(SI_SIGNAL, signalHandler);
    for (std::uint32_t n = SI_FLAG; n <= SI_CHAIN; ++n) {
        vdlSoftIntSetHandler(n, softIntHandler);
    }
    for (int a = 0; a < ACTORS; ++a) {
        actors_g[a].park = vdlSemaCreate(0);
        actors_g[a].rng = Rng{mix(spec_g.seed + 77u * static_cast<std::uint32_t>(a + 1))};
        actors_g[a].sink = a >= WORKERS;
    }

    /* Every handle is known before any actor runs. */
    vdlSchedulerLock();
    for (int a = 0; a < ACTORS; ++a) {
        std::uint32_t prio = LOW_PRIO + rng.below(HIGH_PRIO - LOW_PRIO + 1);
        actors_g[a].task = vdlTaskCreate(a < WORKERS ? worker : sink,
                                         reinterpret_cast<void *>(static_cast<std::intptr_t>(a)), prio, 0);
        vt_expect(actors_g[a].task != nullptr, "actor created");
    }
    vdlSchedulerUnlock();
    go_g = true;

    std::uint32_t runTicks = static_cast<std::uint32_t>(spec_g.runMs) / ARCH_TICK_MS;
    std::uint32_t start = tickCounter_g;
    while (tickCounter_g - start < runTicks) {
        audit();
        vdlTaskSleep(1);
    }

    /* Stop: the interrupts, the timers, the workers, then the sinks (which free what the
       workers' allocations may wait for). */
    stopIrq_g = true;
    while (!driverDone_g) {
        vdlTaskSleep(1);
    }
    for (TimerModel &m : timers_g) {
        Section s;
        timerStopBooked(m);
    }
    stop_g = true;
    if (!stopWithin([] {
            for (int a = 0; a < WORKERS; ++a) {
                if (!actors_g[a].parked) {
                    return false;
                }
            }
            return true;
        }, true)) {
        reportStuck("workers do not stop");
    }
    sinksStop_g = true;
    if (!stopWithin([] { return actors_g[WORKERS].parked && actors_g[ACTORS - 1].parked; }, true)) {
        reportStuck("sinks do not stop");
    }
    audit();

    /* Quiet now: what is queued is exactly what was sent and not received. */
    {
        Section s;
        int queued = 0;
        for (const Actor &a : actors_g) {
            for (VdlMsgBuf *b = a.task->msgHead; b != nullptr && queued <= BUFFERS; b = b->next) {
                ++queued;
            }
        }
        if (msgSent_g != msgReceived_g + queued) {
            violation("messages", "%lld sent != %lld received + %d queued", msgSent_g, msgReceived_g, queued);
        }
    }
    for (Actor &a : actors_g) {
        vdlSemaSignal(a.park);
        if (!stopWithin([&a] { return a.ended.load(); }, false)) {
            violation("progress", "a released task does not end");
        }
    }
    vdlTaskSleep(3); /* the ended tasks' threads finish their last switch */

    /* Everything accounted for. */
    {
        Section s;
        for (int k = 0; k < SEMAS; ++k) {
            if (semas_g[k].signalled != semas_g[k].taken + semas_g[k].ev->count) {
                violation("semaphore units", "semaphore %d: %lld signalled != %lld taken + %d left", k,
                          semas_g[k].signalled, semas_g[k].taken, semas_g[k].ev->count);
            }
        }
        for (int k = 0; k < TIMERS; ++k) {
            long long given = unitsGiven(tsemas_g[k], k);
            if (given != tsemas_g[k].taken + tsemas_g[k].ev->count) {
                violation("timer expiries", "timer %d: %lld expiries (+ extra) != %lld taken + %d left", k, given,
                          tsemas_g[k].taken, tsemas_g[k].ev->count);
            }
        }
        if (TOKENS + tokenSignals_g != tokenTaken_g + tokens_g->count) {
            violation("semaphore units", "tokens: %d + %lld given != %lld taken + %d left", TOKENS, tokenSignals_g,
                      tokenTaken_g, tokens_g->count);
        }
        std::uint32_t setBits = static_cast<std::uint32_t>(flagSet_g->count);
        if (setBits != flagOwned_g) {
            violation("flags", "0x%08x still set, expected 0x%08x", setBits, flagOwned_g);
        }
        for (int n = 0; n < FLAGS; ++n) {
            long long still = (setBits >> n) & 1u;
            if (flagSets_g[n] != flagTakes_g[n] + still) {
                violation("flags", "flag %d: set %lld times, taken %lld, still set %lld", n, flagSets_g[n],
                          flagTakes_g[n], still);
            }
        }
        int listed = walkList(0) + walkList(1);
        if (elemAdded_g != elemGot_g + elemRemoved_g + listed) {
            violation("list elements", "%lld added != %lld got + %lld removed + %d listed", elemAdded_g, elemGot_g,
                      elemRemoved_g, listed);
        }
        int notFree = 0;
        for (const Elem &e : elems_g) {
            notFree += e.state != E_FREE ? 1 : 0;
        }
        if (notFree != listed) {
            violation("list elements", "%d elements out of the pool, %d listed", notFree, listed);
        }
        if (msgSent_g != msgReceived_g || msgAllocs_g != msgFrees_g) {
            violation("messages", "%lld sent, %lld received; %lld allocated, %lld freed", msgSent_g, msgReceived_g,
                      msgAllocs_g, msgFrees_g);
        }
        for (int i = 0; i < BUFFERS; ++i) {
            if (bufs_g[i].state != B_FREE) {
                violation("messages", "buffer %d is not free at the end", i);
            }
        }
        if (softQueued_g != softRan_g || softPending_g != 0) {
            violation("software interrupt", "%lld queued, %lld ran", softQueued_g, softRan_g);
        }
        for (int k = 0; k < MUTEXES; ++k) {
            if (mutexes_g[k]->count != 1 || mutexes_g[k]->owner != nullptr) {
                violation("mutex state", "mutex %d not free at the end (count %d)", k, mutexes_g[k]->count);
            }
        }
    }

    vt_log("seed %u: %lld interrupts, %lld software interrupts, %lld timeouts, %lld sleeps under the lock\n",
           spec_g.seed, interrupts_g, softRan_g, timeouts_g, lockedSleeps_g);
    vt_log("seed %u: priority moves of %lld ready tasks, %lld woken and %lld timed-out waiters; %lld refused "
           "(not ready)\n",
           spec_g.seed, prioCalls_g[M_READY], prioCalls_g[M_WOKEN], prioCalls_g[M_TIMED_OUT],
           prioCalls_g[M_NOT_READY]);
    vt_log("seed %u: units %lld/%lld/%lld, messages %lld (%lld null allocations), elements %lld, timer units "
           "%lld/%lld/%lld\n",
           spec_g.seed, semas_g[0].taken, semas_g[1].taken, semas_g[2].taken, msgSent_g, msgAllocNull_g,
           elemAdded_g, tsemas_g[0].taken, tsemas_g[1].taken, tsemas_g[2].taken);

    /* Back to where the run started. */
    for (CountedSema &c : semas_g) {
        vdlSemaDestroy(c.ev);
    }
    vdlSemaDestroy(tokens_g);
    for (VdlEvent *m : mutexes_g) {
        vdlMutexDestroy(m);
    }
    vdlFlagDestroy(flagSet_g);
    for (VdlListHead &l : lists_g) {
        vdlListTerm(&l);
    }
    for (int k = 0; k < TIMERS; ++k) {
        vdlTimerDestroy(timers_g[k].timer);
        vdlSemaDestroy(tsemas_g[k].ev);
    }
    for (Actor &a : actors_g) {
        vdlSemaDestroy(a.park);
    }
    vt_expectEq(freeMsgs(), BUFFERS, "message buffers back in the pool");
    vt_expectEq(freeTasks(), tasksBefore, "task blocks back in the pool");
    vt_expectEq(freeEvents(), eventsBefore, "event blocks back in the pool");
    vt_expectEq(freeTimers(), timersBefore, "timers back in the pool");
    vt_expect(interrupts_g >= static_cast<long long>(runTicks), "interrupts from the host thread");
    vt_finish(0);
}

static void boot(void *arg)
{
    spec_g = *static_cast<RunSpec *>(arg);
    skipped_g = spec_g.skipped;
    pthread_t driver;
    pthread_create(&driver, nullptr, interruptDriver, nullptr);
    vdlInit(control, nullptr, CONTROL_PRIO, 0, 0);
}

/* ---- The test ---------------------------------------------------------------------------------------- */

/* Test names carry the kernel configuration, as the same source builds against both. */
#if VDL_WITH_SVC
#define CONSERVATION_BUILD Svc
#else
#define CONSERVATION_BUILD Bare
#endif
#define CONSERVATION_INSTANTIATE(prefix, ...) INSTANTIATE_TEST_SUITE_P(prefix, __VA_ARGS__)

static const std::uint32_t SEEDS[] = {0x2C1F5A03u, 0x00BEEF17u, 0x7A11D00Du, 0x13572468u};

/** The seed of run i: CONSERVATION_SEED when set ("time" for one taken from the clock). */
static std::uint32_t seedOf(int i)
{
    const char *env = std::getenv("CONSERVATION_SEED");
    if (env == nullptr || *env == '\0') {
        return SEEDS[i];
    }
    if (std::strcmp(env, "time") == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return mix(static_cast<std::uint32_t>(ts.tv_nsec) ^ static_cast<std::uint32_t>(ts.tv_sec) ^
                   static_cast<std::uint32_t>(i) * 0x9E37u);
    }
    return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 0));
}

static int runMs()
{
    const char *env = std::getenv("CONSERVATION_MS");
    int ms = env != nullptr ? std::atoi(env) : 0;
    return ms > 0 ? ms : DEFAULT_RUN_MS;
}

/**
 * Task operations to leave out, by their trace names, from CONSERVATION_SKIP (comma-separated:
 * sema-signal, softint+signal, mutex-lock, msg-send, timer-start, softint, sched-lock,
 * sleep-under-lock, set-priority), to see what a run finds without them.
 */
static std::uint64_t skippedOps()
{
    const char *env = std::getenv("CONSERVATION_SKIP");
    std::uint64_t mask = 0;
    for (std::string rest = env != nullptr ? env : ""; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string name = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        for (int op = 0; op < T_COUNT; ++op) {
            if (name == TRACE_NAMES[op]) {
                mask |= 1ull << op;
            }
        }
    }
    return mask;
}

class Conservation : public ::testing::TestWithParam<int> {};

TEST_P(Conservation, EverythingAccountedForUnderRandomOperations)
{
    RunSpec run{seedOf(GetParam()), runMs(), skippedOps()};
    std::printf("conservation: seed %u (repeat with CONSERVATION_SEED=%u), %d ms\n", run.seed, run.seed,
                run.runMs);
    VtOptions options;
    options.timeoutMs = run.runMs + 30000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runChild(boot, &run, options);
    EXPECT_FALSE(r.timedOut) << "seed " << run.seed << "\n" << r.out;
    EXPECT_EQ(r.exitCode, 0) << "seed " << run.seed << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << "seed " << run.seed << ": no kernel or port check";
    std::printf("%s", r.out.c_str());
}

CONSERVATION_INSTANTIATE(CONSERVATION_BUILD, Conservation,
                         ::testing::Range(0, static_cast<int>(sizeof SEEDS / sizeof SEEDS[0])));
