/*
 * kernel.cpp - benchmarks that boot the kernel (built without the service layer).
 *
 * Each one starts the kernel with a first task that measures and then ends the process;
 * none returns. The kernel starts on the driver's processor (bench_cpu), and the port
 * keeps every host thread of the process there.
 *
 * Tick to task. The tick wakes a task in two ways: a task that sleeps one tick at a time,
 * and a task that waits on a semaphore which a periodic kernel timer of one tick signals.
 * Each wake-up is timed from the host timer's expiry, the absolute deadline the tick was
 * paced on (the host layer's host_timerLastDeadlineNs), to the moment the woken task runs.
 * The program is linked with --wrap=vdl_timerTick, so the port's timer interrupt runs
 * __wrap_vdl_timerTick below, which notes when the tick routine starts; that gives the
 * second, shorter figure of each wake-up: from the start of the tick routine.
 *
 * The same hook times the tick routine itself (its start to its return) while a
 * benchmark asks for it, with no sleeper and no timer, with 126 sleeping tasks, and with
 * every kernel timer running; the samples go into a fixed table, since nothing at
 * interrupt level may allocate.
 *
 * Device interrupt. A plain host thread, made before the kernel starts and so no task,
 * raises an interrupt through the port's interrupt entry whose routine signals the
 * semaphore a task waits on, and waits for an answer before it raises the next. Two ways:
 * the task, switched in at the end of the interrupt in place of the idle task, takes the
 * unit and waits again, and the idle task's hook answers (three hand-offs between host
 * threads: source, task, idle task, like the raw ring of three); or the task answers
 * itself before it waits again, so the next interrupt mostly finds it still running (two
 * hand-offs, like the raw hand-off).
 */
#include "bench.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#include "arch.h"
#include "host/host.h"
#include "vdl.h"

/* ---- Local definitions -------------------------------------------------------------------- */

/** Priority of the measuring task; partners sit at it or one above. */
static const std::uint32_t BENCH_PRIO = 10;
/** Wake-ups of vdlTaskSleep(1) over which the tick's accuracy is measured: 30 s. */
static const int ACCURACY_TICKS = 30 * ARCH_TICKS_PER_SECOND;
/** Ticks of the idle-cost window: 5 s, after 1 s to settle. */
static const std::uint32_t IDLE_SETTLE_TICKS = 40;
static const std::uint32_t IDLE_TICKS = 200;
/** Ticks whose tick routine is timed, after BENCH_TICK_SKIP that are dropped: 5 s. */
static const int ROUTINE_SAMPLES = 200;
/** Sleeping tasks of the crowded tick routine: every task block but the idle task's and the measuring task's. */
static const int ROUTINE_SLEEPERS = 126;
/** A sleep or a timer delay that does not end while a benchmark runs (about 7 hours). */
static const std::uint32_t LONG_TICKS = 1000000;
/** Ready tasks below the switching pair, and tasks waiting on the bounced semaphore. */
static const int READY_BELOW = 120;
static const int SEMA_WAITERS = 30;
/** Tasks created in one burst, all alive at once before they end. */
static const int BURST = 16;

/* ---- Local variables ---------------------------------------------------------------------- */

static VdlEvent *semA_g, *semB_g;
static VdlTask *pinger_g;
static volatile std::int64_t tickStartNs_g;
/* The tick routine's own time: samples while routineOn_g, then routineDone_g is signalled. */
static volatile bool routineOn_g;
static int routineCount_g;
static double routineUs_g[BENCH_TICK_SKIP + ROUTINE_SAMPLES];
static VdlEvent *routineDone_g;
/* The device interrupt: its semaphore, and the host semaphores of the source thread. */
static VdlEvent *deviceSem_g;
static sem_t deviceGo_g, deviceAck_g;

/* ---- The tick hook ----------------------------------------------------------------------- */

extern "C" void __real_vdl_timerTick(void);

extern "C" void __wrap_vdl_timerTick(void)
{
    std::int64_t start = bench_nowNs();
    tickStartNs_g = start;
    __real_vdl_timerTick();
    if (routineOn_g) {
        routineUs_g[routineCount_g++] = static_cast<double>(bench_nowNs() - start) / 1000.0;
        if (routineCount_g == BENCH_TICK_SKIP + ROUTINE_SAMPLES) {
            routineOn_g = false;
            vdlSemaSignal(routineDone_g);
        }
    }
}

/* ---- Local functions ---------------------------------------------------------------------- */

