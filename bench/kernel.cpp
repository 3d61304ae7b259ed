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
 */
#include "bench.h"

#include <cmath>
#include <cstdio>
#include <vector>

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

/* ---- Local variables ---------------------------------------------------------------------- */

static VdlEvent *semA_g, *semB_g;
static VdlTask *pinger_g;
static volatile std::int64_t tickStartNs_g;

/* ---- The tick hook ----------------------------------------------------------------------- */

extern "C" void __real_vdl_timerTick(void);

extern "C" void __wrap_vdl_timerTick(void)
{
    tickStartNs_g = bench_nowNs();
    __real_vdl_timerTick();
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

static void bounceRun(const char *figure, std::uint32_t partnerPrio)
{
    semA_g = vdlSemaCreate(0);
    semB_g = vdlSemaCreate(0);
    vdlTaskCreate(bouncePartner, nullptr, partnerPrio, 0);
    bench_timeLoop(figure, [] {
        vdlSemaSignal(semB_g);
        vdlSemaWait(semA_g, VDL_WAIT_FOREVER);
    });
    bench_finish(0);
}

static void switchEqualFirst(void *)
{
    bounceRun("switch_equal_round_trip_us", BENCH_PRIO);
}

static void switchPriorityFirst(void *)
{
    bounceRun("switch_priority_round_trip_us", BENCH_PRIO + 1);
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

/* Tick accuracy: 30 s of vdlTaskSleep(1) against the monotonic clock. */
static void tickAccuracyFirst(void *)
{
    vdlTaskSleep(1);  /* start right behind a tick */
    std::vector<std::int64_t> at(ACCURACY_TICKS + 1);
    std::uint32_t k0 = tickCounter_g;
    at[0] = bench_nowNs();
    for (int i = 1; i <= ACCURACY_TICKS; ++i) {
        vdlTaskSleep(1);
        at[i] = bench_nowNs();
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
