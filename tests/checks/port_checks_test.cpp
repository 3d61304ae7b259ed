/*
 * port_checks_test.cpp - port checks of the two switches and of the critical section that
 * the other tests do not reach, each read back as its exact report.
 *
 * Each case breaks the port's contract the way a faulty kernel or a stray thread would
 * (a switch called from the wrong thread, at the wrong depth, towards a task whose thread
 * is ending) and expects the port check report with its line, the five flags and the
 * running and next task. Every case first sleeps one tick, so no tick is pending or
 * running when the misuse happens and the flags are those of the misuse alone.
 *
 * Not reached here, by nature: the checks of failed host calls (semaphores, mutex,
 * threads, waits: 337 352 357 361 460 468 523 554 557 560 563 657 668 679 754 770 195
 * 239), of suspend counts (662 709 732), those that only corrupted port state can reach
 * (686 688 727 737 823), 452 (vdlTaskExit returning) and the two that must not be
 * reachable through timing alone (372 800).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <time.h>

#include "arch_port.h"
#include "harness.h"
#include "vdl_int.h"

/* ---- The report ---------------------------------------------------------------------------- */

struct Flags {
    int depth, block, waiting, active, executing;
};

struct TaskLines {
    const char *logName;  /* the name under which the child logged the handle */
    int archState;
};

static std::string hex(std::uintptr_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08" PRIxPTR, value);
    return text;
}

static std::uintptr_t logged(const std::string &out, const char *name)
{
    std::string key = std::string(name) + "=";
    size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size()), nullptr, 16);
}

static std::string taskLines(const char *who, std::uintptr_t handle, int archState)
{
    std::string w = who;
    return w + ": handle     = " + hex(handle) + "\n" + w + ": vand_state = " + std::to_string(VDL_TASKBLOCK_LIVE) +
           "\n" + w + ": arch_state = " + std::to_string(archState) + "\n" + w + ": blockIntFl = 0\n";
}

static std::string report(int line, const Flags &f, std::uintptr_t self, int selfState, std::uintptr_t next,
                          int nextState)
{
    std::string text = "\n\nASSERTION FAILED:  ports/x86w32/arch_c, line " + std::to_string(line) + "\n\n";
    text += "taskLockCnt_g        = " + std::to_string(f.depth) + "\n";
    text += "blockInterrupt_g     = " + std::to_string(f.block) + "\n";
    text += "interruptWaiting_g   = " + std::to_string(f.waiting) + "\n";
    text += "interruptActive_g    = " + std::to_string(f.active) + "\n";
    text += "interruptExecuting_g = " + std::to_string(f.executing) + "\n\n";
    text += taskLines("thistask", self, selfState);
    if (next != 0) {
        text += "\n" + taskLines("nexttask", next, nextState);
    }
    return text;
}

/* ---- Child side ------------------------------------------------------------------------------ */

/* Atomics, not volatile: gcc with -fsanitize=undefined hoists the load of a volatile bool
   out of an empty wait loop (its value check sits between load and test). */
static std::atomic<bool> spin_g;
static std::atomic<bool> otherRan_g;

static void logTask(const char *name, VdlTask *task)
{
    vt_log("%s=%" PRIxPTR "\n", name, reinterpret_cast<std::uintptr_t>(task));
}

