/*
 * arch_cpu.cpp - the virtual processor: host objects and flags, the critical section,
 * interrupt level, the reports and the halt, and the bit search.
 *
 * Principle of operation
 * ----------------------
 * The port makes one console process look like one processor with a timer interrupt.
 * Every kernel task runs on a host thread of its own (arch_switch.cpp), and exactly one
 * task thread holds the virtual processor at a time; every other task thread is parked
 * on its own semaphore (switched out at task level), suspended by the host (switched out
 * at interrupt level), not yet started, or ended.
 *
 * An interrupt is a routine that a thread carrying no task runs between vdl_isrBegin and
 * vdl_isrEnd while it holds the CPU lock (cpuLockSem_g, a semaphore of count 1). Once
 * multitasking has started, the process's main thread is the interrupt thread: it runs
 * the 25 ms tick for the rest of the process's life (arch_tick.cpp). An interrupt routine
 * runs alongside the running task's thread as long as that thread stays outside the
 * kernel's critical section, and stops it only to switch tasks.
 *
 * Interrupts count as disabled while the running task is inside the critical section,
 * whose depth is taskLockCnt_g. The flags, all private to the port:
 *
 *   taskLockCnt_g         depth of the running task's critical section
 *                         (arch_intDisable +1, arch_intRestore -1 or 0, and an
 *                         interrupt-level switch to a parked task sets 1)
 *   blockInterrupt_g      the running task's thread is entering the critical section
 *                         (arch_intDisable; travels with a suspended thread in blockIntFl)
 *   interruptWaiting_g    an interrupt waits on interruptWaitSem_g for the depth to fall
 *                         (set by the interrupt, cleared by the outermost arch_intRestore
 *                         or by the interrupt itself)
 *   interruptActive_g     an interrupt is being entered or executes
 *   interruptExecuting_g  an interrupt routine executes (its thread holds the CPU lock)
 *   interruptMutexCnt_g   nesting of interrupt entries of the thread that holds
 *                         interruptMutex_g (taken before the CPU lock)
 *   interruptThreadId_g   id of the thread that runs an interrupt routine, 0 when none
 *   idleWaiting_g         the idle task's thread waits in arch_idle
 *
 * Of what this file runs at interrupt level or while it holds the CPU lock, nothing waits
 * for a lock that a suspended task thread may hold: the CPU lock, interruptWaitSem_g and
 * idleSem_g are host semaphores (atomics and futexes), interruptMutex_g is taken only by
 * threads that run interrupts (never suspended), and the reports and their state dump
 * write with system calls (host_errPrintf), never through stdio, whose lock a task
 * switched out inside its own printf keeps.
 *
 * Task threads (arch_switch.cpp, one function per transition; no other code writes
 * arch_state):
 *
 *   state      meaning                                 left by                    next state
 *   ---------  --------------------------------------  -------------------------  ----------
 *   new        block set up, no host thread yet        first switch to the task   running
 *                                                      at either level, or the
 *                                                      start of the first task
 *   running    the thread holds the processor, or is   a task-level switch away   running
 *              parked on its taskSem after a           (parks on taskSem)
 *              task-level switch                       an interrupt-level switch  suspended
 *                                                      arch_taskExit              ending
 *   suspended  suspended by an interrupt-level switch  a switch to the task at    running
 *                                                      either level (resumed)
 *   ending     the task has ended; its thread ends at  that switch, before the    ended
 *              its next task-level switch              hand-over
 *   ended      the thread is done with the block and   arch_taskInit of a new     new
 *              ends; the block is the kernel's again   task in the block
 *
 * A thread parked at task level is never suspended, and an ending task cannot be
 * switched away at interrupt level (it stays inside the critical section until its
 * task-level switch).
 *
 * The handshake between a task entering the critical section and an interrupt
 * ----------------------------------------------------------------------------
 * Every flag is a std::atomic read and written with sequentially consistent loads and
 * stores (never a read-modify-write), so all threads see one order of all flag accesses.
 *
 * A task entering from depth 0 sets blockInterrupt_g and waits (with back-off sleeps)
 * while interruptActive_g or interruptExecuting_g is set; an interrupt sets
 * interruptActive_g and waits while blockInterrupt_g or the depth is set. Each side
 * stores its own flag before it loads the other's, so at least one of them sees the
 * other. When the interrupt sees only blockInterrupt_g (the depth still 0), the tie goes
 * to the interrupt. That leaves the window the tie cannot close: a task that left its
 * wait loop (it saw no interrupt) just before the interrupt set interruptActive_g, and
 * has not raised the depth yet. The port closes it with the CPU lock:
 *
 *   1. The task raises the depth from 0 to 1 only while it holds the CPU lock, and tests
 *      interruptActive_g again after the store. If an interrupt is active by then, it
 *      withdraws (the depth back to 0, a waiting interrupt woken) and waits again: the
 *      interrupt wins the tie, as the wait loop wants.
 *   2. The interrupt sets interruptExecuting_g only while it holds the CPU lock, after it
 *      has tested the depth under that lock.
 *
 * So check 372 cannot fire through timing: between the interrupt's depth test and its
 * check the interrupt holds the CPU lock, and only a CPU-lock holder raises the depth from
 * 0 (a tentative raise is withdrawn before the lock is given back). Check 800 cannot fire
 * either: the task tests interruptExecuting_g after its own raise, when no interrupt can
 * start (it would see the depth) and none can still run (it would have held the CPU lock
 * that the task took, or the task would have seen interruptActive_g). Nor can the race
 * warning: the interrupt tests the depth under the CPU lock only after it stored
 * interruptActive_g; a task that raised the depth before that store had also stored it
 * before the interrupt's first depth test, and one that raised it after sees the
 * interrupt and withdraws before it gives the lock back.
 *
 * A task thread holds the CPU lock only for these few instructions, or to resume another
 * task's thread (a few stores; its wake follows once the lock is given back) or start one
 * (a semaphore from the host layer's pool and a parked carrier thread, both without a
 * lock; only while every carrier is still on its way back to its park does the start
 * sleep, and those threads take no lock either), never
 * while an interrupt could suspend it (an interrupt that can switch holds the CPU lock
 * itself). So it never waits there for anything that a suspended task thread can hold. A
 * halted thread holds the CPU lock for good, so the running task then stops at its next
 * entry into the critical section.
 */
