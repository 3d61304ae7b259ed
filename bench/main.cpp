/*
 * main.cpp - the benchmark driver.
 *
 *   vandrel_bench [--runs N] [--cpu C] [benchmark...]
 *                        runs the benchmarks (all by default) N times each, in rounds
 *                        (one run of every benchmark per round, so a change of the
 *                        machine's load falls on all of them alike), each run in a fresh
 *                        process, and prints the median of every figure; the
 *                        same-processor benchmarks run on processor C (default: the
 *                        first this process may use). Then the contention stage: the
 *                        benchmarks marked for it run again beside a busy process pinned
 *                        to processor C at this process's own priority, their figures
 *                        named busy_<figure>
 *   vandrel_bench --list                      names the benchmarks
 *   vandrel_bench --one <benchmark> [--cpu C] one run in this process (the driver's child)
 *
 * Output, one line per figure, fields separated by blanks:
 *
 *   <figure> <median> ratio=<r> ref=<reference> runs=<n> [target=<t> met|MISSED] # <what it times>
 *
 * Each figure's reference is the raw host figure that times the same path with plain
 * threads, measured in the same run (in the contention stage: beside the same busy
 * process); ratio is the figure's median over the reference's median. A figure without
 * such a reference has ref=none and ratio=-. The table FIGURES below says what every figure
 * times and names its reference. Lines starting with # are comments; the last ones give
 * every run's value of each figure, which shows how noisy a figure was. Times are in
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
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

/* ---- Local definitions -------------------------------------------------------------------- */

struct Benchmark {
    // The key for find(): the name typed on the command line, printed by --list and handed to the
    // child after --one, so it has to be unique in the table.
    const char *name;
    void (*run)(void);
    int runs;          /* default number of runs (long ones run fewer times) */
    // Seconds for the whole child process, so it must cover start-up, warm-up and settling besides
    // the measured part: tick_accuracy sleeps through 30 s of ticks and is given 60, while
    // tick_to_sleeper needs 411 ticks of 25 ms, about 10.3 s, and is given 30.
    int timeoutS;      /* one run is killed after this long */
    // When this is set, the raw benchmark that supplies the reference must be marked too. The
    // contention stage looks for the reference under its busy_ name, and without that figure the
    // ratio stays "-".
    bool busy;         /* runs again in the contention stage */
    // Must be spelled exactly like a name in BENCHMARKS: main puts the result of find() straight
    // into its list of benchmarks to run. The first kAlwaysRun entries need no mention here, since
    // main adds them anyway.
    const char *needs; /* the raw benchmark its ratios need, or null */
};

// The table's run pointer takes no arguments, so these two wrappers fix the flag and turn one raw
// function into two entries, each with its own name and number of runs.
static void rawFineTimer() { bench_rawTimerToThread(true); }
static void rawTimer() { bench_rawTimerToThread(false); }
static void switchEqual() { bench_switchEqual(); }
static void switchPriority() { bench_switchPriority(); }
static void switchPriorityYield() { bench_switchPriorityYield(); }
static void switchReadyBelow() { bench_switchReadyBelow(); }
static void semaWaiters() { bench_semaWaiters(); }
static void message() { bench_message(); }
static void deviceInterrupt() { bench_deviceInterrupt(); }
static void deviceInterruptAnswer() { bench_deviceInterruptAnswer(); }
static void tickToSleeper() { bench_tickToSleeper(); }
static void tickToTimerWaiter() { bench_tickToTimerWaiter(); }
static void tickRoutineBare() { bench_tickRoutineBare(); }
static void tickRoutineSleepers() { bench_tickRoutineSleepers(); }
static void tickRoutineTimers() { bench_tickRoutineTimers(); }
static void tickAccuracy() { bench_tickAccuracy(); }
static void idleCost() { bench_idleCost(); }
static void createRunEnd() { bench_createRunEnd(); }
static void createBurst() { bench_createBurst(); }
static void startup() { bench_startup(); }

