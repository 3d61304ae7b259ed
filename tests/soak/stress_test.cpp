/*
 * stress_test.cpp - tasks created and ended without pause for 65 s, under interrupts.
 *
 * One child runs the whole scenario (kernel without the service layer):
 *   - a creator fills every free task block with short-lived workers (priorities 1 to 5,
 *     1 to 12 ticks of life each) as fast as blocks come back, so every block that the
 *     fixed tasks leave is taken and given back many times over;
 *   - every worker locks a shared mutex once, then waits for messages with a one-tick
 *     time-out until its life is over, and ends (half of them return, half call
 *     vdlTaskExit); half of them first sleep 3 ticks without receiving, so they often
 *     end with messages queued for them;
 *   - a plain host thread raises interrupts through arch_executeInterrupt every few
 *     hundred microseconds; each interrupt signals a semaphore and queues two software
 *     interrupts: one allocates a buffer at interrupt level and sends it to a random worker,
 *     the other signals the semaphore again;
 *   - a sender task does the same at task level, waiting for buffers when none is free;
 *   - a waiter task takes the semaphore's units.
 * Every buffer is accounted for: each carries a serial number and the handle it was sent
 * to; a receiver checks both and marks the serial (a second delivery is an error); the
 * kernel takes back the buffer of a refused send; when everything has stopped, all 16 buffers must be back
 * in the pool, with the task, event and timer pools at their counts from before the run,
 * every unit signalled taken, and nothing written to standard error (no port check, no
 * race warning).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <time.h>

#include "harness.h"
#include "vdl_event.h"

/* ---- Local definitions -------------------------------------------------------------------- */

static constexpr std::uint32_t RUN_TICKS = 65 * ARCH_TICKS_PER_SECOND;
static constexpr std::uint32_t CONTROL_PRIO = 30;
static constexpr std::uint32_t WAITER_PRIO = 27;
static constexpr std::uint32_t CREATOR_PRIO = 26;
static constexpr std::uint32_t SENDER_PRIO = 25;
static constexpr std::uint32_t WORKER_PRIOS = 5;       /* workers at 1 .. 5: 160 slots */
static constexpr int WORKER_SLOTS = 160;               /* more than the blocks left for them */
static constexpr int FIXED_TASKS = 5;                  /* idle, control, waiter, creator, sender */
static constexpr std::uint32_t SEND_SOFTINT = 5;
static constexpr std::uint32_t SIGNAL_SOFTINT = 6;
static constexpr std::uint32_t MSG_MAGIC = 0x5E7D0A11u;
static constexpr std::uint32_t SERIALS = 1u << 24;     /* serials checked for a second delivery */

struct Message {
    std::uint32_t magic;
    std::uint32_t serial;
    VdlTask *to;
};

struct Slot {
    VdlTask *volatile handle;  /* the worker living in this slot, or null */
    std::atomic<bool> busy;    /* taken by a worker from its creation to its end */
    std::uint32_t life;        /* ticks */
    bool exitByCall;           /* vdlTaskExit rather than a return */
    bool lingers;              /* sleeps 3 ticks without receiving before it ends */
};

/* Counters changed at task and interrupt level: kernel atomics. */
struct Counters {
    VdlAtomic created, createRefused, liveWorkers, endsWithQueued;
    VdlAtomic serial, sentOk, refused, received, allocNull, duplicates, wrongReceiver;
    VdlAtomic isrSent, taskSent, signalled, taken, mutexBroken, interrupts;
};

/* ---- Local variables ---------------------------------------------------------------------- */

static Slot slots_g[WORKER_SLOTS];
static Counters c_g;
static std::uint8_t seen_g[SERIALS / 8];
static bool blockUsed_g[VDLCFG_MAX_TASKS];
static VdlEvent *irqSema_g, *mutex_g, *parkSema_g;
static volatile int mutexInside_g;
static std::atomic<bool> go_g, stop_g, driverDone_g, creatorDone_g, senderDone_g;
static std::uint32_t rng_g = 12345;  /* used at interrupt level only */

/* ---- Local functions ---------------------------------------------------------------------- */

