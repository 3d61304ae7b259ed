/*
 * test_cpu.cpp - the virtual processor: bit search, critical-section nesting and its
 * checks, interrupt-level code, the system locked from a plain thread (nested), the two
 * reports byte for byte, and the halt.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <pthread.h>
#include <string>

#include "arch_port.h"
#include "harness.h"

/* ---- Helpers ------------------------------------------------------------------------- */

/** What the dump says about one task. */
struct TaskView {
    // Address of the task block, which differs from run to run; the child logs it so that the
    // expected text can be built.
    std::uintptr_t handle;
    int vandState;
    int archState;
    int blockIntFl;
};

/** The five flags as the dump prints them. */
struct FlagView {
    // The order matters: the expected flags are given as a plain list, {depth, 0, 0, 0, 0}.
    int depth, block, waiting, active, executing;
};

static std::string hex(std::uintptr_t value)
{
    // Pads to at least eight lower-case digits: 0x5a3c gives "00005a3c", while a longer address
    // keeps all its digits.
    char text[32];
    std::snprintf(text, sizeof text, "%08" PRIxPTR, value);
    return text;
}

static std::string taskLines(const char *lead, const char *name, const TaskView &t)
{
    std::string n = name;
    // The lead stands before the first line only; "\n" there makes the blank line between the two
    // task blocks.
    return std::string(lead) + n + ": handle     = " + hex(t.handle) + "\n" + n +
           ": vand_state = " + std::to_string(t.vandState) + "\n" + n +
           ": arch_state = " + std::to_string(t.archState) + "\n" + n +
           ": blockIntFl = " + std::to_string(t.blockIntFl) + "\n";
}

/** The port check report exactly as it must appear on standard error. */
static std::string portReport(int line, const FlagView &f, const TaskView &cur, const TaskView *next)
{
    std::string text = "\n\nASSERTION FAILED:  ports/x86w32/arch_c, line " + std::to_string(line) + "\n\n";
    text += "taskLockCnt_g        = " + std::to_string(f.depth) + "\n";
    text += "blockInterrupt_g     = " + std::to_string(f.block) + "\n";
    text += "interruptWaiting_g   = " + std::to_string(f.waiting) + "\n";
    text += "interruptActive_g    = " + std::to_string(f.active) + "\n";
    text += "interruptExecuting_g = " + std::to_string(f.executing) + "\n\n";
    text += taskLines("", "thistask", cur);
    // Without a next task the report ends after the running task's block.
    if (next != nullptr) {
        text += taskLines("\n", "nexttask", *next);
    }
    return text;
}

/** Reads "name=<hex>" that the child logged. */
static std::uintptr_t loggedHandle(const std::string &out, const std::string &name)
{
    size_t at = out.find(name + "=");
    if (at == std::string::npos) {
        // A handle that was not logged becomes 0, which then shows up as a difference in the
        // compared report.
        return 0;
    }
    // The conversion skips the name and the '=', and stops at the newline that ends the logged
    // number.
    return static_cast<std::uintptr_t>(std::stoull(out.substr(at + name.size() + 1), nullptr, 16));
}

static void logHandle(const char *name, VdlTask *task)
{
    // Goes to standard output, apart from the report on standard error that must match to the
    // byte.
    vt_log("%s=%" PRIxPTR "\n", name, reinterpret_cast<std::uintptr_t>(task));
}

/* ---- Bit search ------------------------------------------------------------------------- */

struct BitCase {
    // start may be 32 or more and counts modulo 32: mask 0x30 from 37 searches from 5 and finds 5.
    std::uint32_t mask, start, expected;
};

TEST(PortBitSearch, FindsTheFirstSetBitCyclically)
{
    // The search goes upwards and wraps: 0x30 has bits 4 and 5, so from 6 it passes 31 and finds
    // 4. An empty mask gives the position just before the start, (start + 31) % 32: 31 for 0, 4
    // for 5, and 0 for 33.
    const BitCase cases[] = {
        {0x1, 0, 0},           {0x1, 1, 0},           {0x80000000u, 0, 31},
        {0x30, 5, 5},          {0x30, 6, 4},          {0x30, 4, 4},
        {0x30, 37, 5},         {0x30, 32, 4},         {0x0, 0, 31},
        {0x0, 5, 4},           {0x0, 33, 0},          {0xffffffffu, 17, 17},
        {0x80000001u, 31, 31}, {0x80000001u, 1, 31},  {0x00010000u, 3, 16},
        {0x00000100u, 9, 8},   {0x40000000u, 31, 30}, {0x2, 2, 1},
    };
    for (const BitCase &c : cases) {
        EXPECT_EQ(arch_nextSetBit(c.mask, c.start), c.expected)
            << "mask " << std::hex << c.mask << std::dec << " start " << c.start;
    }
}