/* The first three are the raw limits that most ratios need: they always run. */
static const Benchmark BENCHMARKS[] = {
    {"raw_same_cpu", bench_rawSameCpu, 5, 20, true, nullptr},
    {"raw_fine_timer_to_thread", rawFineTimer, 3, 30, true, nullptr},
    {"raw_timer_to_thread", rawTimer, 3, 30, false, nullptr},
    {"raw_cross_cpu", bench_rawCrossCpu, 5, 20, false, nullptr},
    {"raw_unpinned", bench_rawUnpinned, 5, 20, false, nullptr},
    {"raw_ring3", bench_rawRing3, 5, 20, true, nullptr},
    {"raw_thread_create", bench_rawThreadCreate, 5, 20, false, nullptr},
    {"raw_thread_burst", bench_rawThreadBurst, 5, 20, false, nullptr},
    {"switch_equal", switchEqual, 5, 20, true, nullptr},
    {"switch_priority", switchPriority, 5, 20, false, nullptr},
    {"switch_priority_yield", switchPriorityYield, 5, 20, false, nullptr},
    {"switch_ready_below", switchReadyBelow, 5, 20, false, nullptr},
    {"sema_waiters", semaWaiters, 5, 20, false, nullptr},
    {"message", message, 5, 20, false, nullptr},
    {"device_interrupt", deviceInterrupt, 5, 20, true, "raw_ring3"},
    {"device_interrupt_answer", deviceInterruptAnswer, 5, 20, true, nullptr},
    {"tick_to_sleeper", tickToSleeper, 3, 30, true, nullptr},
    {"tick_to_timer_waiter", tickToTimerWaiter, 3, 30, false, nullptr},
    {"tick_routine_bare", tickRoutineBare, 3, 30, false, nullptr},
    {"tick_routine_sleepers", tickRoutineSleepers, 3, 30, false, nullptr},
    {"tick_routine_timers", tickRoutineTimers, 3, 30, false, nullptr},
    {"tick_accuracy", tickAccuracy, 3, 60, false, nullptr},
    {"idle_cost", idleCost, 3, 30, false, nullptr},
    {"task_create", createRunEnd, 5, 20, false, "raw_thread_create"},
    {"task_create_burst", createBurst, 5, 20, false, "raw_thread_burst"},
    {"startup", startup, 5, 20, false, nullptr},
    {"idle_footprint", bench_idleFootprint, 3, 20, false, nullptr},
};
// Counts entries from the top of BENCHMARKS, so it depends on the table's order: an entry put in
// among the first three changes which raw limits are added to a partial run.
static constexpr std::size_t kAlwaysRun = 3;

/** Prefix of the contention stage's figures. */
static const char *const BUSY_PREFIX = "busy_";

/*
 * What every figure times and its reference. A name ending in "_*" stands for the four
 * figures of a spread (_min_us, _median_us, _p99_us, _max_us); its reference then takes
 * the same statistic. In the contention stage the figure and its reference both carry
 * the busy_ prefix.
 */
struct Figure {
    // Written without busy_, because describe() strips that prefix before the lookup. The name
    // must match what the benchmark emits letter for letter; otherwise the figure is still
    // printed, but as "(not described)" and with no reference.
    const char *name;
    // An entry whose name ends in "_*" needs a reference that ends in "_*" as well, because
    // describe() cuts the last two characters off the reference and puts the matched statistic in
    // their place.
    const char *reference; /* null: none on the host times the same path */
    const char *times;
};

static const char *const RAW_HANDOFF = "raw_same_cpu_round_trip_us";

