/*
 * raw.cpp - the raw limits, measured with plain host threads and nothing of the kernel.
 *
 * Hand-off: thread A posts B's semaphore and waits on its own; B waits on its own and
 * posts A's. One round trip is two hand-offs, the same work as one task-level switch
 * round trip of the kernel (each switch wakes one parked thread and parks another), so
 * the kernel's switch figures are printed as ratios to the same-processor one.
 *
 * Ring of three: A posts B, B posts C, C posts A, all on the benchmark's processor: one
 * round is three hand-offs, the host's share of a device interrupt to a waiting task that
 * the idle task answers (thread -> task -> idle task -> thread).
 *
 * Timer to thread: a pacer thread sleeps to absolute deadlines one tick apart and posts a
 * semaphore at each; a waiter takes it and notes how long after the deadline it runs.
 * Both are plain threads on one processor, as a program would write them: this is the
 * least a timer expiry can cost before a woken thread runs. The plain figure keeps the
 * host's default timer slack (a sleep may end up to 50 us late); the fine one gives the
 * pacer the finest timer precision, as the port asks for its tick (host_clock.cpp), and is
 * the like-for-like limit of the kernel's tick-to-task figures. The pacer also notes when
 * it posts: from the post to the waiter running is the raw part of the path that starts
 * where the kernel's tick routine starts (its tick-routine-to-task figures).
 *
 * Thread creation: pthread_create + pthread_join of an empty thread on the benchmark's
 * processor, one at a time and in bursts of 16 threads alive at once (each waits at a
 * gate until all 16 exist): what a program pays to run a function on a thread of its own.
 *
 * Footprint: the threads and resident memory of demo_two_tasks, an idle program of two
 * tasks, one second after it started.
 */
#include "bench.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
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
static std::atomic<std::int64_t> postNs_g{0};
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
        postNs_g.store(bench_nowNs());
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
    std::vector<double> us, fromPost;
    for (int i = 0; i < BENCH_TICK_SKIP + BENCH_TICK_SAMPLES; ++i) {
        sem_wait(&semB_g);
        std::int64_t now = bench_nowNs();
        if (i >= BENCH_TICK_SKIP) {
            us.push_back(static_cast<double>(now - deadline_g.load()) / 1000.0);
            fromPost.push_back(static_cast<double>(now - postNs_g.load()) / 1000.0);
        }
    }
    pthread_join(t, nullptr);
    const char *prefix = fine ? "raw_fine_timer_to_thread" : "raw_timer_to_thread";
    bench_emitSpread(prefix, us);
    std::string name = std::string(prefix) + "_from_post_median_us";
    bench_emit(name.c_str(), bench_quantile(fromPost, 0.5));
    name = std::string(prefix) + "_from_post_p99_us";
    bench_emit(name.c_str(), bench_quantile(fromPost, 0.99));
}

void bench_rawCrossCpu(void)
{
    /* Under a one-processor taskset both threads share it: the label says so. */
    int other = bench_lastCpu() != bench_cpu ? bench_lastCpu() : bench_firstCpu();
    pingPong(other != bench_cpu ? "raw_cross_cpu_round_trip_us" : "raw_cross_cpu_one_cpu_only_round_trip_us",
             bench_cpu, other);
}

void bench_rawUnpinned(void)
{
    pingPong("raw_unpinned_round_trip_us", -1, -1);
}

/* ---- Ring of three ---------------------------------------------------------------------- */

static sem_t semC_g;

static void *ringB(void *)
{
    bench_pinThread(bench_cpu);
    for (;;) {
        sem_wait(&semB_g);
        sem_post(&semC_g);
    }
}

static void *ringC(void *)
{
    bench_pinThread(bench_cpu);
    for (;;) {
        sem_wait(&semC_g);
        sem_post(&semA_g);
    }
}

void bench_rawRing3(void)
{
    sem_init(&semA_g, 0, 0);
    sem_init(&semB_g, 0, 0);
    sem_init(&semC_g, 0, 0);
    bench_pinThread(bench_cpu);
    pthread_t b, c;
    pthread_create(&b, nullptr, ringB, nullptr);
    pthread_create(&c, nullptr, ringC, nullptr);
    bench_timeLoop("raw_same_cpu_ring3_round_trip_us", [] {
        sem_post(&semB_g);
        sem_wait(&semA_g);
    });
    /* The process ends with the two threads waiting. */
}

/* ---- Thread creation ---------------------------------------------------------------------- */

static void *emptyThread(void *)
{
    return nullptr;
}

void bench_rawThreadCreate(void)
{
    bench_pinThread(bench_cpu);
    bench_timeLoop("raw_thread_create_join_us", [] {
        pthread_t t;
        if (pthread_create(&t, nullptr, emptyThread, nullptr) == 0) {
            pthread_join(t, nullptr);
        }
    });
}

static void *gatedThread(void *)
{
    sem_wait(&semA_g);
    return nullptr;
}

void bench_rawThreadBurst(void)
{
    static const int kBurst = 16;
    bench_pinThread(bench_cpu);
    sem_init(&semA_g, 0, 0);
    std::int64_t countFrom = bench_nowNs() + BENCH_WARMUP_NS;
    std::int64_t t0 = 0;
    long threads = 0;
    for (;;) {
        pthread_t t[kBurst];
        for (pthread_t &one : t) {
            pthread_create(&one, nullptr, gatedThread, nullptr);
        }
        for (int i = 0; i < kBurst; ++i) {
            sem_post(&semA_g);
        }
        for (pthread_t &one : t) {
            pthread_join(one, nullptr);
        }
        std::int64_t now = bench_nowNs();
        if (t0 == 0) {
            t0 = now >= countFrom ? now : 0;
            continue;
        }
        threads += kBurst;
        if (now - t0 >= BENCH_LOOP_NS) {
            bench_emit("raw_thread_burst16_us", static_cast<double>(now - t0) / 1000.0 / static_cast<double>(threads));
            return;
        }
    }
}

/* ---- Footprint ------------------------------------------------------------------------------ */

/* The value of one "<key>: <number>" line of /proc/<pid>/status, or -1. */
static long statusValue(pid_t pid, const char *key)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    long value = -1;
    char line[256];
    std::size_t n = std::strlen(key);
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return value;
}

void bench_idleFootprint(void)
{
    /* The program sits beside this one: <build>/bench/vandrel_bench and <build>/bin/. */
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return;
    }
    self[n] = '\0';
    std::string program(self);
    program = program.substr(0, program.rfind('/'));
    program = program.substr(0, program.rfind('/')) + "/bin/demo_two_tasks";
    bench_pinThread(bench_cpu);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(program.c_str(), "demo_two_tasks", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return;
    }
    sleep(1);
    long threads = statusValue(pid, "Threads");
    long rss = statusValue(pid, "VmRSS");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (threads > 0 && rss > 0) {
        bench_emit("idle_two_tasks_threads", static_cast<double>(threads));
        bench_emit("idle_two_tasks_rss_kb", static_cast<double>(rss));
    }
}
