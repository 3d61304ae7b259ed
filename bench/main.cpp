/*
 * main.cpp - the benchmark driver.
 *
 *   vandrel_bench [--runs N] [benchmark...]   runs the benchmarks (all by default), each
 *                                             N times in a fresh process, and prints the
 *                                             median of every figure
 *   vandrel_bench --list                      names the benchmarks
 *   vandrel_bench --one <benchmark>           one run in this process (the driver's child)
 *
 * Output, one line per figure, fields separated by blanks:
 *
 *   <figure> <median> ratio=<median / raw same-CPU round trip, or -> runs=<n> [target=<t> met|MISSED]
 *
 * Lines starting with # are comments. Times are in microseconds unless the name says so.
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

static void rawSame() { bench_rawSameCpu(); }
static void rawCross() { bench_rawCrossCpu(); }
static void rawUnpinned() { bench_rawUnpinned(); }
static void switchEqualPinned() { bench_switchEqual(true); }
static void switchEqual() { bench_switchEqual(false); }
static void switchPriorityPinned() { bench_switchPriority(true); }
static void switchPriority() { bench_switchPriority(false); }
static void messagePinned() { bench_message(true); }
static void message() { bench_message(false); }
static void tickToTask() { bench_tickToTask(); }
static void tickAccuracy() { bench_tickAccuracy(); }
static void idleCost() { bench_idleCost(); }

static const Benchmark BENCHMARKS[] = {
    {"raw_same_cpu", rawSame, 5, 20},
    {"raw_cross_cpu", rawCross, 5, 20},
    {"raw_unpinned", rawUnpinned, 5, 20},
    {"switch_equal_pinned", switchEqualPinned, 5, 20},
    {"switch_equal", switchEqual, 5, 20},
    {"switch_priority_pinned", switchPriorityPinned, 5, 20},
    {"switch_priority", switchPriority, 5, 20},
    {"message_pinned", messagePinned, 5, 20},
    {"message", message, 5, 20},
    {"tick_to_task", tickToTask, 3, 30},
    {"tick_accuracy", tickAccuracy, 3, 60},
    {"idle_cost", idleCost, 3, 30},
};

/** The figure every time is compared with. */
static const char *const RAW_FIGURE = "raw_same_cpu_round_trip_us";

/** Targets: figure, what it must stay within, and how. */
struct Target {
    const char *figure;
    const char *text;
    bool (*met)(double value, double ratio);
};

static bool withinSwitchTarget(double, double ratio) { return ratio <= 1.5; }
static bool withinIdleTarget(double value, double) { return value <= 1.0; }
static bool withinDriftTarget(double value, double) { return std::fabs(value) < 0.1; }

static const Target TARGETS[] = {
    {"switch_equal_pinned_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_equal_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_priority_pinned_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_priority_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"idle_cpu_percent", "<=1.0", withinIdleTarget},
    {"tick_drift_percent", "abs<0.1", withinDriftTarget},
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
        execl("/proc/self/exe", "vandrel_bench", "--one", b.name, static_cast<char *>(nullptr));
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
    std::fprintf(stderr, "usage: vandrel_bench [--runs N] [benchmark...] | --list | --one <benchmark>\n");
    return 2;
}

/* ---- Entry -------------------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) {
        const Benchmark *b = find(argv[2]);
        if (b == nullptr) {
            return usage();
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
        } else if (const Benchmark *b = find(argv[a])) {
            chosen.push_back(b);
        } else {
            return usage();
        }
    }
    /* The raw limit is always measured in the same run: every ratio needs it. */
    if (chosen.empty()) {
        for (const Benchmark &b : BENCHMARKS) {
            chosen.push_back(&b);
        }
    } else if (std::find(chosen.begin(), chosen.end(), &BENCHMARKS[0]) == chosen.end()) {
        chosen.insert(chosen.begin(), &BENCHMARKS[0]);
    }

    std::printf("# vandrel_bench: median of the runs of each benchmark, each run a fresh process\n");
    std::printf("# ratio = figure / %s measured in this run; processors: first %d, last %d\n", RAW_FIGURE,
                bench_firstCpu(), bench_lastCpu());
    std::fflush(stdout);

    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> values;
    int failures = 0;
    for (const Benchmark *b : chosen) {
        int n = runs > 0 ? runs : b->runs;
        for (int r = 0; r < n; ++r) {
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

    double raw = values.count(RAW_FIGURE) ? median(values[RAW_FIGURE]) : 0.0;
    for (const std::string &name : order) {
        double m = median(values[name]);
        char ratio[32] = "-";
        double r = 0;
        if (endsWith(name, "_us") && raw > 0) {
            r = m / raw;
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
    if (failures > 0) {
        std::printf("# %d runs failed\n", failures);
    }
    return failures > 0 ? 1 : 0;
}