static const Figure FIGURES[] = {
    {"raw_same_cpu_round_trip_us", nullptr,
     "raw limit: two plain threads on the bench CPU hand two POSIX semaphores back and forth; one round trip is two hand-offs"},
    {"raw_fine_timer_to_thread_*", nullptr,
     "raw limit: a thread with 1 ns timer slack sleeps to absolute deadlines 25 ms apart and posts a semaphore; from the deadline to the waiting thread running (400 ticks)"},
    {"raw_fine_timer_to_thread_from_post_median_us", nullptr, "raw limit: the same, from the pacer's post to the waiting thread running"},
    {"raw_fine_timer_to_thread_from_post_p99_us", nullptr, "raw limit: the same, from the pacer's post to the waiting thread running"},
    {"raw_timer_to_thread_*", nullptr, "raw: the fine timer-to-thread path with the host's default timer slack (a sleep may end 50 us late)"},
    {"raw_timer_to_thread_from_post_median_us", nullptr, "raw: the same, from the pacer's post to the waiting thread running"},
    {"raw_timer_to_thread_from_post_p99_us", nullptr, "raw: the same, from the pacer's post to the waiting thread running"},
    {"raw_cross_cpu_round_trip_us", nullptr, "raw: the semaphore hand-off with its two threads on two different CPUs"},
    {"raw_cross_cpu_one_cpu_only_round_trip_us", nullptr,
     "raw: the cross-CPU hand-off under a one-CPU taskset, so both threads on that one CPU"},
    {"raw_unpinned_round_trip_us", nullptr, "raw: the semaphore hand-off with both threads free to run on any allowed CPU"},
    {"raw_same_cpu_ring3_round_trip_us", nullptr,
     "raw: three plain threads on the bench CPU pass a POSIX semaphore round a ring; one round is three hand-offs"},
    {"raw_thread_create_join_us", nullptr, "raw: pthread_create + pthread_join of an empty thread, one at a time"},
    {"raw_thread_burst16_us", nullptr,
     "raw: per thread, 16 pthread_create of threads that wait at a gate, the gate opened, 16 pthread_join"},
    {"switch_equal_round_trip_us", RAW_HANDOFF,
     "two equal tasks bounce two kernel semaphores (signal, then wait): two task switches, each wakes one parked thread"},
    {"switch_priority_at_wait_round_trip_us", RAW_HANDOFF,
     "the same bounce with the partner one priority above: a task-level signal does not switch, so the partner gets the processor at the signaller's wait (the path of switch_equal)"},
    {"switch_priority_yield_round_trip_us", RAW_HANDOFF,
     "a task signals a waiting task one priority above and yields: the higher task pre-empts at once, signals back and waits (two switches)"},
    {"switch_120_ready_below_round_trip_us", RAW_HANDOFF, "switch_equal's bounce with 120 more tasks ready below the pair"},
    {"sema_30_waiters_round_trip_us", RAW_HANDOFF,
     "switch_equal's bounce with 30 tasks waiting on the signalled semaphore (the partner, the most important, and 29 below it)"},
    {"message_round_trip_us", RAW_HANDOFF, "an 80-byte message buffer sent back and forth between two equal tasks (two switches)"},
    {"device_interrupt_to_waiting_task_round_trip_us", "raw_same_cpu_ring3_round_trip_us",
     "a plain host thread raises an interrupt whose routine signals a waiting task; the task, switched in for the idle task, waits again and the idle task's hook answers the thread (three hand-offs)"},
    {"device_interrupt_task_answers_round_trip_us", RAW_HANDOFF,
     "a plain host thread raises an interrupt whose routine signals a task's semaphore; the task answers before it waits again, so the next interrupt mostly finds it running (two hand-offs)"},
    {"tick_to_task_sleep_*", "raw_fine_timer_to_thread_*",
     "from the timer deadline a tick was paced on to a task in vdlTaskSleep(1) running (400 ticks)"},
    {"tick_to_task_timer_*", "raw_fine_timer_to_thread_*",
     "from the timer deadline to a task running that waits on a semaphore a 1-tick periodic kernel timer signals (400 ticks)"},
    {"tick_routine_to_task_sleep_median_us", "raw_fine_timer_to_thread_from_post_median_us",
     "from the start of the tick routine (the interrupt thread has the CPU) to the sleeping task running"},
    {"tick_routine_to_task_sleep_p99_us", "raw_fine_timer_to_thread_from_post_p99_us",
     "from the start of the tick routine (the interrupt thread has the CPU) to the sleeping task running"},
    {"tick_routine_to_task_timer_median_us", "raw_fine_timer_to_thread_from_post_median_us",
     "from the start of the tick routine to the timer's waiting task running"},
    {"tick_routine_to_task_timer_p99_us", "raw_fine_timer_to_thread_from_post_p99_us",
     "from the start of the tick routine to the timer's waiting task running"},
    {"tick_routine_bare_median_us", nullptr, "the kernel's tick routine alone, start to return, with no task sleeping and no timer running (200 ticks)"},
    {"tick_routine_bare_p99_us", nullptr, "the kernel's tick routine alone, start to return, with no task sleeping and no timer running (200 ticks)"},
    {"tick_routine_126_sleepers_median_us", nullptr, "the tick routine with 126 tasks sleeping (compare tick_routine_bare)"},
    {"tick_routine_126_sleepers_p99_us", nullptr, "the tick routine with 126 tasks sleeping (compare tick_routine_bare)"},
    {"tick_routine_all_timers_median_us", nullptr, "the tick routine with every kernel timer running, none expiring (compare tick_routine_bare)"},
    {"tick_routine_all_timers_p99_us", nullptr, "the tick routine with every kernel timer running, none expiring (compare tick_routine_bare)"},
    {"tick_routine_timers_running", nullptr, "the number of kernel timers running in tick_routine_all_timers (the whole pool)"},
    {"tick_period_ms", nullptr, "host time over kernel ticks counted during 30 s of vdlTaskSleep(1)"},
    {"tick_drift_percent", nullptr,
     "kernel ticks against the host clock over 30 s; the tick is paced on absolute deadlines, so this shows only lost ticks, not late ones (see sleep1_late_*)"},
    {"sleep1_jitter_stddev_us", nullptr, "standard deviation of the intervals between successive vdlTaskSleep(1) returns over 30 s"},
    {"sleep1_interval_min_us", nullptr, "interval between successive vdlTaskSleep(1) returns over 30 s (25000 when on time)"},
    {"sleep1_interval_p99_us", nullptr, "interval between successive vdlTaskSleep(1) returns over 30 s (25000 when on time)"},
    {"sleep1_interval_max_us", nullptr, "interval between successive vdlTaskSleep(1) returns over 30 s (25000 when on time)"},
    {"sleep1_late_median_us", nullptr, "lateness of each vdlTaskSleep(1) return behind its tick's deadline, over 30 s (1200 ticks)"},
    {"sleep1_late_p99_us", nullptr, "lateness of each vdlTaskSleep(1) return behind its tick's deadline, over 30 s (1200 ticks)"},
    {"sleep1_late_max_us", nullptr, "lateness of each vdlTaskSleep(1) return behind its tick's deadline, over 30 s (1200 ticks)"},
    {"idle_cpu_percent", nullptr, "the process's CPU time over wall time during 5 s while every task waits"},
    {"task_create_run_end_us", "raw_thread_create_join_us",
     "vdlTaskCreate of an empty task one priority above, which runs at once and ends; per task"},
    {"task_create_burst16_us", "raw_thread_burst16_us",
     "per task, 16 tasks one priority above created in a row, each started and waiting at a gate, then the gate opened and all ended"},
    {"startup_to_first_task_us", nullptr, "from the benchmark process's main to its first task running (host set-up, idle task, first task's thread)"},
    {"idle_two_tasks_threads", nullptr, "host threads of demo_two_tasks (idle, two tasks) one second after its start"},
    {"idle_two_tasks_rss_kb", nullptr, "resident memory (VmRSS, KB) of demo_two_tasks one second after its start"},
};