TEST(PortBitSearch, AgreesWithAPlainScanForEveryStart)
{
    // No mask here is 0, so the scan below finds a bit for every start; the table above covers the
    // empty mask.
    const std::uint32_t masks[] = {0x1, 0x80000000u, 0x12345678u, 0xf0000f00u, 0x00400001u, 0xfffffffeu};
    for (std::uint32_t mask : masks) {
        // Two full turns, so that starts of 32 and more are compared too.
        for (std::uint32_t start = 0; start < 64; ++start) {
            std::uint32_t expected = 0;
            for (std::uint32_t i = 0; i < 32; ++i) {
                // The modulo makes the scan wrap and also keeps the shift below 32, beyond which
                // it is undefined.
                if (mask & (1u << ((start + i) % 32))) {
                    expected = (start + i) % 32;
                    break;
                }
            }
            ASSERT_EQ(arch_nextSetBit(mask, start), expected) << std::hex << mask << std::dec << " " << start;
        }
    }
}

/* ---- Critical-section nesting --------------------------------------------------------------- */

static void nestingTask(void *)
{
    // No entry stores -7, so a value still at -7 shows that arch_intDisable wrote nothing.
    std::int32_t outer = -7, middle = -7, inner = -7;
    arch_intDisable(&outer);
    arch_intDisable(&middle);
    arch_intDisable(&inner);
    vt_expectEq(outer, 0, "first entry stores 0");
    vt_expectEq(middle, 1, "second entry stores 1");
    vt_expectEq(inner, 2, "third entry stores 2");
    vt_expectEq(taskLockCnt_g.load(), 3, "depth after three entries");
    // -1 leaves one level without naming it, here from 3 to 2. It stands in for inner, which would
    // name the same level.
    arch_intRestore(-1);
    vt_expectEq(taskLockCnt_g.load(), 2, "restore(-1) at depth 3");
    // The stored values go back in reverse order, each being the depth to return to: middle holds
    // 1 and leads from 2 to 1, and outer holds 0.
    arch_intRestore(middle);
    vt_expectEq(taskLockCnt_g.load(), 1, "restore(1) at depth 2");
    arch_intRestore(outer);
    vt_expectEq(taskLockCnt_g.load(), 0, "restore(0) at depth 1");
    vt_expectEq(blockInterrupt_g.load(), 0, "no entry left pending");
    vt_finish(0);
}

