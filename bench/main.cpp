/*
 * main.cpp - the benchmark driver.
 *
 *   vandrel_bench [--runs N] [--cpu C] [benchmark...]
 *                        runs the benchmarks (all by default) N times each, in rounds
 *                        (one run of every benchmark per round, so a change of the
 *                        machine's load falls on all of them alike), each run in a fresh
 *                        process, and prints the median of every figure; the
 *                        same-processor benchmarks run on processor C (default: the
 *                        first this process may use)
 *   vandrel_bench --list                      names the benchmarks
 *   vandrel_bench --one <benchmark> [--cpu C] one run in this process (the driver's child)
 *
 * Output, one line per figure, fields separated by blanks:
 *
 *   <figure> <median> ratio=<median / its raw limit's median, or -> runs=<n> [target=<t> met|MISSED]
 *
 * The raw limit of a switch or message figure is the same-processor hand-off round trip;
 * that of a tick figure is the fine timer-to-thread figure of the same statistic (a median
 * to the raw median, a p99 to the raw p99): plain threads with the finest timer precision,
 * which the port asks for its tick too. The plain timer-to-thread figure, with the host's
 * default timer slack, is printed beside it. Lines starting with # are comments; the last ones
 * give every run's value of each figure, which shows how noisy a figure was. Times are in
 * microseconds unless the name says so.
 */
#include "bench.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

/* ---- Local definitions -------------------------------------------------------------------- */

struct Benchmark {
    const char *name;
    void (*run)(void);
    int runs;        /* default number of runs (long ones run fewer times) */
    int timeoutS;    /* one run is killed after this long */
};

static void rawFineTimer() { bench_rawTimerToThread(true); }
static void rawTimer() { bench_rawTimerToThread(false); }
static void switchEqual() { bench_switchEqual(); }
static void switchPriority() { bench_switchPriority(); }
static void message() { bench_message(); }
static void tickToSleeper() { bench_tickToSleeper(); }
static void tickToTimerWaiter() { bench_tickToTimerWaiter(); }
static void tickAccuracy() { bench_tickAccuracy(); }
static void idleCost() { bench_idleCost(); }

/* The first three are the raw limits that the ratios need: they always run. */
static const Benchmark BENCHMARKS[] = {
    {"raw_same_cpu", bench_rawSameCpu, 5, 20},
    {"raw_fine_timer_to_thread", rawFineTimer, 3, 30},
    {"raw_timer_to_thread", rawTimer, 3, 30},
    {"raw_cross_cpu", bench_rawCrossCpu, 5, 20},
    {"raw_unpinned", bench_rawUnpinned, 5, 20},
    {"switch_equal", switchEqual, 5, 20},
    {"switch_priority", switchPriority, 5, 20},
    {"message", message, 5, 20},
    {"tick_to_sleeper", tickToSleeper, 3, 30},
    {"tick_to_timer_waiter", tickToTimerWaiter, 3, 30},
    {"tick_accuracy", tickAccuracy, 3, 60},
    {"idle_cost", idleCost, 3, 30},
};
static constexpr std::size_t kAlwaysRun = 3;

/** The raw limit of the hand-off figures. */
static const char *const RAW_FIGURE = "raw_same_cpu_round_trip_us";
/** Figures that start with this are compared with the timer-to-thread limit. */
static const char *const TICK_PREFIX = "tick_";
static const char *const RAW_TIMER_PREFIX = "raw_fine_timer_to_thread_";

/** Targets: figure, what it must stay within, and how. */
struct Target {
    const char *figure;
    const char *text;
    bool (*met)(double value, double ratio);
};

static bool withinSwitchTarget(double, double ratio) { return ratio <= 1.5; }
static bool withinIdleTarget(double value, double) { return value <= 1.0; }
static bool withinDriftTarget(double value, double) { return std::fabs(value) < 0.1; }
static bool withinTickTarget(double value, double ratio) { return ratio <= 1.5 && value < 29.0; }
static bool withinTickTailTarget(double, double ratio) { return ratio <= 2.0; }

