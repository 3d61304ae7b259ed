/*
 * common.cpp - clocks, output and processor pinning for the benchmarks.
 */
#include "bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

int bench_cpu = 0;
std::int64_t bench_mainNs = 0;

std::int64_t bench_nowNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The LL constant makes the product 64 bits wide: 3 s and 5 ns give 3000000005, too big for a
    // signed 32-bit integer.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::int64_t bench_cpuNs(void)
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void bench_emit(const char *figure, double value)
{
    char line[160];
    int n = std::snprintf(line, sizeof line, "%s %.4f\n", figure, value);
    if (n > 0 && write(1, line, static_cast<std::size_t>(n)) < 0) {
        /* nothing to do: the driver sees the figure missing */
    }
}

void bench_finish(int code)
{
    std::fflush(stdout);
    // _exit runs no atexit handlers and no static destructors, so a kernel task can end the
    // process while other host threads still run. It does not flush stdio either, hence the flush
    // before it.
    _exit(code);
}

static cpu_set_t allowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask, so after bench_pinThread the first and the last
    // processor are both the pinned one.
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

int bench_firstCpu(void)
{
    cpu_set_t set = allowed();
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            return c;
        }
    }
    return 0;
}

int bench_lastCpu(void)
{
    cpu_set_t set = allowed();
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &set)) {
            return c;
        }
    }
    return 0;
}

void bench_pinThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double bench_quantile(std::vector<double> samples, double q)
{
    // With no samples, size() - 1 below would wrap round to a huge index.
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    // Adding 0.5 before the cast rounds to the nearest index: for 400 samples, q = 0.99 gives
    // 395.01 + 0.5, index 395, and q = 0.5 gives index 200, the upper of the two middle samples.
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
}

void bench_emitSpread(const char *prefix, const std::vector<double> &us)
{
    static const struct {
        const char *suffix;
        double q;
    } stats[] = {{"min", 0.0}, {"median", 0.5}, {"p99", 0.99}, {"max", 1.0}};
    for (const auto &s : stats) {
        char figure[128];
        std::snprintf(figure, sizeof figure, "%s_%s_us", prefix, s.suffix);
        bench_emit(figure, bench_quantile(us, s.q));
    }
}