/** Targets: figure, what it must stay within, and how. */
struct Target {
    // Compared as a whole with the printed name, so a target for the contention stage carries the
    // busy_ prefix, and each statistic of a spread needs an entry of its own; "_*" has no meaning
    // here.
    const char *figure;
    // Printed as it stands after target=, so it may hold no blank, which separates the output's
    // fields. Nothing ties it to the limit that met() tests: change the two together.
    const char *text;
    // Gets the median and the ratio before they are rounded for printing, so a ratio of 1.504 is
    // shown as 1.50 and still misses a limit of 1.5.
    bool (*met)(double value, double ratio);
};

static bool withinSwitchTarget(double, double ratio) { return ratio <= 1.5; }
static bool withinIdleTarget(double value, double) { return value <= 1.0; }
// The drift is signed and goes negative when the kernel falls behind the host clock, hence the
// absolute value. Over 1200 ticks, one lost tick is 25 ms in 30.025 s, about -0.083 percent, and
// stays within the limit; two lost ticks, about -0.166 percent, do not.
static bool withinDriftTarget(double value, double) { return std::fabs(value) < 0.1; }
// Both limits must hold, the second one in microseconds: a median of 30 against a reference of 25
// has a ratio of only 1.2 but misses, because 30 is not below 29.
static bool withinTickTarget(double value, double ratio) { return ratio <= 1.5 && value < 29.0; }
static bool withinTwice(double, double ratio) { return ratio <= 2.0; }