static void boot(VdlTaskFunc first)
{
    bench_pinThread(bench_cpu);
    vdlInit(first, nullptr, BENCH_PRIO, 0, 0);
}

/* Semaphore bounce: the partner waits on B and signals A, for ever. */
static void bouncePartner(void *)
{
    for (;;) {
        vdlSemaWait(semB_g, VDL_WAIT_FOREVER);
        vdlSemaSignal(semA_g);
    }
}

/* The bounce; with settle, the pinger first sleeps that many ticks, so every task made so far waits. */
static void bounceRun(const char *figure, std::uint32_t partnerPrio, std::uint32_t settle = 0)
{
    vdlTaskCreate(bouncePartner, nullptr, partnerPrio, 0);
    if (settle > 0) {
        vdlTaskSleep(settle);
    }
    bench_timeLoop(figure, [] {
        vdlSemaSignal(semB_g);
        vdlSemaWait(semA_g, VDL_WAIT_FOREVER);
    });
}

static void makeBounceSemas()
{
    semA_g = vdlSemaCreate(0);
    semB_g = vdlSemaCreate(0);
}

/* A task that never gets the processor in its benchmark; should it, it sleeps. */
static void filler(void *)
{
    for (;;) {
        vdlTaskSleep(LONG_TICKS);
    }
}

/*
 * A task that waits on semB_g behind the bounce partner, which is more important and so
 * takes every signal while it waits. Only when a tick's time slice catches the partner
 * between its signal and its wait does a signal reach this task: it hands the unit back
 * and stays away for a tick, so the bounce goes on.
 */
static void semaWaiter(void *)
{
    for (;;) {
        vdlSemaWait(semB_g, VDL_WAIT_FOREVER);
        vdlSemaSignal(semB_g);
        vdlTaskSleep(1);
    }
}

/* Creates count tasks at priorities 1, 2, ... (30 a priority); ends the run when one fails. */
static void createBelow(VdlTaskFunc func, int count)
{
    for (int i = 0; i < count; ++i) {
        if (vdlTaskCreate(func, nullptr, 1 + static_cast<std::uint32_t>(i / 30), 0) == nullptr) {
            bench_finish(1);
        }
    }
}

static void switchEqualFirst(void *)
{
    makeBounceSemas();
    bounceRun("switch_equal_round_trip_us", BENCH_PRIO);
    bench_finish(0);
}

/* The same bounce with 120 more tasks ready below the pair; they never get the processor. */
static void switchReadyBelowFirst(void *)
{
    makeBounceSemas();
    createBelow(filler, READY_BELOW);
    bounceRun("switch_120_ready_below_round_trip_us", BENCH_PRIO);
    bench_finish(0);
}

/* The bounce with 29 lower tasks waiting on the partner's semaphore beside it: 30 waiters. */
static void semaWaitersFirst(void *)
{
    makeBounceSemas();
    createBelow(semaWaiter, SEMA_WAITERS - 1);
    /* The partner and then the lower tasks run and wait before the first signal, which
       would otherwise go to a lower task while the partner has not started. */
    bounceRun("sema_30_waiters_round_trip_us", BENCH_PRIO, 2);
    bench_finish(0);
}

/* The higher task of the yield bounce: takes B, signals A, and waits again. */
static void yieldPartner(void *)
{
    for (;;) {
        vdlSemaWait(semB_g, VDL_WAIT_FOREVER);
        vdlSemaSignal(semA_g);
    }
}

/*
 * A partner one priority above, two ways: the plain bounce, where the partner gets the
 * processor only at the signaller's own wait (a task-level signal does not switch), and a
 * signal followed by vdlTaskYield, which hands the processor to the higher task at once;
 * the signaller then finds A signalled and goes on without waiting.
 */
static void switchPriorityFirst(void *)
{
    makeBounceSemas();
    bounceRun("switch_priority_at_wait_round_trip_us", BENCH_PRIO + 1);
    bench_finish(0);
}

static void switchPriorityYieldFirst(void *)
{
    makeBounceSemas();
    vdlTaskCreate(yieldPartner, nullptr, BENCH_PRIO + 1, 0);
    bench_timeLoop("switch_priority_yield_round_trip_us", [] {
        vdlSemaSignal(semB_g);
        vdlTaskYield();
        vdlSemaWait(semA_g, VDL_WAIT_FOREVER);
    });
    bench_finish(0);
}

/* Message bounce: one 80-byte buffer sent back and forth between two equal tasks. */
static void messagePartner(void *)
{
    for (;;) {
        void *m = vdlMessageWait(VDL_WAIT_FOREVER);
        vdlMessageSend(m, pinger_g);
    }
}

