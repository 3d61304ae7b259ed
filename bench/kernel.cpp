/*
 * kernel.cpp - benchmarks that boot the kernel (built without the service layer).
 *
 * Each one starts the kernel with a first task that measures and then ends the process;
 * none returns. Pinned variants pin the whole process to one processor before the kernel
 * starts (every host thread of the port inherits it).
 *
 * The tick-to-task path needs a moment in the tick itself: the program is linked with
 * --wrap=vdl_timerTick, so the port's timer interrupt runs __wrap_vdl_timerTick below,
 * which runs the kernel's tick and then, while armed, notes the time and queues a
 * software interrupt at interrupt level.
 */
#include "bench.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vdl.h"

/* ---- Local definitions -------------------------------------------------------------------- */

/** Priority of the measuring task; partners sit at it or one above. */
static const std::uint32_t BENCH_PRIO = 10;
/** The software interrupt that the tick queues. */
static const std::uint32_t TICK_SOFTINT = 3;
/** Ticks sampled by the tick-to-task benchmark (the first few are dropped). */
static const int TICK_SAMPLES = 240;
static const int TICK_SKIP = 10;
/** Wake-ups of vdlTaskSleep(1) over which the tick's accuracy is measured: 30 s. */
static const int ACCURACY_TICKS = 30 * ARCH_TICKS_PER_SECOND;
/** Ticks of the idle-cost window: 5 s, after 1 s to settle. */
static const std::uint32_t IDLE_SETTLE_TICKS = 40;
static const std::uint32_t IDLE_TICKS = 200;

/* ---- Local variables ---------------------------------------------------------------------- */

static VdlEvent *semA_g, *semB_g;
static VdlTask *pinger_g;
static volatile bool tickArmed_g;
static volatile std::int64_t tickAt_g;

/* ---- The tick hook ----------------------------------------------------------------------- */

extern "C" void __real_vdl_timerTick(void);

extern "C" void __wrap_vdl_timerTick(void)
{
    __real_vdl_timerTick();
    if (tickArmed_g) {
        tickAt_g = bench_nowNs();
        vdlSoftInt(TICK_SOFTINT, 0);
    }
}

/* ---- Local functions ---------------------------------------------------------------------- */

static void boot(VdlTaskFunc first, bool pinned)
{
    if (pinned) {
        bench_pinThread(bench_firstCpu());
    }
    vdlInit(first, nullptr, BENCH_PRIO, 0, 0);
}

static double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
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

static void switchEqualPinnedFirst(void *)
{
    bounceRun("switch_equal_pinned_round_trip_us", BENCH_PRIO);
}

static void switchPriorityFirst(void *)
{
    bounceRun("switch_priority_round_trip_us", BENCH_PRIO + 1);
}

static void switchPriorityPinnedFirst(void *)
{
    bounceRun("switch_priority_pinned_round_trip_us", BENCH_PRIO + 1);
}

/* Message bounce: one 80-byte buffer sent back and forth between two equal tasks. */
static void messagePartner(void *)
{
    for (;;) {
        void *m = vdlMessageWait(VDL_WAIT_FOREVER);
        vdlMessageSend(m, pinger_g);
    }
}

static void messageRun(const char *figure)
{
    pinger_g = vdlTaskGetCurrent();
    VdlTask *partner = vdlTaskCreate(messagePartner, nullptr, BENCH_PRIO, 0);
    static void *buf;
    buf = vdlMessageAlloc();
    static VdlTask *to;
    to = partner;
    bench_timeLoop(figure, [] {
        vdlMessageSend(buf, to);
        buf = vdlMessageWait(VDL_WAIT_FOREVER);
    });
    bench_finish(0);
}

static void messageFirst(void *)
{
    messageRun("message_round_trip_us");
}

static void messagePinnedFirst(void *)
{
    messageRun("message_pinned_round_trip_us");
}

/* Tick to task: the tick queues a software interrupt whose handler signals semA_g. */
static void tickHandler(std::uint32_t)
{
    vdlSemaSignal(semA_g);
}

static void tickToTaskFirst(void *)
{
    semA_g = vdlSemaCreate(0);
    vdlSoftIntSetHandler(TICK_SOFTINT, tickHandler);
    std::vector<double> us;
    us.reserve(TICK_SAMPLES);
    tickArmed_g = true;
    for (int i = 0; i < TICK_SAMPLES; ++i) {
        vdlSemaWait(semA_g, VDL_WAIT_FOREVER);
        std::int64_t now = bench_nowNs();
        if (i >= TICK_SKIP) {
            us.push_back(static_cast<double>(now - tickAt_g) / 1000.0);
        }
    }
    tickArmed_g = false;
    bench_emit("tick_to_task_min_us", percentile(us, 0.0));
    bench_emit("tick_to_task_median_us", percentile(us, 0.5));
    bench_emit("tick_to_task_max_us", percentile(us, 1.0));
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
    bench_emit("sleep1_interval_min_us", percentile(interval, 0.0));
    bench_emit("sleep1_interval_max_us", percentile(interval, 1.0));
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

void bench_switchEqual(bool pinned)
{
    boot(pinned ? switchEqualPinnedFirst : switchEqualFirst, pinned);
    bench_finish(1);
}

void bench_switchPriority(bool pinned)
{
    boot(pinned ? switchPriorityPinnedFirst : switchPriorityFirst, pinned);
    bench_finish(1);
}

void bench_message(bool pinned)
{
    boot(pinned ? messagePinnedFirst : messageFirst, pinned);
    bench_finish(1);
}

void bench_tickToTask(void)
{
    boot(tickToTaskFirst, false);
    bench_finish(1);
}

void bench_tickAccuracy(void)
{
    boot(tickAccuracyFirst, false);
    bench_finish(1);
}

void bench_idleCost(void)
{
    boot(idleFirst, false);
    bench_finish(1);
}