static const Target TARGETS[] = {
    {"switch_equal_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_priority_at_wait_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"switch_priority_yield_round_trip_us", "ratio<=1.5", withinSwitchTarget},
    {"idle_cpu_percent", "<=1.0", withinIdleTarget},
    {"tick_drift_percent", "abs<0.1", withinDriftTarget},
    {"tick_to_task_sleep_median_us", "ratio<=1.5,<29", withinTickTarget},
    {"tick_to_task_timer_median_us", "ratio<=1.5,<29", withinTickTarget},
    {"tick_to_task_sleep_p99_us", "ratio<=2", withinTwice},
    {"tick_to_task_timer_p99_us", "ratio<=2", withinTwice},
    {"busy_switch_equal_round_trip_us", "ratio<=2", withinTwice},
    {"busy_device_interrupt_to_waiting_task_round_trip_us", "ratio<=2", withinTwice},
    {"busy_device_interrupt_task_answers_round_trip_us", "ratio<=2", withinTwice},
    {"busy_tick_to_task_sleep_median_us", "ratio<=2", withinTwice},
    {"busy_tick_to_task_sleep_p99_us", "ratio<=2", withinTwice},
};

/* ---- Local functions ---------------------------------------------------------------------- */

/* One run in a child process: its figures, or none when it failed. */
static std::vector<std::pair<std::string, double>> runOnce(const Benchmark &b)
{
    std::vector<std::pair<std::string, double>> figures;
    int out[2];
    if (pipe(out) != 0) {
        // An empty result is how a failed run is reported; runRounds counts it and goes on with
        // the next benchmark.
        return figures;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, so the lines from bench_emit reach the
        // parent. Standard error is left alone, and the child's messages still appear where the
        // driver's do.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        char cpu[16];
        // The child works out its own default processor at the start of main, so the driver's
        // choice has to be passed on explicitly for all runs to share one processor.
        std::snprintf(cpu, sizeof cpu, "%d", bench_cpu);
        // /proc/self/exe names the running program itself, whatever the working directory or
        // argv[0]. The five arguments have the exact count and order that main's --one branch
        // tests for (argc == 5 with --cpu in fourth place).
        execl("/proc/self/exe", "vandrel_bench", "--one", b.name, "--cpu", cpu, static_cast<char *>(nullptr));
        // Reached only when execl fails. The non-zero status makes the parent report a failed run,
        // and _exit keeps this copy of the driver from carrying on with the driver's work.
        _exit(127);
    }
    // The parent has to give up its own copy of the write end: while any copy is open, read()
    // below does not report end of file, and the loop would wait until the time limit.
    close(out[1]);
    std::string text;
    char buf[4096];
    std::int64_t deadline = bench_nowNs() + b.timeoutS * 1000000000LL;
    bool killed = false;
    for (;;) {
        // Whole milliseconds, rounded down, so less than one millisecond left counts as expired
        // and poll() is not called with a timeout of 0.
        std::int64_t left = (deadline - bench_nowNs()) / 1000000;
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // Waits at most a second at a time, which also keeps the timeout well inside an int. A
        // return of 0 only means that nothing came, and the loop goes round to check the deadline
        // again.
        int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
        // An interrupted poll() is simply tried again: with n below 0 neither branch is taken, and
        // the time left is worked out afresh.
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            ssize_t got = read(out[0], buf, sizeof buf);
            // 0 is end of file, which comes when the child ends and its copy of the write end
            // closes. poll() reports that hang-up even though only POLLIN was asked for, so the
            // loop wakes at once.
            if (got <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(got));
        }
    }
    close(out[0]);
    int status = 0;
    // Collects the exit status and with it the zombie; a child just killed for its time limit has
    // to be collected as well.
    waitpid(pid, &status, 0);
    // A run counts only if it ended by itself with status 0. Otherwise the figures it had already
    // written are dropped too, so a half-finished run adds nothing to a median; the kernel
    // benchmarks use bench_finish(1) to get this effect.
    if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s: run failed%s\n", b.name, killed ? " (time limit)" : "");
        return figures;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline is taken up to the end of the text.
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        char name[128];
        double value;
        // Anything that does not start with a word and a number is skipped, so other output of a
        // benchmark does no harm to the figures. The width 127 leaves room in name for the closing
        // zero.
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
    // An even count takes the mean of the two middle values: 1, 2, 4, 9 give 3, where
    // bench_quantile would pick a single sample, 4. The list must not be empty, or the index would
    // wrap; main only passes lists that hold at least one value.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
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
    // Differs from the 1 that main returns when runs have failed. A child that gets an unknown
    // name ends with it too, and the driver sees a failed run.
    return 2;
}