static void messageFirst(void *)
{
    pinger_g = vdlTaskGetCurrent();
    VdlTask *partner = vdlTaskCreate(messagePartner, nullptr, BENCH_PRIO, 0);
    static void *buf;
    buf = vdlMessageAlloc();
    static VdlTask *to;
    to = partner;
    bench_timeLoop("message_round_trip_us", [] {
        vdlMessageSend(buf, to);
        buf = vdlMessageWait(VDL_WAIT_FOREVER);
    });
    bench_finish(0);
}

/* Tick to task: notes one wake-up just after the woken task got the processor. */
struct TickSamples {
    std::vector<double> fromExpiry, fromRoutine;
};

static void noteWakeUp(TickSamples *samples, int i)
{
    std::int64_t now = bench_nowNs();
    if (i >= BENCH_TICK_SKIP) {
        samples->fromExpiry.push_back(static_cast<double>(now - host_timerLastDeadlineNs()) / 1000.0);
        samples->fromRoutine.push_back(static_cast<double>(now - tickStartNs_g) / 1000.0);
    }
}

static void emitWakeUps(const char *way, const TickSamples &samples)
{
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "tick_to_task_%s", way);
    bench_emitSpread(prefix, samples.fromExpiry);
    std::snprintf(prefix, sizeof prefix, "tick_routine_to_task_%s_median_us", way);
    bench_emit(prefix, bench_quantile(samples.fromRoutine, 0.5));
    std::snprintf(prefix, sizeof prefix, "tick_routine_to_task_%s_p99_us", way);
    bench_emit(prefix, bench_quantile(samples.fromRoutine, 0.99));
}

/* The task sleeps one tick at a time: the tick itself makes it ready. */
static void tickToSleeperFirst(void *)
{
    static TickSamples samples;
    vdlTaskSleep(1);
    for (int i = 0; i < BENCH_TICK_SKIP + BENCH_TICK_SAMPLES; ++i) {
        vdlTaskSleep(1);
        noteWakeUp(&samples, i);
    }
    emitWakeUps("sleep", samples);
    bench_finish(0);
}

/* The task waits on a semaphore that a periodic kernel timer signals in every tick. */
static void tickToTimerWaiterFirst(void *)
{
    static TickSamples samples;
    semA_g = vdlSemaCreate(0);
    VdlTimer *timer = vdlTimerCreate();
    vdlTimerSet(timer, semA_g, 1, 1);
    vdlTimerStart(timer);
    for (int i = 0; i < BENCH_TICK_SKIP + BENCH_TICK_SAMPLES; ++i) {
        vdlSemaWait(semA_g, VDL_WAIT_FOREVER);
        noteWakeUp(&samples, i);
    }
    emitWakeUps("timer", samples);
    bench_finish(0);
}

/*
 * Tick accuracy: 30 s of vdlTaskSleep(1) against the monotonic clock. The tick is paced
 * on absolute deadlines, so the count of ticks against the host's clock (the drift) shows
 * only ticks lost; how late each wake-up comes shows in the intervals between them and in
 * the lateness of each behind its tick's deadline.
 */
static void tickAccuracyFirst(void *)
{
    vdlTaskSleep(1);  /* start right behind a tick */
    std::vector<std::int64_t> at(ACCURACY_TICKS + 1);
    std::vector<double> late(ACCURACY_TICKS);
    std::uint32_t k0 = tickCounter_g;
    at[0] = bench_nowNs();
    for (int i = 1; i <= ACCURACY_TICKS; ++i) {
        vdlTaskSleep(1);
        at[i] = bench_nowNs();
        late[i - 1] = static_cast<double>(at[i] - host_timerLastDeadlineNs()) / 1000.0;
    }
    std::uint32_t ticks = tickCounter_g - k0;
    double hostNs = static_cast<double>(at[ACCURACY_TICKS] - at[0]);
    double kernelNs = static_cast<double>(ticks) * 25e6;
    bench_emit("tick_period_ms", hostNs / static_cast<double>(ticks) / 1e6);
    bench_emit("tick_drift_percent", (kernelNs - hostNs) / hostNs * 100.0);

    std::vector<double> interval;
    double sum = 0;
    for (int i = 1; i <= ACCURACY_TICKS; ++i) {
        interval.push_back(static_cast<double>(at[i] - at[i - 1]) / 1000.0);
        sum += interval.back();
    }
    double mean = sum / static_cast<double>(interval.size());
    double var = 0;
    for (double d : interval) {
        var += (d - mean) * (d - mean);
    }
    bench_emit("sleep1_jitter_stddev_us", std::sqrt(var / static_cast<double>(interval.size())));
    bench_emit("sleep1_interval_min_us", bench_quantile(interval, 0.0));
    bench_emit("sleep1_interval_p99_us", bench_quantile(interval, 0.99));
    bench_emit("sleep1_interval_max_us", bench_quantile(interval, 1.0));
    bench_emit("sleep1_late_median_us", bench_quantile(late, 0.5));
    bench_emit("sleep1_late_p99_us", bench_quantile(late, 0.99));
    bench_emit("sleep1_late_max_us", bench_quantile(late, 1.0));
    bench_finish(0);
}