TEST(PortCriticalSection, NestsAndUnwinds)
{
    VtResult r = vt_runKernel(nestingTask, nullptr, 1, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- Checks of the critical section, with their exact reports ------------------------------------ */

enum class Misuse { restoreAtZero, restoreWithDepth, zeroWhenNested, positiveAtOuter, otherThread, withNextTask, switchNested };

// The port must stop in arch_intDisable, because this thread does not belong to the running task;
// the line after it is logged only if the entry returned.
static void *enterFromPlainThread(void *)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    vt_log("FAIL: a plain thread entered\n");
    return nullptr;
}

// The report expects this task still in ARCH_STATE_NEW, so it must not get to run before the
// misuse. If it does run, it sleeps and never returns.
static void idleTwin(void *)
{
    for (;;) {
        vdlTaskSleep(1000);
    }
}

// Must never start: the switch to it has to stop in the port's check, which leaves it in
// ARCH_STATE_NEW.
static void higherTask(void *)
{
    vt_log("FAIL: a task started at depth 2\n");
}

static void misuseTask(void *arg)
{
    Misuse misuse = *static_cast<Misuse *>(arg);
    /* A switch sets thisTask_g before its checks: the report shows the new task, whose
       block is the next one of the pool (the idle task and this task took the first two). */
    logHandle("self", misuse == Misuse::switchNested ? &taskPool_g[2] : thisTask_g);
    /* Right after a tick, so that no interrupt is in progress while the report is written. */
    vdlTaskSleep(1);
    VdlTask *other = nullptr;
    if (misuse == Misuse::withNextTask) {
        other = vdlTaskCreate(idleTwin, nullptr, 0, 0);
        logHandle("next", other);
    }
    // The stored depths are not used; each case passes a fixed wrong value instead.
    std::int32_t a, b;
    switch (misuse) {
    case Misuse::restoreAtZero:
        // There is no open section to leave at depth 0, so even the flags of an outermost entry
        // are refused.
        arch_intRestore(0);
        break;
    case Misuse::restoreWithDepth:
        arch_intDisable(&a);
        // The entry took the depth from 0 to 1, so its flags are 0. Passing 1 names the present
        // depth, and the restore would leave nothing.
        arch_intRestore(1);
        break;
    case Misuse::zeroWhenNested:
        arch_intDisable(&a);
        arch_intDisable(&b);
        // Two entries make the depth 2, and flags of 0 would leave both levels at once instead of
        // one.
        arch_intRestore(0);
        break;
    case Misuse::positiveAtOuter:
        arch_intDisable(&a);
        arch_intRestore(2);
        break;
    case Misuse::otherThread: {
        pthread_t plain;
        pthread_create(&plain, nullptr, enterFromPlainThread, nullptr);
        // Keeps this task at depth 0 while the plain thread tries to enter, so the report shows
        // the state the case expects.
        pthread_join(plain, nullptr);
        break;
    }
    case Misuse::withNextTask:
        arch_intDisable(&a);
        // Set by hand inside the critical section, only to make the report print its second block;
        // the wrong restore below then stops at the same check as restoreWithDepth.
        nextTask_g = other;
        arch_intRestore(1);
        break;
    case Misuse::switchNested:
        arch_intDisable(&a);
        // One level is open here and vdlTaskCreate adds its own, which makes the depth of 2 that
        // the report must show at the switch.
        vdlTaskCreate(higherTask, nullptr, 2, 0);
        break;
    }
    // Reached only if no check stopped the child; the parent searches the output for FAIL.
    vt_log("FAIL: returned from the misuse\n");
    vt_finish(1);
}

struct MisuseCase {
    const char *name;
    Misuse misuse;
    // The line number the port prints in its report. It is compared as text, so it has to follow
    // when the check moves to another number in the port.
    int line;
    int depth;
    bool next;
};

TEST(PortCriticalSection, MisuseStopsWithItsCheckAndDump)
{
    const MisuseCase cases[] = {
        {"restore at depth 0", Misuse::restoreAtZero, 821, 0, false},
        {"flags equal to the depth", Misuse::restoreWithDepth, 822, 1, false},
        {"flags 0 at depth 2", Misuse::zeroWhenNested, 830, 2, false},
        {"flags above 0 at depth 1", Misuse::positiveAtOuter, 835, 1, false},
        {"entry from a thread that is not the running task's", Misuse::otherThread, 788, 0, false},
        {"report with a next task", Misuse::withNextTask, 822, 1, true},
        {"task-level switch to a new task at depth 2", Misuse::switchNested, 669, 2, false},
    };
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy that is not const, since the task receives a plain pointer to it.
        Misuse misuse = c.misuse;
        VtOptions options;
        // options keeps only the pointer to this text, so the string must live until vt_runKernel
        // has returned. The newline makes the whole number match, not just its first digits.
        std::string marker = "line " + std::to_string(c.line) + "\n";
        options.stopOnStderr = marker.c_str();
        VtResult r = vt_runKernel(misuseTask, &misuse, 1, options);
        EXPECT_TRUE(r.stopped) << r.out << r.err;
        // The switch case reports the task being switched to, which has not run yet; in the other
        // cases it is the running task that misused the section.
        TaskView self = {loggedHandle(r.out, "self"), VDL_TASKBLOCK_LIVE,
                         c.misuse == Misuse::switchNested ? ARCH_STATE_NEW : ARCH_STATE_RUNNING, 0};
        TaskView next = {loggedHandle(r.out, "next"), VDL_TASKBLOCK_LIVE, ARCH_STATE_NEW, 0};
        // Only the depth may differ from 0 among the flags. The full text is compared, so a change
        // in spacing or order of the port's dump fails here too.
        EXPECT_EQ(r.err, portReport(c.line, {c.depth, 0, 0, 0, 0}, self, c.next ? &next : nullptr)) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }
}

/* ---- Kernel assertion report and the halt ------------------------------------------------------------ */

static void *watchTicks(void *)
{
    // Runs on a plain host thread, so it goes on while the kernel stands still. The first pause
    // lets the assertion strike; the second lasts 500 ms, or 20 tick periods of 25 ms, in which a
    // live kernel would have counted on.
    host_sleepMs(200);
    vt_log("ticks before=%u\n", static_cast<unsigned>(tickCounter_g));
    host_sleepMs(500);
    vt_log("ticks after=%u\n", static_cast<unsigned>(tickCounter_g));
    return nullptr;
}