static bool startsWith(const std::string &s, const char *head)
{
    // compare() clips the length to what s has, so a string shorter than head compares unequal and
    // is not read past its end.
    return s.compare(0, std::strlen(head), head) == 0;
}

/* The entry of FIGURES for a figure (without busy_), and the statistic a spread entry matched. */
static const Figure *figureOf(const std::string &name, std::string *stat)
{
    for (const Figure &f : FIGURES) {
        std::string pattern = f.name;
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "_*") == 0) {
            for (const char *one : {"_min_us", "_median_us", "_p99_us", "_max_us"}) {
                // The pattern loses its "_*" and gets one of the four endings, and the result must
                // equal the whole name. So "raw_fine_timer_to_thread_*" matches
                // raw_fine_timer_to_thread_p99_us but not
                // raw_fine_timer_to_thread_from_post_p99_us, which has an entry of its own.
                if (name == pattern.substr(0, pattern.size() - 2) + one) {
                    *stat = one;
                    return &f;
                }
            }
        } else if (name == pattern) {
            // An empty statistic tells describe() that the entry matched literally and that the
            // reference is to be used unchanged.
            stat->clear();
            return &f;
        }
    }
    return nullptr;
}

/* What a figure times and its reference's name ("" when it has none). */
static std::string describe(const std::string &figure, std::string *times)
{
    // For example, busy_tick_to_task_sleep_p99_us is looked up as tick_to_task_sleep_p99_us, which
    // matches tick_to_task_sleep_* with the statistic _p99_us. The reference
    // raw_fine_timer_to_thread_* then becomes raw_fine_timer_to_thread_p99_us, and with the prefix
    // put back, busy_raw_fine_timer_to_thread_p99_us.
    bool busy = startsWith(figure, BUSY_PREFIX);
    std::string name = busy ? figure.substr(std::strlen(BUSY_PREFIX)) : figure;
    std::string stat;
    const Figure *f = figureOf(name, &stat);
    if (f == nullptr) {
        *times = "(not described)";
        return "";
    }
    *times = busy ? std::string("beside a busy process on the bench CPU: ") + f->times : f->times;
    if (f->reference == nullptr) {
        return "";
    }
    std::string ref = f->reference;
    if (!stat.empty()) {
        ref = ref.substr(0, ref.size() - 2) + stat;
    }
    return busy ? BUSY_PREFIX + ref : ref;
}