static const Target TARGETS[] = {
    {"switch_equal_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_priority_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"idle_cpu_percent", "<=1.0", withinIdleTarget},
    {"tick_drift_percent", "abs<0.1", withinDriftTarget},
    {"tick_to_task_sleep_median_us", "ratio<=1.5,<29", withinTickTarget},
    {"tick_to_task_timer_median_us", "ratio<=1.5,<29", withinTickTarget},
    {"tick_to_task_sleep_p99_us", "ratio<=2", withinTickTailTarget},
    {"tick_to_task_timer_p99_us", "ratio<=2", withinTickTailTarget},
};

/* ---- Local functions ---------------------------------------------------------------------- */

/* One run in a child process: its figures, or none when it failed. */
static std::vector<std::pair<std::string, double>> runOnce(const Benchmark &b)
{
    std::vector<std::pair<std::string, double>> figures;
    int out[2];
    if (pipe(out) != 0) {
        return figures;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        char cpu[16];
        std::snprintf(cpu, sizeof cpu, "%d", bench_cpu);
        execl("/proc/self/exe", "vandrel_bench", "--one", b.name, "--cpu", cpu, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    std::int64_t deadline = bench_nowNs() + b.timeoutS * 1000000000LL;
    bool killed = false;
    for (;;) {
        std::int64_t left = (deadline - bench_nowNs()) / 1000000;
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(got));
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s: run failed%s\n", b.name, killed ? " (time limit)" : "");
        return figures;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        char name[128];
        double value;
        if (std::sscanf(line.c_str(), "%127s %lf", name, &value) == 2) {
            figures.emplace_back(name, value);
        }
    }
    return figures;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

static bool endsWith(const std::string &s, const char *tail)
{
    std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

static const Benchmark *find(const char *name)
{
    for (const Benchmark &b : BENCHMARKS) {
        if (std::strcmp(b.name, name) == 0) {
            return &b;
        }
    }
    return nullptr;
}

static int usage()
{
    std::fprintf(stderr, "usage: vandrel_bench [--runs N] [--cpu C] [benchmark...] | --list | --one <benchmark> [--cpu C]\n");
    return 2;
}

static bool startsWith(const std::string &s, const char *head)
{
    return s.compare(0, std::strlen(head), head) == 0;
}

/* The figure a time figure is compared with: the raw limit of the same statistic. */
static std::string referenceOf(const std::string &name)
{
    if (!startsWith(name, TICK_PREFIX) && !startsWith(name, "raw_timer_to_thread_") &&
        !startsWith(name, RAW_TIMER_PREFIX)) {
        return RAW_FIGURE;
    }
    for (const char *stat : {"_min_us", "_median_us", "_p99_us", "_max_us"}) {
        if (endsWith(name, stat)) {
            return std::string(RAW_TIMER_PREFIX) + (stat + 1);
        }
    }
    return "";
}

/* ---- Entry -------------------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    bench_cpu = bench_firstCpu();
    if (argc >= 3 && std::strcmp(argv[1], "--one") == 0) {
        const Benchmark *b = find(argv[2]);
        if (b == nullptr) {
            return usage();
        }
        if (argc == 5 && std::strcmp(argv[3], "--cpu") == 0) {
            bench_cpu = std::atoi(argv[4]);
        }
        b->run();
        bench_finish(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Benchmark &b : BENCHMARKS) {
            std::printf("%s\n", b.name);
        }
        return 0;
    }

    int runs = 0;
    std::vector<const Benchmark *> chosen;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--runs") == 0 && a + 1 < argc) {
            runs = std::atoi(argv[++a]);
            if (runs < 1) {
                return usage();
            }
        } else if (std::strcmp(argv[a], "--cpu") == 0 && a + 1 < argc) {
            bench_cpu = std::atoi(argv[++a]);
        } else if (const Benchmark *b = find(argv[a])) {
            chosen.push_back(b);
        } else {
            return usage();
        }
    }
    /* The raw limits are always measured in the same run: every ratio needs them. */
    if (chosen.empty()) {
        for (const Benchmark &b : BENCHMARKS) {
            chosen.push_back(&b);
        }
    } else {
        for (std::size_t i = kAlwaysRun; i-- > 0;) {
            if (std::find(chosen.begin(), chosen.end(), &BENCHMARKS[i]) == chosen.end()) {
                chosen.insert(chosen.begin(), &BENCHMARKS[i]);
            }
        }
    }

    std::printf("# vandrel_bench: median of the runs of each benchmark, each run a fresh process, in rounds\n");
    std::printf("# ratio = figure / its raw limit in this run: %s for switches and messages,\n", RAW_FIGURE);
    std::printf("#   %s<same statistic> for tick figures; same-processor runs on processor %d\n",
                RAW_TIMER_PREFIX, bench_cpu);
    std::fflush(stdout);

    int rounds = 0;
    for (const Benchmark *b : chosen) {
        rounds = std::max(rounds, runs > 0 ? runs : b->runs);
    }
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> values;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const Benchmark *b : chosen) {
            if (r >= (runs > 0 ? runs : b->runs)) {
                continue;
            }
            auto figures = runOnce(*b);
            if (figures.empty()) {
                ++failures;
            }
            for (auto &f : figures) {
                if (values.find(f.first) == values.end()) {
                    order.push_back(f.first);
                }
                values[f.first].push_back(f.second);
            }
        }
    }

    for (const std::string &name : order) {
        double m = median(values[name]);
        char ratio[32] = "-";
        double r = 0;
        std::string ref = endsWith(name, "_us") ? referenceOf(name) : "";
        if (!ref.empty() && values.count(ref) != 0 && median(values[ref]) > 0) {
            r = m / median(values[ref]);
            std::snprintf(ratio, sizeof ratio, "%.2f", r);
        }
        std::printf("%s %.3f ratio=%s runs=%zu", name.c_str(), m, ratio, values[name].size());
        for (const Target &t : TARGETS) {
            if (name == t.figure) {
                std::printf(" target=%s %s", t.text, t.met(m, r) ? "met" : "MISSED");
            }
        }
        std::printf("\n");
    }
    std::printf("# every run, in order:\n");
    for (const std::string &name : order) {
        std::printf("# %s", name.c_str());
        for (double v : values[name]) {
            std::printf(" %.3f", v);
        }
        std::printf("\n");
    }
    if (failures > 0) {
        std::printf("# %d runs failed\n", failures);
    }
    return failures > 0 ? 1 : 0;
}
