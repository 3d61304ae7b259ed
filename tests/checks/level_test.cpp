/*
 * level_test.cpp - the interrupt-level checks of the waits at task level, while interrupt
 * routines run all the time beside the task.
 *
 * The port runs an interrupt routine on its own thread while the running task goes on
 * outside its critical section, so intNesting_g is above 0 for the routine's time while
 * the task runs. A wait that read it outside its section would halt with "not in an
 * interrupt" at task level, and vdlMessageAlloc would take its interrupt-level path and
 * give a task null instead of waiting. Here a plain host thread raises interrupts without
 * pause while a task calls every such wait (none has to block) many thousand times, and
 * a second task, with the pool empty, must get a buffer from vdlMessageAlloc every time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include "arch.h"
#include "harness.h"

/* ---- Child side ------------------------------------------------------------------------------ */

static constexpr int ROUNDS = 3000;

static std::atomic<bool> stop_g;
static std::atomic<long> routines_g;
static VdlEvent *sema_g, *mutex_g, *flags_g;
static VdlListHead list_g;
static VdlTask *allocator_g;
static std::atomic<int> allocated_g;

static void routine(void)
{
    routines_g.fetch_add(1);
    for (volatile int spin = 0; spin < 200; spin = spin + 1) {
    }
}

static void *interruptSource(void *)
{
    while (!stop_g.load()) {
        arch_executeInterrupt(routine);
    }
    return nullptr;
}

/* Takes a buffer whenever one is given back: the pool is otherwise empty. */
static void allocatorTask(void *)
{
    for (;;) {
        void *m = vdlMessageAlloc();
        if (m == nullptr) {
            vt_log("FAIL: vdlMessageAlloc gave null at task level\n");
            vt_finish(1);
        }
        allocated_g.fetch_add(1);
        vdlMessageFree(m);
        vdlTaskSleep(1);
    }
}

static void first(void *)
{
    sema_g = vdlSemaCreate(0);
    mutex_g = vdlMutexCreate();
    flags_g = vdlFlagCreate();
    vdlListInit(&list_g);
    void *held[VDLCFG_MAX_MESSAGES];
    for (void *&m : held) {
        m = vdlMessageAlloc();
    }
    allocator_g = vdlTaskCreate(allocatorTask, nullptr, 2, 0);
    for (int t = 0; t < 200 && routines_g.load() == 0; ++t) {
        vdlTaskSleep(1);  /* the source polls for the start with growing pauses */
    }
    for (int i = 0; i < ROUNDS; ++i) {
        vdlSemaWait(sema_g, 0);
        vdlMutexLock(mutex_g);
        vdlMutexUnlock(mutex_g);
        vdlFlagWait(flags_g, 0);
        vdlMessageWait(0);
        vdlListGet(&list_g, VDL_LIST_FRONT, 0);
        if (i % 500 == 0) {
            vdlMessageFree(held[(i / 500) % VDLCFG_MAX_MESSAGES]);  /* the allocator takes it */
            held[(i / 500) % VDLCFG_MAX_MESSAGES] = vdlMessageAlloc();
        }
    }
    stop_g.store(true);
    vt_log("routines %ld allocations %d\n", routines_g.load(), allocated_g.load());
    vt_expect(routines_g.load() > ROUNDS / 10, "interrupts ran beside the task");
    vt_finish(0);
}

/* The source starts before the kernel, so it keeps the whole machine: the port pins only
   the threads it starts itself to one processor. */
static void boot(void *)
{
    pthread_t source;
    pthread_create(&source, nullptr, interruptSource, nullptr);
    vdlInit(first, nullptr, 1, 0, 0);
}

/* ---- The test ---------------------------------------------------------------------------------- */

TEST(LevelChecks, WaitsAtTaskLevelPassWhileInterruptsRunBeside)
{
    VtOptions options;
    options.timeoutMs = 60000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runChild(boot, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