static std::uint32_t nextRandom(std::uint32_t &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

static int poolLength(void *head, void *(*next)(void *))
{
    int32_t flags;
    arch_intDisable(&flags);
    int n = 0;
    for (void *p = head; p != nullptr && n <= 1000; p = next(p)) {
        ++n;
    }
    arch_intRestore(flags);
    return n;
}

static int freeTasks() { return poolLength(freeTasks_g, [](void *p) -> void * { return static_cast<VdlTask *>(p)->next; }); }
static int freeEvents() { return poolLength(freeEvents_g, [](void *p) -> void * { return static_cast<VdlEvent *>(p)->nextFree; }); }
static int freeMsgs() { return poolLength(freeMsgs_g, [](void *p) -> void * { return static_cast<VdlMsgBuf *>(p)->next; }); }
static int freeTimers() { return poolLength(freeTimers_g, [](void *p) -> void * { return static_cast<VdlTimer *>(p)->next; }); }

/* Sends buf to the worker of a random slot (maybe ended); a slot never used frees it. */
static void sendToSomeWorker(void *buf, std::uint32_t pick, VdlAtomic &sentBy)
{
    VdlTask *to = slots_g[pick % WORKER_SLOTS].handle;
    Message *m = static_cast<Message *>(buf);
    m->magic = MSG_MAGIC;
    m->serial = static_cast<std::uint32_t>(vdlAtomicAdd(&c_g.serial, 1));
    m->to = to;
    if (to == nullptr) {
        vdlMessageFree(buf);
    } else if (vdlMessageSend(buf, to) == 0) {
        vdlAtomicAdd(&c_g.sentOk, 1);
        vdlAtomicAdd(&sentBy, 1);
    } else {
        vdlAtomicAdd(&c_g.refused, 1);  /* the kernel gave the buffer back itself */
    }
}

static void receive(void *buf)
{
    Message *m = static_cast<Message *>(buf);
    if (m->magic != MSG_MAGIC || m->to != vdlTaskGetCurrent()) {
        vdlAtomicAdd(&c_g.wrongReceiver, 1);
    } else if (m->serial < SERIALS) {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << (m->serial % 8));
        int32_t flags;
        arch_intDisable(&flags);
        bool again = (seen_g[m->serial / 8] & bit) != 0;
        seen_g[m->serial / 8] |= bit;
        arch_intRestore(flags);
        if (again) {
            vdlAtomicAdd(&c_g.duplicates, 1);
        }
    }
    m->magic = 0;
    vdlAtomicAdd(&c_g.received, 1);
    vdlMessageFree(buf);
}

/* ---- Interrupt level ----------------------------------------------------------------------- */

static void sendHandler(std::uint32_t param)
{
    void *buf = vdlMessageAlloc();  /* never waits at interrupt level */
    if (buf == nullptr) {
        vdlAtomicAdd(&c_g.allocNull, 1);
        return;
    }
    sendToSomeWorker(buf, param, c_g.isrSent);
}

static void signalHandler(std::uint32_t)
{
    vdlSemaSignal(irqSema_g);
    vdlAtomicAdd(&c_g.signalled, 1);
}

static void interruptRoutine(void)
{
    vdlAtomicAdd(&c_g.interrupts, 1);
    vdlSemaSignal(irqSema_g);
    vdlAtomicAdd(&c_g.signalled, 1);
    vdlSoftInt(SEND_SOFTINT, nextRandom(rng_g));
    vdlSoftInt(SIGNAL_SOFTINT, 0);
}

/* The interrupt source: a plain host thread, not a task. */
static void *interruptDriver(void *)
{
    std::uint32_t state = 777;
    while (!go_g) {
        timespec wait{0, 1000000};
        nanosleep(&wait, nullptr);
    }
    while (!stop_g) {
        arch_executeInterrupt(interruptRoutine);
        timespec pause{0, static_cast<long>(100000 + nextRandom(state) % 600000)};
        nanosleep(&pause, nullptr);
    }
    driverDone_g = true;
    return nullptr;
}

/* ---- Tasks ---------------------------------------------------------------------------------- */