static void failingAssertionTask(void *)
{
    // Two ticks pass first, so that the counter has a value the test can demand: at least 2.
    vdlTaskSleep(2);
    pthread_t watcher;
    // Started before the failing call, which is not expected to return.
    pthread_create(&watcher, nullptr, watchTicks, nullptr);
    vdlTaskCreate(nullptr, nullptr, 1, 0);
    vt_log("FAIL: the kernel went on after its assertion\n");
    vt_finish(1);
}

static unsigned loggedNumber(const std::string &out, const std::string &name)
{
    size_t at = out.find(name + "=");
    // ~0u marks a number that was not logged, as 0 could be a real count.
    return at == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(out.substr(at + name.size() + 1)));
}

TEST(PortReports, KernelAssertionReportsAndTheSystemStandsStill)
{
    VtOptions options;
    // Includes the empty line that ends the report, so the marker is met only once the report is
    // complete.
    options.stopOnStderr = "line 1047\n\n";
    // Must outlast the watcher's 200 + 500 = 700 ms, or its second line would be cut off.
    options.settleMs = 1200;
    VtResult r = vt_runKernel(failingAssertionTask, nullptr, 1, options);
    EXPECT_TRUE(r.stopped) << r.out << r.err;
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.err, "\n\n-- ASSERTION FAILED:\n\n\"vdlTaskCreate: function pointer valid\"\n\n"
                     "file src/vand/vandrel, line 1047\n\n");
    unsigned before = loggedNumber(r.out, "ticks before");
    unsigned after = loggedNumber(r.out, "ticks after");
    // Needed before the comparison below: if neither line was logged, both numbers would be ~0u
    // and count as equal.
    EXPECT_NE(before, ~0u) << r.out;
    EXPECT_GE(before, 2u) << r.out;
    EXPECT_EQ(after, before) << "a tick reached the halted kernel\n" << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

/* ---- Interrupt-level code on a plain host thread ----------------------------------------------------------- */

static std::atomic<int> routineRuns{0};

// Checks that entry and restore leave the nesting depth alone at interrupt level, and that the
// routine runs only once the kernel has started.
static void interruptRoutine(void)
{
    std::int32_t depthBefore = taskLockCnt_g.load();
    std::int32_t flags = -7;
    arch_intDisable(&flags);
    vt_expectEq(flags, depthBefore, "entry at interrupt level stores the depth");
    vt_expectEq(taskLockCnt_g.load(), depthBefore, "entry at interrupt level changes nothing");
    // At task level flags above the depth are stopped by a check; here the value must be ignored.
    arch_intRestore(5);
    vt_expectEq(taskLockCnt_g.load(), depthBefore, "restore at interrupt level changes nothing");
    vt_expectEq(interruptExecuting_g.load(), 1, "the routine runs as an executing interrupt");
    vt_expectEq(intNesting_g, 1, "the routine runs at interrupt level");
    vt_expectEq(kernelStarted_g, 1, "an interrupt waits for the kernel's start");
    // Load and store may be separate, because a single thread triggers the routine, one run after
    // the other.
    routineRuns.store(routineRuns.load() + 1);
}

static void *interruptSource(void *)
{
    // Without a routine the call must return at once, even before the kernel exists; the next call
    // is the one that waits for the start.
    arch_executeInterrupt(nullptr);
    vt_log("null routine returned\n");
    arch_executeInterrupt(interruptRoutine);
    arch_executeInterrupt(interruptRoutine);
    vt_log("interrupts done\n");
    return nullptr;
}

static void interruptObserver(void *)
{
    // Gives the interrupts up to 40 ticks, about one second, and leaves early once both have run.
    for (int i = 0; i < 40 && routineRuns.load() < 2; ++i) {
        vdlTaskSleep(1);
    }
    vt_expectEq(routineRuns.load(), 2, "both interrupts ran");
    vt_finish(0);
}

static void bootWithEarlyInterruptSource(void *)
{
    /* Started before the kernel exists: its interrupts must wait for the start. */
    pthread_t source;
    pthread_create(&source, nullptr, interruptSource, nullptr);
    // Gives the source time to return from the null call and reach its first real interrupt, which
    // puts its line ahead of "booting".
    host_sleepMs(30);
    vt_log("booting\n");
    vdlInit(interruptObserver, nullptr, 1, 0, 0);
}