/* Idle cost: the process's CPU time while every task waits. */
static void idleFirst(void *)
{
    vdlTaskSleep(IDLE_SETTLE_TICKS);
    std::int64_t c0 = bench_cpuNs();
    std::int64_t w0 = bench_nowNs();
    vdlTaskSleep(IDLE_TICKS);
    std::int64_t c1 = bench_cpuNs();
    std::int64_t w1 = bench_nowNs();
    bench_emit("idle_cpu_percent", static_cast<double>(c1 - c0) / static_cast<double>(w1 - w0) * 100.0);
    bench_finish(0);
}


/* The tick routine's own time: the measuring task waits (it does not sleep) until the hook has its samples. */
static void timeTickRoutine(const char *figure)
{
    routineDone_g = vdlSemaCreate(0);
    vdlTaskSleep(2);  /* whatever was just created runs and settles first */
    routineCount_g = 0;
    routineOn_g = true;
    vdlSemaWait(routineDone_g, VDL_WAIT_FOREVER);
    std::vector<double> us(routineUs_g + BENCH_TICK_SKIP, routineUs_g + BENCH_TICK_SKIP + ROUTINE_SAMPLES);
    char name[96];
    std::snprintf(name, sizeof name, "%s_median_us", figure);
    bench_emit(name, bench_quantile(us, 0.5));
    std::snprintf(name, sizeof name, "%s_p99_us", figure);
    bench_emit(name, bench_quantile(us, 0.99));
    bench_finish(0);
}

static void tickRoutineBareFirst(void *)
{
    timeTickRoutine("tick_routine_bare");
}

static void tickRoutineSleepersFirst(void *)
{
    createBelow(filler, ROUTINE_SLEEPERS);
    timeTickRoutine("tick_routine_126_sleepers");
}

static void tickRoutineTimersFirst(void *)
{
    VdlEvent *sem = vdlSemaCreate(0);
    int running = 0;
    while (VdlTimer *timer = vdlTimerCreate()) {
        vdlTimerSet(timer, sem, LONG_TICKS, LONG_TICKS);
        vdlTimerStart(timer);
        ++running;
    }
    bench_emit("tick_routine_timers_running", running);
    timeTickRoutine("tick_routine_all_timers");
}

/* Device interrupt: the routine, the handling task, and the source thread. */
static void deviceRoutine(void)
{
    vdlSemaSignal(deviceSem_g);
}

static volatile int deviceHandled_g;

/* The idle task's hook: answers the source once the task has handled an interrupt and waits again. */
static void deviceIdleHook(void)
{
    if (deviceHandled_g != 0) {
        deviceHandled_g = 0;
        sem_post(&deviceAck_g);
    }
}

/* The task answers itself or leaves it to the idle task's hook. */
static bool deviceTaskAnswers_g;

static void deviceFirst(void *)
{
    deviceSem_g = vdlSemaCreate(0);
    if (!deviceTaskAnswers_g) {
        vdlIdleSetHook(deviceIdleHook);
    }
    sem_post(&deviceGo_g);
    for (;;) {
        vdlSemaWait(deviceSem_g, VDL_WAIT_FOREVER);
        if (deviceTaskAnswers_g) {
            sem_post(&deviceAck_g);
        } else {
            deviceHandled_g = 1;
        }
    }
}

static void *deviceSource(void *)
{
    bench_pinThread(bench_cpu);
    while (sem_wait(&deviceGo_g) != 0) {
    }
    bench_timeLoop(deviceTaskAnswers_g ? "device_interrupt_task_answers_round_trip_us"
                                       : "device_interrupt_to_waiting_task_round_trip_us", [] {
        arch_executeInterrupt(deviceRoutine);
        while (sem_wait(&deviceAck_g) != 0) {
        }
    });
    bench_finish(0);
}