static void worker(void *arg)
{
    Slot &slot = slots_g[reinterpret_cast<std::uintptr_t>(arg)];
    vdlMutexLock(mutex_g);
    if (++mutexInside_g != 1) {
        vdlAtomicAdd(&c_g.mutexBroken, 1);
    }
    vdlTaskYield();
    --mutexInside_g;
    vdlMutexUnlock(mutex_g);

    std::uint32_t end = tickCounter_g + slot.life;
    while (static_cast<std::int32_t>(tickCounter_g - end) < 0) {
        if (void *m = vdlMessageWait(1)) {
            receive(m);
        }
    }
    if (slot.lingers) {
        vdlTaskSleep(3);  /* messages pile up meanwhile */
    }
    if (vdlMessagePending() > 0) {
        vdlAtomicAdd(&c_g.endsWithQueued, 1);
    }
    /* The slot keeps the handle: senders go on using it after the end (refused, or taken
       by the worker that gets the block next). */
    bool byCall = slot.exitByCall;
    vdlAtomicSub(&c_g.liveWorkers, 1);
    slot.busy = false;
    if (byCall) {
        vdlTaskExit();
    }
}

static void creator(void *)
{
    std::uint32_t state = 4242;
    while (!stop_g) {
        for (int i = 0; i < WORKER_SLOTS && !stop_g; ++i) {
            Slot &slot = slots_g[i];
            if (slot.busy) {
                continue;
            }
            slot.life = 1 + nextRandom(state) % 12;
            std::uint32_t coin = nextRandom(state);
            slot.exitByCall = (coin & 1) != 0;
            slot.lingers = (coin & 2) != 0;
            slot.busy = true;
            vdlAtomicAdd(&c_g.liveWorkers, 1);
            VdlTask *t = vdlTaskCreate(worker, reinterpret_cast<void *>(static_cast<std::uintptr_t>(i)),
                                       1 + static_cast<std::uint32_t>(i) % WORKER_PRIOS, 0);
            if (t == nullptr) {
                slot.busy = false;
                vdlAtomicSub(&c_g.liveWorkers, 1);
                vdlAtomicAdd(&c_g.createRefused, 1);
                break;  /* the pool is empty: wait for blocks to come back */
            }
            slot.handle = t;
            blockUsed_g[t - taskPool_g] = true;
            vdlAtomicAdd(&c_g.created, 1);
        }
        vdlTaskSleep(1);
    }
    creatorDone_g = true;
    vdlSemaWait(parkSema_g, VDL_WAIT_FOREVER);
}

static void sender(void *)
{
    std::uint32_t state = 99;
    for (int n = 1; !stop_g; ++n) {
        void *buf = vdlMessageAlloc();  /* waits while all 16 are taken */
        sendToSomeWorker(buf, nextRandom(state), c_g.taskSent);
        if (n % 4 == 0) {
            vdlTaskSleep(1);
        }
    }
    senderDone_g = true;
    vdlSemaWait(parkSema_g, VDL_WAIT_FOREVER);
}

static void waiter(void *)
{
    for (;;) {
        if (vdlSemaWait(irqSema_g, 2) == 0) {
            vdlAtomicAdd(&c_g.taken, 1);
        }
    }
}

/* Waits (in ticks) until done holds; false when it did not within limit. */
template <typename Done>
static bool waitFor(Done done, int limit)
{
    for (int i = 0; i < limit && !done(); ++i) {
        vdlTaskSleep(1);
    }
    return done();
}