#include "arch_port.h"

#include <cinttypes>

/* ---- Exported variables ------------------------------------------------------------------ */

std::atomic<std::int32_t> taskLockCnt_g{0};
std::atomic<std::int32_t> blockInterrupt_g{0};
std::atomic<std::int32_t> interruptWaiting_g{0};
std::atomic<std::int32_t> interruptActive_g{0};
std::atomic<std::int32_t> interruptExecuting_g{0};
std::atomic<std::int32_t> interruptMutexCnt_g{0};
std::atomic<std::uint32_t> interruptThreadId_g{0};
std::atomic<std::int32_t> idleWaiting_g{0};
std::atomic<std::int32_t> archInitDone_g{0};
std::atomic<std::int32_t> keyPollCnt_g{0};
std::atomic<std::int32_t> idleTaskSetUp_g{0};

HostSem *cpuLockSem_g = nullptr;
HostMutex *interruptMutex_g = nullptr;
HostSem *interruptWaitSem_g = nullptr;
HostSem *idleSem_g = nullptr;
std::atomic<HostSem *> tickSem_g{nullptr};

/* ---- Local constants --------------------------------------------------------------------- */

/** Longest back-off sleep while entering the critical section, in ms. */
static constexpr std::uint32_t kMaxEntrySleepMs = 100;
/** Longest sleep while waiting for the kernel to start, in ms. */
static constexpr std::uint32_t kMaxStartSleepMs = 500;
/** Doubling start sleeps stop after this one. */
static constexpr std::uint32_t kLastDoublingMs = 256;
/** A halt that needs no further report. */
static constexpr int kNoReport = 0;

/* ---- Local functions ------------------------------------------------------------------------ */

/** True when the calling thread runs an interrupt routine. */
static bool onInterruptThread(std::uint32_t me)
{
    return me == interruptThreadId_g.load();
}

/** True when the calling thread carries the running task. */
static bool onRunningTask(VdlTask *running, std::uint32_t me)
{
    return running != nullptr && arch_data(running)->threadId.load() == me;
}

/**
 * Raises the depth from 0 to 1 under the CPU lock and keeps it only when no interrupt is
 * active after the raise (see the handshake above). @return true when the depth is 1.
 */
static bool claimDepth(void)
{
    if (!host_semWait(cpuLockSem_g)) {
        arch_halt();
    }
    taskLockCnt_g.store(1);
    bool kept = interruptActive_g.load() == 0;
    if (!kept) {
        taskLockCnt_g.store(0);
    }
    host_semRelease(cpuLockSem_g);
    if (!kept && interruptWaiting_g.load() != 0) {
        /* The interrupt saw the tentative depth and sleeps until it falls again. */
        interruptWaiting_g.store(0);
        host_semRelease(interruptWaitSem_g);
    }
    return kept;
}

