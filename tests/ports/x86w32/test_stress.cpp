/*
 * test_stress.cpp - many task threads switching at both levels for over ten seconds: 32
 * tasks of one priority and a few of higher ones, sleeping, giving way with
 * vdlTaskSleep(0), entering the critical section and the scheduler lock, and being
 * pre-empted by the tick while they spin. No port check and no race warning may appear.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <pthread.h>

#include "arch_port.h"
#include "harness.h"

/* ---- Scenario --------------------------------------------------------------------------- */

static constexpr int kLowTasks = 32;
static constexpr int kHighTasks = 5;
static constexpr int kTasks = kLowTasks + kHighTasks;
static constexpr std::uint32_t kRunTicks = 420;   /* 10.5 s */

// Shared between one worker task, which is the sole writer of the counters once it runs, and the
// first task, which sets the block up before creating the worker and reads the counters at the
// end.
struct Worker {
    std::uint32_t seed;
    bool high;
    std::atomic<long> rounds;
    std::atomic<long> preempted;
};

static Worker workers[kTasks];

// Steps a linear congruential generator modulo 2^32. The low bits of such a sequence repeat
// quickly (the lowest three every 8 steps), so they are shifted out before callers take a small
// remainder.
static std::uint32_t nextRandom(std::uint32_t *seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 8;
}

static long long nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

/** Spins without a kernel call; returns true when the tick took the processor meanwhile. */
static bool spin(long long us)
{
    // Read before the deadline is worked out, so a tick that arrives between the two still counts.
    std::uint32_t tick = tickCounter_g;
    long long until = nowUs() + us;
    while (nowUs() < until) {
    }
    return tickCounter_g != tick;
}

static void worker(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    for (;;) {
        std::uint32_t action = nextRandom(&w->seed) % 8;
        // Five of eight draws put a high task to sleep for 1 to 3 ticks, which leaves the
        // processor to the low ones. Its other draws, 5 to 7, take the short locked branches
        // below, so a high task never does the long spin.
        if (w->high && action < 5) {
            vdlTaskSleep(1 + nextRandom(&w->seed) % 3);
        } else if (action == 0 || action == 1) {
            // Spins 200 to 3199 us. With a tick of 25 ms (420 ticks in 10.5 s) only some spins
            // meet one, hence the counter.
            if (spin(200 + nextRandom(&w->seed) % 3000)) {
                w->preempted.store(w->preempted.load() + 1);
            }
        } else if (action == 2 || action == 3) {
            vdlTaskSleep(0);
        } else if (action == 4) {
            vdlTaskSleep(1 + nextRandom(&w->seed) % 2);
        } else if (action == 5) {
            vdlSchedulerLock();
            spin(50);
            vdlSchedulerUnlock();
        } else {
            // Nested on purpose: the inner restore puts back the state saved inside the outer
            // section, so the order of the restores must mirror that of the disables.
            std::int32_t outer, inner;
            arch_intDisable(&outer);
            arch_intDisable(&inner);
            spin(20);
            arch_intRestore(inner);
            arch_intRestore(outer);
        }
        // A separate load and store is enough, as no other task writes this counter.
        w->rounds.store(w->rounds.load() + 1);
    }
}

static void stressFirst(void *)
{
    for (int i = 0; i < kTasks; ++i) {
        Worker &w = workers[i];
        // The product wraps at 32 bits; the odd factor gives each worker a different seed.
        w.seed = 0x9e3779b9u * static_cast<std::uint32_t>(i + 1);
        w.high = i >= kLowTasks;
        // Workers 32 to 36 get priorities 2, 3, 2, 3, 2; the 32 low ones share priority 1 and so
        // take turns.
        std::uint32_t priority = w.high ? 2 + static_cast<std::uint32_t>(i % 2) : 1;
        vt_expect(vdlTaskCreate(worker, &w, priority, 0) != nullptr, "worker created");
    }
    vdlTaskSleep(kRunTicks);
    long preempted = 0;
    for (int i = 0; i < kTasks; ++i) {
        if (workers[i].rounds.load() == 0) {
            vt_log("FAIL: worker %d never ran\n", i);
            vt_finish(1);
        }
        preempted += workers[i].preempted.load();
    }
    vt_log("preempted %ld times, %u ticks\n", preempted, static_cast<unsigned>(tickCounter_g));
    vt_expect(preempted > 0, "the tick pre-empted spinning tasks");
    vt_finish(0);
}

TEST(PortStress, ManyTasksSwitchAtBothLevelsWithoutACheckOrWarning)
{
    VtOptions options;
    options.timeoutMs = 40000;
    VtResult r = vt_runKernel(stressFirst, nullptr, 10, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no port check, no race warning";
    // 420 ticks should last 10.5 s; a shorter run than 10 s means that ticks came too fast or the
    // scenario ended early.
    EXPECT_GE(r.elapsedMs, 10000);
}

/* ---- Interrupts from plain threads against tasks in their critical sections ------------------ */

static std::atomic<int> inside{0};
static std::atomic<long> sections{0};
static std::atomic<long> interrupts{0};

static void storm(void)
{
    vt_expectEq(inside.load(), 0, "no task is inside its critical section during an interrupt");
    interrupts.store(interrupts.load() + 1);
}

static void *stormSource(void *)
{
    for (;;) {
        arch_executeInterrupt(storm);
    }
    return nullptr;
}

static void sectionWorker(void *)
{
    for (;;) {
        std::int32_t outer, inner;
        arch_intDisable(&outer);
        // Set only after the outer disable and cleared before the outer restore; otherwise a
        // permitted interrupt could see 1 and fail the check in storm. It stays 1 across the inner
        // restore, so an inner restore that let interrupts in too early would be caught.
        inside.store(1);
        arch_intDisable(&inner);
        vt_expectEq(interruptExecuting_g.load(), 0, "no interrupt executes inside the critical section");
        arch_intRestore(inner);
        inside.store(0);
        arch_intRestore(outer);
        sections.store(sections.load() + 1);
    }
}

static void stormFirst(void *)
{
    for (int i = 0; i < 4; ++i) {
        vdlTaskCreate(sectionWorker, nullptr, 1, 0);
    }
    pthread_t sources[2];
    for (pthread_t &source : sources) {
        pthread_create(&source, nullptr, stormSource, nullptr);
    }
    vdlTaskSleep(120);
    vt_log("%ld sections, %ld interrupts\n", sections.load(), interrupts.load());
    // Without these minimums the test could pass although one side hardly ran and the two never
    // met.
    vt_expect(sections.load() > 1000 && interrupts.load() > 1000, "both sides made progress");
    vt_finish(0);
}

TEST(PortStress, InterruptStormAgainstCriticalSectionsKeepsThemApart)
{
    VtOptions options;
    options.timeoutMs = 20000;
    VtResult r = vt_runKernel(stormFirst, nullptr, 5, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no port check, no race warning";
}