static void control(void *)
{
    int timersBefore = freeTimers();
    irqSema_g = vdlSemaCreate(0);
    mutex_g = vdlMutexCreate();
    parkSema_g = vdlSemaCreate(0);
    vdlSoftIntSetHandler(SEND_SOFTINT, sendHandler);
    vdlSoftIntSetHandler(SIGNAL_SOFTINT, signalHandler);
    vdlTaskCreate(waiter, nullptr, WAITER_PRIO, 0);
    vdlTaskCreate(sender, nullptr, SENDER_PRIO, 0);
    int eventsBefore = freeEvents();
    vt_expectEq(freeTasks(), static_cast<int>(VDLCFG_MAX_TASKS) - FIXED_TASKS + 1, "free blocks before the creator");
    vdlTaskCreate(creator, nullptr, CREATOR_PRIO, 0);
    go_g = true;

    vdlTaskSleep(RUN_TICKS);

    stop_g = true;
    vt_expect(waitFor([] { return driverDone_g && creatorDone_g && senderDone_g; }, 400),
              "driver, creator and sender stop");
    vt_expect(waitFor([] { return vdlAtomicGet(&c_g.liveWorkers) == 0; }, 400), "every worker ends");
    vdlTaskSleep(3);  /* the ended workers' threads finish their last switch */
    while (vdlSemaWait(irqSema_g, 0) == 0) {
        vdlAtomicAdd(&c_g.taken, 1);
    }

    int used = 0;
    for (bool b : blockUsed_g) {
        used += b ? 1 : 0;
    }
    vt_log("created %d refused-creations %d blocks-used %d ends-with-queued %d interrupts %d\n",
           vdlAtomicGet(&c_g.created), vdlAtomicGet(&c_g.createRefused), used,
           vdlAtomicGet(&c_g.endsWithQueued), vdlAtomicGet(&c_g.interrupts));
    vt_log("sent %d (interrupt level %d, task level %d) refused %d received %d alloc-null %d signalled %d\n",
           vdlAtomicGet(&c_g.sentOk), vdlAtomicGet(&c_g.isrSent), vdlAtomicGet(&c_g.taskSent),
           vdlAtomicGet(&c_g.refused), vdlAtomicGet(&c_g.received), vdlAtomicGet(&c_g.allocNull),
           vdlAtomicGet(&c_g.signalled));

    /* Nothing lost, nothing twice. */
    vt_expectEq(freeMsgs(), static_cast<int>(VDLCFG_MAX_MESSAGES), "message buffers back in the pool");
    vt_expectEq(freeTasks(), static_cast<int>(VDLCFG_MAX_TASKS) - FIXED_TASKS, "task blocks back in the pool");
    vt_expectEq(freeEvents(), eventsBefore, "event blocks back in the pool");
    vt_expectEq(freeTimers(), timersBefore, "timers untouched");
    vt_expectEq(vdlAtomicGet(&c_g.duplicates), 0, "buffers delivered twice");
    vt_expectEq(vdlAtomicGet(&c_g.wrongReceiver), 0, "buffers delivered to another task");
    vt_expectEq(vdlAtomicGet(&c_g.mutexBroken), 0, "two workers inside the mutex");
    vt_expectEq(vdlAtomicGet(&c_g.taken), vdlAtomicGet(&c_g.signalled), "units taken against units signalled");
    vt_expect(vdlAtomicGet(&c_g.received) <= vdlAtomicGet(&c_g.sentOk), "no more received than sent");

    /* The run did what it is for. */
    vt_expectEq(used, static_cast<int>(VDLCFG_MAX_TASKS) - FIXED_TASKS, "every free block carried workers");
    vt_expect(vdlAtomicGet(&c_g.created) >= 50 * static_cast<int>(VDLCFG_MAX_TASKS), "blocks cycled many times");
    vt_expect(vdlAtomicGet(&c_g.createRefused) > 0, "the pool ran empty");
    vt_expect(vdlAtomicGet(&c_g.endsWithQueued) > 0, "workers ended with messages queued");
    vt_expect(vdlAtomicGet(&c_g.isrSent) > 0 && vdlAtomicGet(&c_g.taskSent) > 0, "sends from both levels");
    vt_expect(vdlAtomicGet(&c_g.refused) > 0, "sends to ended workers refused");
    vt_expect(vdlAtomicGet(&c_g.interrupts) >= static_cast<int>(RUN_TICKS), "interrupts from the host thread");
    vt_finish(0);
}

static void boot(void *)
{
    pthread_t driver;
    pthread_create(&driver, nullptr, interruptDriver, nullptr);
    vdlInit(control, nullptr, CONTROL_PRIO, 0, 0);
}

/* ---- The test -------------------------------------------------------------------------------- */

TEST(Stress, TasksComeAndGoUnderInterruptsWithNothingLost)
{
    VtOptions options;
    options.timeoutMs = 200000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runChild(boot, nullptr, options);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no port check, no race warning";
    std::printf("%s", r.out.c_str());
}