/* Create + run + end: an empty task of higher priority, which runs at once and ends. */
static void emptyTask(void *) {}

static void createFirst(void *)
{
    bench_timeLoop("task_create_run_end_us", [] {
        if (vdlTaskCreate(emptyTask, nullptr, BENCH_PRIO + 1, 0) == nullptr) {
            bench_finish(1);
        }
    });
    bench_finish(0);
}

/* In bursts: 16 higher tasks each start and wait at a gate, then all pass it and end. */
static VdlEvent *gate_g, *ended_g;

static void gatedTask(void *)
{
    vdlSemaWait(gate_g, VDL_WAIT_FOREVER);
    vdlSemaSignal(ended_g);
}

static void createBurstFirst(void *)
{
    gate_g = vdlSemaCreate(0);
    ended_g = vdlSemaCreate(0);
    std::int64_t countFrom = bench_nowNs() + BENCH_WARMUP_NS;
    std::int64_t t0 = 0;
    long tasks = 0;
    for (;;) {
        for (int i = 0; i < BURST; ++i) {
            if (vdlTaskCreate(gatedTask, nullptr, BENCH_PRIO + 1, 0) == nullptr) {
                bench_finish(1);
            }
        }
        for (int i = 0; i < BURST; ++i) {
            vdlSemaSignal(gate_g);
        }
        for (int i = 0; i < BURST; ++i) {
            vdlSemaWait(ended_g, VDL_WAIT_FOREVER);
        }
        std::int64_t now = bench_nowNs();
        if (t0 == 0) {
            t0 = now >= countFrom ? now : 0;
            continue;
        }
        tasks += BURST;
        if (now - t0 >= BENCH_LOOP_NS) {
            bench_emit("task_create_burst16_us", static_cast<double>(now - t0) / 1000.0 / static_cast<double>(tasks));
            bench_finish(0);
        }
    }
}

/* Start-up: from the benchmark process's main to its first task. */
static void startupFirst(void *)
{
    bench_emit("startup_to_first_task_us", static_cast<double>(bench_nowNs() - bench_mainNs) / 1000.0);
    bench_finish(0);
}

/* ---- Exported functions -------------------------------------------------------------------- */

void bench_switchEqual(void)
{
    boot(switchEqualFirst);
    bench_finish(1);
}

void bench_switchPriority(void)
{
    boot(switchPriorityFirst);
    bench_finish(1);
}

void bench_switchPriorityYield(void)
{
    boot(switchPriorityYieldFirst);
    bench_finish(1);
}

void bench_switchReadyBelow(void)
{
    boot(switchReadyBelowFirst);
    bench_finish(1);
}

void bench_semaWaiters(void)
{
    boot(semaWaitersFirst);
    bench_finish(1);
}

void bench_tickRoutineBare(void)
{
    boot(tickRoutineBareFirst);
    bench_finish(1);
}

void bench_tickRoutineSleepers(void)
{
    boot(tickRoutineSleepersFirst);
    bench_finish(1);
}

void bench_tickRoutineTimers(void)
{
    boot(tickRoutineTimersFirst);
    bench_finish(1);
}

void bench_deviceInterruptAnswer(void)
{
    deviceTaskAnswers_g = true;
    bench_deviceInterrupt();
}

void bench_deviceInterrupt(void)
{
    sem_init(&deviceGo_g, 0, 0);
    sem_init(&deviceAck_g, 0, 0);
    pthread_t source;
    if (pthread_create(&source, nullptr, deviceSource, nullptr) != 0) {
        bench_finish(1);
    }
    boot(deviceFirst);
    bench_finish(1);
}

void bench_createRunEnd(void)
{
    boot(createFirst);
    bench_finish(1);
}

void bench_createBurst(void)
{
    boot(createBurstFirst);
    bench_finish(1);
}

void bench_startup(void)
{
    boot(startupFirst);
    bench_finish(1);
}

void bench_message(void)
{
    boot(messageFirst);
    bench_finish(1);
}

void bench_tickToSleeper(void)
{
    boot(tickToSleeperFirst);
    bench_finish(1);
}

void bench_tickToTimerWaiter(void)
{
    boot(tickToTimerWaiterFirst);
    bench_finish(1);
}

void bench_tickAccuracy(void)
{
    boot(tickAccuracyFirst);
    bench_finish(1);
}

void bench_idleCost(void)
{
    boot(idleFirst);
    bench_finish(1);
}