/* The calling task stays busy outside the kernel, as long as the process lives. */
[[noreturn]] static void spinForEver()
{
    for (;;) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

static void busyTask(void *)
{
    otherRan_g = true;
    while (spin_g) {
    }
}

static void *switchFromPlainThread(void *)
{
    arch_switchFromTask();
    return nullptr;
}

static void switchInRoutine(void)
{
    arch_switchFromTask();
}

static void *interruptFromPlainThread(void *)
{
    arch_executeInterrupt(switchInRoutine);
    return nullptr;
}

static void *restoreFromPlainThread(void *)
{
    arch_intRestore(0);
    return nullptr;
}

static void startThread(void *(*body)(void *))
{
    pthread_t t;
    pthread_create(&t, nullptr, body, nullptr);
}

/* A second task of the first task's priority 1 that has not run: created under the lock. */
static VdlTask *quietTwin()
{
    vdlSchedulerLock();
    VdlTask *twin = vdlTaskCreate(busyTask, nullptr, 1, 0);
    vdlSchedulerUnlock();
    return twin;
}

enum class Misuse { inInterrupt, plainThread, toItself, outsideSection, newAtDepth2, suspendedAtDepth2,
                    toEndingTask, toEndingAtTick, fromEndingAtTick, restoreByOther };

static void misuseTask(void *arg)
{
    Misuse misuse = *static_cast<Misuse *>(arg);
    VdlTask *self = vdlTaskGetCurrent();
    logTask("self", self);
    std::int32_t flags;
    spin_g = true;
    vdlTaskSleep(1);
    switch (misuse) {
    case Misuse::inInterrupt:
        startThread(interruptFromPlainThread);
        spinForEver();
    case Misuse::plainThread:
        startThread(switchFromPlainThread);
        spinForEver();
    case Misuse::toItself:
        arch_intDisable(&flags);
        nextTask_g = self;
        arch_switchFromTask();
        break;
    case Misuse::outsideSection: {
        VdlTask *low = vdlTaskCreate(busyTask, nullptr, 1, 0);  /* below the first task: stays new */
        logTask("next", low);
        nextTask_g = low;
        arch_switchFromTask();
        break;
    }
    case Misuse::newAtDepth2:
        logTask("next", freeTasks_g);  /* the block that the next creation takes */
        arch_intDisable(&flags);
        vdlTaskCreate(busyTask, nullptr, 2, 0);
        break;
    case Misuse::suspendedAtDepth2: {
        VdlTask *twin = quietTwin();
        logTask("next", twin);
        while (!otherRan_g) {
        }
        /* The twin never blocks: it lost the processor at a tick and is suspended. */
        arch_intDisable(&flags);
        vdlTaskYield();
        break;
    }
    case Misuse::toEndingTask: {
        VdlTask *low = vdlTaskCreate(busyTask, nullptr, 1, 0);
        logTask("next", low);
        arch_intDisable(&flags);
        arch_taskExit(low);
        arch_intRestore(flags);
        vdlTaskSleep(1);  /* the schedule step picks the low task */
        break;
    }
    case Misuse::toEndingAtTick: {
        VdlTask *twin = quietTwin();
        logTask("next", twin);
        arch_intDisable(&flags);
        arch_taskExit(twin);
        arch_intRestore(flags);
        while (spin_g) {
        }
        break;
    }
    case Misuse::fromEndingAtTick: {
        VdlTask *twin = quietTwin();
        logTask("next", twin);
        arch_intDisable(&flags);
        arch_taskExit(self);
        arch_intRestore(flags);
        while (spin_g) {
        }
        break;
    }
    case Misuse::restoreByOther:
        arch_intDisable(&flags);
        startThread(restoreFromPlainThread);
        spinForEver();
    }
    vt_log("FAIL: no port check\n");
    vt_finish(1);
}

/* ---- The cases ---------------------------------------------------------------------------------- */

/* Whose lines the dump holds: the misusing task, or the task switched to (already current). */
enum class Shown { self, selfAndNext, nextOnly };

struct CheckCase {
    const char *name;
    Misuse misuse;
    unsigned priority;     /* of the misusing first task */
    int line;
    Flags flags;
    Shown shown;
    int selfState, nextState;
};

TEST(PortChecks, EachStopsWithItsExactReport)
{
    const int R = ARCH_STATE_RUNNING, N = ARCH_STATE_NEW, S = ARCH_STATE_SUSPENDED, E = ARCH_STATE_ENDING;
    const CheckCase cases[] = {
        {"task-level switch while an interrupt routine executes", Misuse::inInterrupt, 1, 632,
         {0, 0, 0, 1, 1}, Shown::self, R, 0},
        {"task-level switch from a thread that is not the running task's", Misuse::plainThread, 1, 633,
         {0, 0, 0, 0, 0}, Shown::self, R, 0},
        {"task-level switch to the running task", Misuse::toItself, 1, 634, {1, 0, 0, 0, 0}, Shown::self, R, 0},
        {"task-level switch outside the critical section", Misuse::outsideSection, 2, 635,
         {0, 0, 0, 0, 0}, Shown::selfAndNext, R, N},
        {"task-level switch to a new task at depth 2", Misuse::newAtDepth2, 1, 669, {2, 0, 0, 0, 0},
         Shown::nextOnly, 0, N},
        {"task-level switch to a suspended task at depth 2", Misuse::suspendedAtDepth2, 1, 658,
         {2, 0, 0, 0, 0}, Shown::nextOnly, 0, S},
        {"task-level switch to a task whose thread ends", Misuse::toEndingTask, 2, 674, {1, 0, 0, 0, 0},
         Shown::nextOnly, 0, E},
        {"interrupt-level switch to a task whose thread ends", Misuse::toEndingAtTick, 1, 742,
         {0, 0, 0, 1, 1}, Shown::nextOnly, 0, E},
        {"interrupt-level switch away from a task that is ending", Misuse::fromEndingAtTick, 1, 698,
         {0, 0, 0, 1, 1}, Shown::selfAndNext, E, N},
        {"critical section left by another thread", Misuse::restoreByOther, 1, 826, {1, 0, 0, 0, 0},
         Shown::self, R, 0},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        Misuse misuse = c.misuse;
        VtOptions options;
        std::string marker = "arch_c, line " + std::to_string(c.line) + "\n";
        options.stopOnStderr = marker.c_str();
        options.timeoutMs = 5000;
        VtResult r = vt_runKernel(misuseTask, &misuse, c.priority, options);
        EXPECT_TRUE(r.stopped) << r.out << r.err;
        std::uintptr_t self = logged(r.out, "self"), next = logged(r.out, "next");
        std::string expect;
        switch (c.shown) {
        case Shown::self: expect = report(c.line, c.flags, self, c.selfState, 0, 0); break;
        case Shown::selfAndNext: expect = report(c.line, c.flags, self, c.selfState, next, c.nextState); break;
        case Shown::nextOnly: expect = report(c.line, c.flags, next, c.nextState, 0, 0); break;
        }
        EXPECT_EQ(r.err, expect) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }
}
