/*
 * raw.cpp - the raw limits, measured with plain host threads and nothing of the kernel.
 *
 * Hand-off: thread A posts B's semaphore and waits on its own; B waits on its own and
 * posts A's. One round trip is two hand-offs, the same work as one task-level switch
 * round trip of the kernel (each switch wakes one parked thread and parks another), so
 * the kernel's switch figures are printed as ratios to the same-processor one.
 *
 * Timer to thread: a pacer thread sleeps to absolute deadlines one tick apart and posts a
 * semaphore at each; a waiter takes it and notes how long after the deadline it runs.
 * Both are plain threads on one processor, as a program would write them: this is the
 * least a timer expiry can cost before a woken thread runs. The plain figure keeps the
 * host's default timer slack (a sleep may end up to 50 us late); the fine one gives the
 * pacer the finest timer precision, as the port asks for its tick (host_clock.cpp), and is
 * the like-for-like limit of the kernel's tick-to-task figures.
 */
#include "bench.h"

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <vector>

/* ---- Local variables ---------------------------------------------------------------------- */

static sem_t semA_g, semB_g;
static volatile bool stop_g;
static int cpuB_g = -1;

/* ---- Local functions ---------------------------------------------------------------------- */

static void *partner(void *)
{
    if (cpuB_g >= 0) {
        bench_pinThread(cpuB_g);
    }
    for (;;) {
        sem_wait(&semB_g);
        if (stop_g) {
            return nullptr;
        }
        sem_post(&semA_g);
    }
}

/* Runs the ping-pong with A on cpuA and B on cpuB (-1: anywhere) and emits its figure. */
static void pingPong(const char *figure, int cpuA, int cpuB)
{
    sem_init(&semA_g, 0, 0);
    sem_init(&semB_g, 0, 0);
    cpuB_g = cpuB;
    if (cpuA >= 0) {
        bench_pinThread(cpuA);
    }
    pthread_t t;
    pthread_create(&t, nullptr, partner, nullptr);

    bench_timeLoop(figure, [] {
        sem_post(&semB_g);
        sem_wait(&semA_g);
    });
    stop_g = true;
    sem_post(&semB_g);
    pthread_join(t, nullptr);
}

/* The pacer of the timer-to-thread limit: posts semB_g at every deadline. */
static std::atomic<std::int64_t> deadline_g{0};
static bool fineSlack_g;

static void *pacer(void *)
{
    bench_pinThread(bench_cpu);
    if (fineSlack_g) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < BENCH_TICK_SKIP + BENCH_TICK_SAMPLES; ++i) {
        next.tv_nsec += BENCH_TICK_NS;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        deadline_g.store(next.tv_sec * 1000000000LL + next.tv_nsec);
        sem_post(&semB_g);
    }
    return nullptr;
}

/* ---- Exported functions -------------------------------------------------------------------- */

void bench_rawSameCpu(void)
{
    pingPong("raw_same_cpu_round_trip_us", bench_cpu, bench_cpu);
}

void bench_rawTimerToThread(bool fine)
{
    fineSlack_g = fine;
    sem_init(&semB_g, 0, 0);
    bench_pinThread(bench_cpu);
    pthread_t t;
    pthread_create(&t, nullptr, pacer, nullptr);
    std::vector<double> us;
    for (int i = 0; i < BENCH_TICK_SKIP + BENCH_TICK_SAMPLES; ++i) {
        sem_wait(&semB_g);
        std::int64_t now = bench_nowNs();
        if (i >= BENCH_TICK_SKIP) {
            us.push_back(static_cast<double>(now - deadline_g.load()) / 1000.0);
        }
    }
    pthread_join(t, nullptr);
    bench_emitSpread(fine ? "raw_fine_timer_to_thread" : "raw_timer_to_thread", us);
}

void bench_rawCrossCpu(void)
{
    pingPong("raw_cross_cpu_round_trip_us", bench_firstCpu(), bench_lastCpu());
}

void bench_rawUnpinned(void)
{
    pingPong("raw_unpinned_round_trip_us", -1, -1);
}