/** Waits (sleeping 1, 2, 4 ... 256 ms, then 500 ms) until the kernel has started. */
static void waitForStart(void)
{
    std::uint32_t pause = 1;
    while (kernelStarted_g == 0) {
        host_sleepMs(pause);
        pause = pause >= kLastDoublingMs ? kMaxStartSleepMs : pause * 2;
    }
}

/** The four dump lines of one task. */
static void dumpTask(const char *lead, const char *name, VdlTask *noted, VdlTask *volatile *now)
{
    VdlTask *handle = *now;
    host_errPrintf("%s%s: handle     = %08" PRIxPTR "\n", lead, name, reinterpret_cast<std::uintptr_t>(handle));
    VdlTask *again = *now;
    host_errPrintf("%s: vand_state = %i\n", name, again != nullptr ? static_cast<int>(again->vand_state) : 0);
    ArchTaskData *data = noted != nullptr ? arch_data(noted) : nullptr;
    host_errPrintf("%s: arch_state = %i\n", name, data != nullptr ? static_cast<int>(data->arch_state.load()) : 0);
    host_errPrintf("%s: blockIntFl = %i\n", name, data != nullptr ? static_cast<int>(data->blockIntFl.load()) : 0);
}

/** The port check report with its state dump (no halt). */
static void writeDump(const char *file, int line)
{
    VdlTask *running = thisTask_g;
    VdlTask *next = nextTask_g;
    host_errPrintf("\n\nASSERTION FAILED:  %s, line %i\n\n", file, line);
    host_errPrintf("taskLockCnt_g        = %i\n", static_cast<int>(taskLockCnt_g.load()));
    host_errPrintf("blockInterrupt_g     = %i\n", static_cast<int>(blockInterrupt_g.load()));
    host_errPrintf("interruptWaiting_g   = %i\n", static_cast<int>(interruptWaiting_g.load()));
    host_errPrintf("interruptActive_g    = %i\n", static_cast<int>(interruptActive_g.load()));
    host_errPrintf("interruptExecuting_g = %i\n\n", static_cast<int>(interruptExecuting_g.load()));
    dumpTask("", "thistask", running, &thisTask_g);
    if (next != running) {
        dumpTask("\n", "nexttask", next, &nextTask_g);
    }
}

/**
 * Stops the calling thread for good by waiting on the CPU lock twice: the first wait takes
 * it, the second never returns. A wait that fails is reported with the given line, whose
 * own halt reports line 239; after the report of line 239 nothing more is written.
 */
[[noreturn]] static void haltReporting(int lineOnFailure)
{
    while (host_semWait(cpuLockSem_g)) {
    }
    if (lineOnFailure == kNoReport) {
        host_stopForever();
    }
    writeDump(ARCH_SOURCE_NAME, lineOnFailure);
    haltReporting(lineOnFailure == ARCH_CHECK_HALT ? kNoReport : ARCH_CHECK_HALT);
}

/* ---- Initialisation ---------------------------------------------------------------------------- */

/** Makes the host objects and clears the flags, once. */
void arch_init(void)
{
    if (archInitDone_g.load() != 0) {
        return;
    }
    host_init(VDLCFG_SERVICE_LAYER);
    interruptWaitSem_g = host_semCreate(0, 1);
    arch_check(interruptWaitSem_g != nullptr, ARCH_CHECK_INIT_WAITSEM);
    cpuLockSem_g = host_semCreate(1, 1);
    arch_check(cpuLockSem_g != nullptr, ARCH_CHECK_INIT_CPULOCK);
    interruptMutex_g = host_mutexCreate();
    arch_check(interruptMutex_g != nullptr, ARCH_CHECK_INIT_MUTEX);
    idleSem_g = host_semCreate(0, 1);
    arch_check(idleSem_g != nullptr, ARCH_CHECK_INIT_IDLESEM);
    taskLockCnt_g.store(0);
    tickSem_g.store(nullptr);
    blockInterrupt_g.store(0);
    interruptThreadId_g.store(0);
    interruptMutexCnt_g.store(0);
    idleTaskSetUp_g.store(0);
    idleWaiting_g.store(0);
    interruptWaiting_g.store(0);
    interruptActive_g.store(0);
    interruptExecuting_g.store(0);
    archInitDone_g.store(1);
}