/*
 * Starts the contention stage's competitor: a process that only spins, pinned to the
 * bench's processor, at this process's priority (normal for the user who runs it), and
 * ended by the kernel should the driver end first. @return its pid, or -1
 */
static pid_t startCompetitor()
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A forked child would otherwise outlive a driver that is stopped half-way, and go on
        // spinning on the processor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("bench-busy"), 0UL, 0UL, 0UL);
        bench_pinThread(bench_cpu);
        for (;;) {
            // The empty asm counts as a side effect, so the compiler may neither drop the loop nor
            // assume that it ends, as C++ allows for a loop that does nothing.
            asm volatile("" ::: "memory");
        }
    }
    return pid;
}

/* Runs the chosen benchmarks in rounds; a figure's name gets prefix. @return failed runs */
static int runRounds(const std::vector<const Benchmark *> &chosen, int runs, const char *prefix,
                     std::vector<std::string> *order, std::map<std::string, std::vector<double>> *values)
{
    int rounds = 0;
    for (const Benchmark *b : chosen) {
        // There are as many rounds as the largest number of runs asks for; a runs above 0 replaces
        // each benchmark's own default.
        rounds = std::max(rounds, runs > 0 ? runs : b->runs);
    }
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const Benchmark *b : chosen) {
            // A benchmark with fewer runs sits out the later rounds: with defaults of 5 and 3
            // there are five rounds, and the second benchmark runs in rounds 0 to 2 only.
            if (r >= (runs > 0 ? runs : b->runs)) {
                continue;
            }
            auto figures = runOnce(*b);
            // Besides failed runs, this counts one that ended well but wrote no figure.
            if (figures.empty()) {
                ++failures;
            }
            for (auto &f : figures) {
                std::string name = prefix + f.first;
                // The map sorts by name, so the order in which figures first appear is kept apart
                // in order, and main prints by that. The test has to come before the operator[]
                // below, which creates the entry.
                if (values->find(name) == values->end()) {
                    order->push_back(name);
                }
                (*values)[name].push_back(f.second);
            }
        }
    }
    return failures;
}