TEST(PortInterrupt, PlainThreadRunsRoutinesAtInterruptLevelAfterTheStart)
{
    VtResult r = vt_runChild(bootWithEarlyInterruptSource, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = vt_lines(r.out);
    // Stops the test here when lines are missing, as the indexing below needs three.
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "null routine returned") << r.out;
    EXPECT_EQ(lines[1], "booting") << r.out;
    EXPECT_EQ(lines[2], "interrupts done") << r.out;
}

/* ---- The system locked from a plain host thread, nested ------------------------------------------------------ */

/*
 * A plain host thread locks the system twice and unlocks it twice, while the only task
 * spins through critical sections. Until the outer unlock the task gets into none and no
 * tick reaches the kernel; the inner unlock changes nothing. Each locked stretch lasts
 * ten tick periods.
 */
struct LockView {
    std::uint32_t ticks;
    std::uint32_t sections;
};

static std::atomic<std::uint32_t> sectionsDone{0};
static std::atomic<int> nestedDone{0};
// Plain structures, written by the locking thread and read by the task only after it has seen
// nestedDone set, which orders the accesses.
static LockView atOuterLock, atInnerUnlock, atOuterUnlock, afterUnlock;

static LockView lockView()
{
    // The two values are read one after the other; they form one consistent view while the system
    // is locked, as neither may move then.
    return LockView{tickCounter_g, sectionsDone.load()};
}

static void *lockTwice(void *)
{
    // About four tick periods, so that ticks and sections are already running before the lock
    // stops them.
    host_sleepMs(100);
    arch_systemLock();
    atOuterLock = lockView();
    arch_systemLock();
    host_sleepMs(250);
    arch_systemUnlock();
    // Taken after the first 250 ms with both locks held, so it shows whether anything moved in
    // that stretch.
    atInnerUnlock = lockView();
    host_sleepMs(250);
    // Read before the outer unlock, while nothing may move yet; afterwards the values could
    // already have gone on.
    atOuterUnlock = lockView();
    arch_systemUnlock();
    /* then both go on, as soon as the host lets them */
    for (int ms = 0; ms < 5000; ms += 5) {
        afterUnlock = lockView();
        // Both counters have to move, since ticks alone would not show that the task goes on. The
        // loop gives up after 5000 ms of sleeping, and the checks in the task then fail.
        if (afterUnlock.ticks != atOuterUnlock.ticks && afterUnlock.sections != atOuterUnlock.sections) {
            break;
        }
        host_sleepMs(5);
    }
    // Set last, since it releases the task to read the four views.
    nestedDone.store(1);
    return nullptr;
}

static void spinThroughSections(void *)
{
    pthread_t locker;
    pthread_create(&locker, nullptr, lockTwice, nullptr);
    while (nestedDone.load() == 0) {
        std::int32_t flags;
        arch_intDisable(&flags);
        // Counted inside the section, so that the number can grow only when the task really got
        // in. The task is its only writer.
        sectionsDone.store(sectionsDone.load() + 1);
        arch_intRestore(flags);
    }
    vt_log("ticks %u %u %u %u, sections %u %u %u %u\n", atOuterLock.ticks, atInnerUnlock.ticks,
           atOuterUnlock.ticks, afterUnlock.ticks, atOuterLock.sections, atInnerUnlock.sections,
           atOuterUnlock.sections, afterUnlock.sections);
    // Equality is demanded across both locked stretches, first with two locks held and then with
    // one.
    vt_expectEq(atInnerUnlock.ticks, atOuterLock.ticks, "no tick while locked twice");
    vt_expectEq(atInnerUnlock.sections, atOuterLock.sections, "no critical section while locked twice");
    vt_expectEq(atOuterUnlock.ticks, atOuterLock.ticks, "no tick after the inner unlock");
    vt_expectEq(atOuterUnlock.sections, atOuterLock.sections, "no critical section after the inner unlock");
    vt_expect(afterUnlock.ticks > atOuterUnlock.ticks, "ticks reach the kernel after the outer unlock");
    vt_expect(afterUnlock.sections > atOuterUnlock.sections, "and the task goes on");
    vt_finish(0);
}

TEST(PortSystemLock, NestedLockFromPlainThreadHoldsUntilTheOuterUnlock)
{
    VtOptions options;
    // Leaves room for the locker's longest way: 100 + 250 + 250 + 5000 = 5600 ms.
    options.timeoutMs = 10000;
    VtResult r = vt_runKernel(spinThroughSections, nullptr, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
