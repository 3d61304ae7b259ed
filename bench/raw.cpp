/*
 * raw.cpp - the raw limit: two plain host threads handing a POSIX semaphore back and forth.
 *
 * Thread A posts B's semaphore and waits on its own; B waits on its own and posts A's.
 * One round trip is two hand-offs, the same work as one task-level switch round trip of
 * the kernel (each switch wakes one parked thread and parks another), so the kernel's
 * figures are printed as ratios to these.
 */
#include "bench.h"

#include <pthread.h>
#include <semaphore.h>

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

/* ---- Exported functions -------------------------------------------------------------------- */

void bench_rawSameCpu(void)
{
    int cpu = bench_firstCpu();
    pingPong("raw_same_cpu_round_trip_us", cpu, cpu);
}

void bench_rawCrossCpu(void)
{
    pingPong("raw_cross_cpu_round_trip_us", bench_firstCpu(), bench_lastCpu());
}

void bench_rawUnpinned(void)
{
    pingPong("raw_unpinned_round_trip_us", -1, -1);
}