/* ---- Entry -------------------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    // Comes first because the start-up benchmark counts from here; each run is a freshly executed
    // process, so it takes its own time and not the driver's.
    bench_mainNs = bench_nowNs();
    // Read before anything pins this thread, since the mask would then hold just the pinned
    // processor. A --cpu argument replaces it further down.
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
        // Only the raw benchmarks and the footprint come back from run(); the kernel benchmarks
        // end the process from inside.
        bench_finish(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Benchmark &b : BENCHMARKS) {
            std::printf("%s\n", b.name);
        }
        return 0;
    }

    // 0 stands for no --runs, which leaves each benchmark its own default in runRounds.
    int runs = 0;
    std::vector<const Benchmark *> chosen;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--runs") == 0 && a + 1 < argc) {
            runs = std::atoi(argv[++a]);
            // atoi() gives 0 for text that is no number, so that is turned down here along with 0
            // and negative counts. A --runs with nothing after it fails the a + 1 test, is looked
            // up as a benchmark name and ends in usage() as well.
            if (runs < 1) {
                return usage();
            }
        } else if (std::strcmp(argv[a], "--cpu") == 0 && a + 1 < argc) {
            bench_cpu = std::atoi(argv[++a]);
        } else if (const Benchmark *b = find(argv[a])) {
            // A name given twice is kept twice and then runs twice in each round, with all its
            // values going into one median.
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
        std::vector<const Benchmark *> needed;
        for (std::size_t i = 0; i < kAlwaysRun; ++i) {
            needed.push_back(&BENCHMARKS[i]);
        }
        for (const Benchmark *b : chosen) {
            if (b->needs != nullptr) {
                needed.push_back(find(b->needs));
            }
        }
        // Goes backwards because each insertion is at the front, which leaves the added entries in
        // the order of needed. For device_interrupt alone the list becomes raw_same_cpu,
        // raw_fine_timer_to_thread, raw_timer_to_thread, raw_ring3, device_interrupt. One that is
        // already chosen stays where it is and is not added again.
        for (std::size_t i = needed.size(); i-- > 0;) {
            if (std::find(chosen.begin(), chosen.end(), needed[i]) == chosen.end()) {
                chosen.insert(chosen.begin(), needed[i]);
            }
        }
    }
    std::vector<const Benchmark *> busy;
    for (const Benchmark *b : chosen) {
        // raw_same_cpu and raw_fine_timer_to_thread are marked and belong to every run, so the
        // contention stage takes place even when none of the benchmarks named on the command line
        // is marked.
        if (b->busy) {
            busy.push_back(b);
        }
    }

    std::printf("# vandrel_bench: median of the runs of each benchmark, each run a fresh process, in rounds;\n");
    std::printf("#   same-processor runs on processor %d\n", bench_cpu);
    std::printf("# ratio = figure / ref, the raw host figure of the same path measured in this run (none: no such figure)\n");
    std::printf("# busy_*: the contention stage, beside a process that spins on processor %d at this one's priority,\n", bench_cpu);
    std::printf("#   each compared with the raw figure measured beside the same process\n");
    std::fflush(stdout);

    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> values;
    int failures = runRounds(chosen, runs, "", &order, &values);
    if (!busy.empty()) {
        // Started only after the undisturbed rounds are over, so that the plain figures are
        // measured without it.
        pid_t competitor = startCompetitor();
        if (competitor < 0) {
            std::fprintf(stderr, "bench: no competitor process for the contention stage\n");
            ++failures;
        } else {
            // Shares order and values with the first stage; the prefix keeps the two sets of
            // figures apart, and the busy ones are printed after the others.
            failures += runRounds(busy, runs, BUSY_PREFIX, &order, &values);
            kill(competitor, SIGKILL);
            waitpid(competitor, nullptr, 0);
        }
    }

    for (const std::string &name : order) {
        double m = median(values[name]);
        char ratio[32] = "-";
        double r = 0;
        std::string times;
        std::string ref = describe(name, &times);
        // count() comes before values[ref], which would otherwise add an empty list and hand it to
        // median(). If the reference was not measured, because its runs failed for instance, or
        // its median is 0, the ratio stays "-" while ref= still names it.
        if (!ref.empty() && values.count(ref) != 0 && median(values[ref]) > 0) {
            r = m / median(values[ref]);
            std::snprintf(ratio, sizeof ratio, "%.2f", r);
        }
        std::printf("%s %.3f ratio=%s ref=%s runs=%zu", name.c_str(), m, ratio, ref.empty() ? "none" : ref.c_str(),
                    values[name].size());
        for (const Target &t : TARGETS) {
            if (name == t.figure) {
                std::printf(" target=%s %s", t.text, t.met(m, r) ? "met" : "MISSED");
            }
        }
        std::printf(" # %s\n", times.c_str());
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
    // Only failed runs, or a competitor that could not be started, make the exit status 1; a
    // missed target shows in the output alone.
    return failures > 0 ? 1 : 0;
}