/* ---- Critical section ------------------------------------------------------------------------------ */

/**
 * Enters the critical section and stores the depth found in *flags. On the interrupt
 * thread during an interrupt routine it only stores the depth. Once the kernel has
 * started only the running task's thread may enter (check 788). Waits, with back-off
 * sleeps of 0, 1, 2 ... 100 ms, while an interrupt is active or executing.
 */
void arch_intDisable(std::int32_t *flags)
{
    VdlTask *running = thisTask_g;
    std::uint32_t me = host_threadSelf();
    if (archInitDone_g.load() == 0) {
        arch_init();
    }
    if (onInterruptThread(me)) {
        *flags = taskLockCnt_g.load();
        return;
    }
    if (kernelStarted_g != 0) {
        arch_check(onRunningTask(running, me), ARCH_CHECK_DISABLE_CALLER);
    }
    std::int32_t depth = taskLockCnt_g.load();
    for (;;) {
        blockInterrupt_g.store(1);
        std::uint32_t pause = 0;
        while (interruptActive_g.load() != 0 || interruptExecuting_g.load() != 0) {
            blockInterrupt_g.store(1);
            host_sleepMs(pause);
            pause = pause < kMaxEntrySleepMs ? pause + 1 : kMaxEntrySleepMs;
        }
        if (depth > 0) {
            /* Nested: no interrupt gets past a depth above 0. */
            taskLockCnt_g.store(depth + 1);
            break;
        }
        if (claimDepth()) {
            break;
        }
    }
    arch_check(interruptExecuting_g.load() == 0, ARCH_CHECK_DISABLE_EXECUTING);
    *flags = depth;
    blockInterrupt_g.store(0);
}

/**
 * Leaves one level of the critical section; flags is what arch_intDisable stored (only
 * tested), or -1 from the switches and the start, which skips the owner test. The
 * outermost level wakes a waiting interrupt and gives it the host processor.
 */
void arch_intRestore(std::int32_t flags)
{
    VdlTask *running = thisTask_g;
    std::uint32_t me = host_threadSelf();
    if (onInterruptThread(me)) {
        return;
    }
    std::int32_t depth = taskLockCnt_g.load();
    arch_check(depth > 0, ARCH_CHECK_RESTORE_DEPTH);
    arch_check(depth != flags, ARCH_CHECK_RESTORE_FLAGS);
    arch_check(interruptExecuting_g.load() == 0, ARCH_CHECK_RESTORE_EXECUTING);
    if (kernelStarted_g != 0 && flags >= 0) {
        arch_check(onRunningTask(running, me), ARCH_CHECK_RESTORE_CALLER);
    }
    if (depth >= 2) {
        arch_check(flags != 0, ARCH_CHECK_RESTORE_NESTED);
        taskLockCnt_g.store(depth - 1);
        return;
    }
    arch_check(flags <= 0, ARCH_CHECK_RESTORE_OUTER);
    taskLockCnt_g.store(0);
    if (interruptWaiting_g.load() != 0) {
        interruptWaiting_g.store(0);
        host_semRelease(interruptWaitSem_g);
        host_sleepMs(0);
    }
}

/* ---- Interrupt level ---------------------------------------------------------------------------------- */

/**
 * Enters interrupt level on the calling thread; returns holding interruptMutex_g and the
 * CPU lock with interruptExecuting_g set. A nested entry of the same thread only counts.
 */
void arch_interruptEnter(void)
{
    arch_check(host_mutexLock(interruptMutex_g), ARCH_CHECK_ENTER_MUTEX);
    std::int32_t entries = interruptMutexCnt_g.load() + 1;
    interruptMutexCnt_g.store(entries);
    if (entries > 1) {
        return;
    }
    for (;;) {
        interruptActive_g.store(1);
        while (blockInterrupt_g.load() != 0 || taskLockCnt_g.load() != 0) {
            interruptWaiting_g.store(1);
            if (taskLockCnt_g.load() == 0) {
                /* The task is only entering: the interrupt wins the tie. A restore that
                   cleared the wait meanwhile also released the semaphore: consume it. */
                if (interruptWaiting_g.load() == 1) {
                    interruptWaiting_g.store(0);
                } else {
                    arch_check(host_semWait(interruptWaitSem_g), ARCH_CHECK_ENTER_CONSUME);
                    interruptWaiting_g.store(0);
                }
                break;
            }
            interruptActive_g.store(0);
            arch_check(host_semWait(interruptWaitSem_g), ARCH_CHECK_ENTER_WAIT);
            interruptActive_g.store(1);
        }
        arch_check(host_semWait(cpuLockSem_g), ARCH_CHECK_ENTER_CPU);
        if (taskLockCnt_g.load() > 0) {
            host_semRelease(cpuLockSem_g);
            host_errPrintf("WARNING: arch_c: race condition detected\n");
            continue;
        }
        interruptExecuting_g.store(1);
        arch_check(taskLockCnt_g.load() == 0, ARCH_CHECK_ENTER_DEPTH);
        return;
    }
}

