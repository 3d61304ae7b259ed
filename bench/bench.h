/*
 * bench.h - what the benchmarks share.
 *
 * Every benchmark runs in a process of its own (the driver in main.cpp starts this program
 * again with "--one <benchmark>") and writes one line per figure to standard output:
 *
 *     <figure> <value>
 *
 * The driver runs each benchmark several times and prints the median of every figure.
 * Times are in microseconds unless a figure's name says otherwise.
 *
 * Processor. Every benchmark whose figure is compared with a same-processor limit runs on
 * the one processor the driver chose (bench_cpu): the raw ones pin their two threads to it,
 * the kernel ones start the kernel on it, and the port keeps the whole process on the
 * processor it starts on. So the kernel's figures and their raw limits share a processor.
 */
#ifndef VANDREL_BENCH_H
#define VANDREL_BENCH_H

#include <cstdint>
#include <vector>

/** Monotonic time in nanoseconds. */
std::int64_t bench_nowNs(void);

/** bench_nowNs() at the start of main (the start-up benchmark's origin). */
extern std::int64_t bench_mainNs;

/** Process CPU time (all threads) in nanoseconds. */
std::int64_t bench_cpuNs(void);

/** Writes "<figure> <value>\n" to standard output in one call (safe from any thread). */
void bench_emit(const char *figure, double value);

/** Flushes and ends the process with code (kernel benchmarks end this way). */
[[noreturn]] void bench_finish(int code);

/** The first and the last processor this process may run on. */
int bench_firstCpu(void);
int bench_lastCpu(void);

/** Pins the calling thread (0: the whole process's main thread) to one processor. */
void bench_pinThread(int cpu);

/** The processor the same-processor benchmarks run on (the driver's choice). */
extern int bench_cpu;

/** The q-quantile (0..1, nearest rank) of the samples; 0 when there are none. */
double bench_quantile(std::vector<double> samples, double q);

/**
 * Emits <prefix>_min_us, _median_us, _p99_us and _max_us of the samples (microseconds).
 */
void bench_emitSpread(const char *prefix, const std::vector<double> &us);

/** Timer period of the tick benchmarks, the kernel's tick, in nanoseconds. */
constexpr std::int64_t BENCH_TICK_NS = 25000000;
/** Ticks sampled by each tick benchmark, after BENCH_TICK_SKIP that are dropped. */
constexpr int BENCH_TICK_SAMPLES = 400;
constexpr int BENCH_TICK_SKIP = 10;

/** How long each round-trip loop runs once warmed up, in nanoseconds. */
constexpr std::int64_t BENCH_LOOP_NS = 1000000000;
/** Warm-up before a round-trip loop starts counting, in nanoseconds. */
constexpr std::int64_t BENCH_WARMUP_NS = 200000000;

/*
 * Calls step() until BENCH_LOOP_NS have passed after the warm-up; emits the mean time of
 * one step in microseconds.
 */
template <typename Step>
inline void bench_timeLoop(const char *figure, Step step)
{
    std::int64_t countFrom = bench_nowNs() + BENCH_WARMUP_NS;
    std::int64_t t0 = 0;
    long rounds = 0;
    for (;;) {
        step();
        std::int64_t now = bench_nowNs();
        if (t0 == 0) {
            if (now >= countFrom) {
                t0 = now;
            }
            continue;
        }
        ++rounds;
        if (now - t0 >= BENCH_LOOP_NS) {
            bench_emit(figure, static_cast<double>(now - t0) / 1000.0 / static_cast<double>(rounds));
            return;
        }
    }
}

/* ---- The benchmarks, one entry per process ------------------------------------------------ */

/** Two plain host threads handing a POSIX semaphore back and forth. */
void bench_rawSameCpu(void);
void bench_rawCrossCpu(void);
void bench_rawUnpinned(void);
/** Three plain threads passing a POSIX semaphore round a ring. */
void bench_rawRing3(void);
/**
 * A plain thread paced on absolute deadlines posting a semaphore another one waits on;
 * fine: the pacer with the host's finest timer precision.
 */
void bench_rawTimerToThread(bool fine);
/** pthread_create + pthread_join of an empty thread, one at a time and in bursts of 16. */
void bench_rawThreadCreate(void);
void bench_rawThreadBurst(void);
/** The threads and resident memory of an idle two-task program (demo_two_tasks) after 1 s. */
void bench_idleFootprint(void);

/** Kernel benchmarks: each boots the kernel and never returns. */
[[noreturn]] void bench_switchEqual(void);
[[noreturn]] void bench_switchPriority(void);
[[noreturn]] void bench_switchPriorityYield(void);
[[noreturn]] void bench_switchReadyBelow(void);
[[noreturn]] void bench_semaWaiters(void);
[[noreturn]] void bench_tickRoutineBare(void);
[[noreturn]] void bench_tickRoutineSleepers(void);
[[noreturn]] void bench_tickRoutineTimers(void);
[[noreturn]] void bench_deviceInterrupt(void);
[[noreturn]] void bench_deviceInterruptAnswer(void);
[[noreturn]] void bench_createRunEnd(void);
[[noreturn]] void bench_createBurst(void);
[[noreturn]] void bench_startup(void);
[[noreturn]] void bench_message(void);
[[noreturn]] void bench_tickToSleeper(void);
[[noreturn]] void bench_tickToTimerWaiter(void);
[[noreturn]] void bench_tickAccuracy(void);
[[noreturn]] void bench_idleCost(void);

#endif