/**
 * Leaves one level of interrupt level; the outermost gives back the CPU lock and then
 * hands the processor to the task that a switch at the interrupt's end chose.
 */
void arch_interruptLeave(void)
{
    std::int32_t entries = interruptMutexCnt_g.load();
    if (entries == 1) {
        interruptExecuting_g.store(0);
        interruptActive_g.store(0);
        host_semRelease(cpuLockSem_g);
        arch_handOverFromInterrupt();
    }
    interruptMutexCnt_g.store(entries - 1);
    host_mutexUnlock(interruptMutex_g);
}

/**
 * Runs routine as an interrupt on the calling thread, waiting for the kernel to start
 * first. A thread other than the interrupt thread (a device's) is raised to the interrupt
 * thread's host level at its first interrupt, so that, like the tick, it is above every
 * task thread and its wake-up pre-empts task code. With the service layer the tick
 * routine is preceded by the key poll. The exit may switch tasks on this thread; the
 * interrupt then goes on holding the CPU lock.
 */
void arch_executeInterrupt(void (*routine)(void))
{
    if (routine == nullptr) {
        return;
    }
    waitForStart();
    host_threadTakeInterruptLevel();
    arch_interruptEnter();
    interruptThreadId_g.store(host_threadSelf());
    vdl_isrBegin();
#if VDL_WITH_SVC
    if (routine == vdl_timerTick) {
        arch_keyPoll();
    }
#endif
    routine();
    vdl_isrEnd();
    interruptThreadId_g.store(0);
    arch_interruptLeave();
    idleWaiting_g.store(0);
    host_semRelease(idleSem_g);
}

/** Locks the simulated system from any host thread (no program calls it). */
void arch_systemLock(void)
{
    waitForStart();
    std::uint32_t me = host_threadSelf();
    if (onInterruptThread(me)) {
        return;
    }
    if (onRunningTask(thisTask_g, me)) {
        std::int32_t dropped;
        arch_intDisable(&dropped);
        return;
    }
    arch_interruptEnter();
}

/** Undoes arch_systemLock. */
void arch_systemUnlock(void)
{
    std::uint32_t me = host_threadSelf();
    if (onInterruptThread(me)) {
        return;
    }
    if (onRunningTask(thisTask_g, me)) {
        arch_intRestore(taskLockCnt_g.load() - 1);
        return;
    }
    arch_interruptLeave();
}

/* ---- Bit search ------------------------------------------------------------------------------------------ */

/**
 * The first set bit of mask at or after bit start, searching upward and wrapping from bit
 * 31 to bit 0: the mask is rotated right by start and its lowest set bit found by halving.
 * A mask of 0 gives (start + 31) mod 32; the kernel never passes one.
 */
std::uint32_t arch_nextSetBit(std::uint32_t mask, std::uint32_t start)
{
    start %= 32;
    std::uint32_t word = start == 0 ? mask : (mask >> start) | (mask << (32 - start));
    std::uint32_t count = 0;
    for (std::uint32_t width = 16; width > 0; width /= 2) {
        if ((word & ((1u << width) - 1)) == 0) {
            word >>= width;
            count += width;
        }
    }
    return (count + start) % 32;
}

/* ---- Reports and halt --------------------------------------------------------------------------------------- */

/** Kernel assertion report and halt. */
void arch_assertFailed(const char *text, const char *file, int line)
{
    host_errPrintf("\n\n-- ASSERTION FAILED:\n\n\"%s\"\n\nfile %s, line %i\n\n", text, file, line);
    haltReporting(ARCH_CHECK_HALT_AFTER_ASSERT);
}

/** Port check report with the state dump of the five flags and the two tasks, and halt. */
void arch_assertDump(const char *file, int line)
{
    writeDump(file, line);
    haltReporting(line == ARCH_CHECK_HALT ? kNoReport : ARCH_CHECK_HALT);
}

/** Stops the calling thread for good. */
void arch_halt(void)
{
    haltReporting(ARCH_CHECK_HALT);
}
