/*
 * core_test.cpp - start-up through svcInit, named tasks and objects, the end handler,
 * message wrappers and the processor load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../boot/svc_boot.h"

SVC_HEAP_AREA(8192);

/* ---- Helpers in the child -------------------------------------------------------------------- */

static std::string nameOf(void *handle, std::uint32_t kind)
{
    char buf[32];
    return svcRegGetName(handle, buf, sizeof buf, kind) == 0 ? std::string(buf) : std::string("<none>");
}

static void expectText(const std::string &got, const char *want, const char *what)
{
    if (got != want) {
        vt_log("FAIL: %s: \"%s\", expected \"%s\"\n", what, got.c_str(), want);
        vt_finish(1);
    }
}

/* The names of one kind in enumeration order, blank-separated. */
static std::string enumerate(std::uint32_t kind)
{
    SvcRegQuery *q = svcRegQueryOpen(kind);
    std::string all;
    char buf[32];
    void *h;
    while (svcRegQueryNext(q, &h, buf, sizeof buf) == 0) {
        all += (all.empty() ? "" : " ") + std::string(buf);
    }
    svcRegQueryClose(q);
    return all;
}

static int freeTaskBlocks()
{
    std::int32_t flags;
    arch_intDisable(&flags);
    int n = 0;
    for (VdlTask *t = freeTasks_g; t != nullptr; t = t->next) {
        ++n;
    }
    arch_intRestore(flags);
    return n;
}

/* How many semaphores the kernel can still give (all given back afterwards). */
static int freeSemaphores()
{
    static VdlEvent *taken[VDLCFG_MAX_EVENTS];
    int n = 0;
    while (n < static_cast<int>(VDLCFG_MAX_EVENTS) && (taken[n] = vdlSemaCreate(0)) != nullptr) {
        ++n;
    }
    for (int i = 0; i < n; ++i) {
        vdlSemaDestroy(taken[i]);
    }
    return n;
}

/* ---- Start-up ------------------------------------------------------------------------------------ */

static volatile int ran_s;

static void setRan(void *)
{
    ran_s = 1;
}

static VdlTask *root_s;

/* Runs after the first function has returned and the root task has ended. */
static void afterRoot(void *)
{
    while (vdlTaskUnused(root_s) == 0) {
        vdlTaskSleep(1);
    }
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "root-task") == nullptr, "the root task's end removed its name");
    expectText(enumerate(SVC_KIND_TASK), "t0 t1", "the task kind after the root task ended");
    vt_finish(0);
}

static void startUp(void *arg)
{
    vt_expect(arg == reinterpret_cast<void *>(0xA5), "the first function gets its argument");
    /* one tick to align, then the 42-tick measurement */
    vt_expect(tickCounter_g >= 1 + 42, "the first function runs after the calibration");
    vt_expect(loadReference_g >= 1, "a reference was measured");
    vt_expect(thisTask_g->endHandler == svc_taskEndHandler, "the root task carries the end handler");
    vt_expect(idleHook_g == svc_idleHook, "the idle hook is installed");
    vt_expect(consoleSema_g != nullptr && keySema_g != nullptr && bhSema_g != nullptr && regSema_g != nullptr,
              "the layer's semaphores exist");

    expectText(enumerate(SVC_KIND_TASK), "t0 root-task", "the task kind after start-up");
    auto *t0 = static_cast<VdlTask *>(svcRegGetHandle(SVC_KIND_TASK, "t0"));
    vt_expectEq(vdlTaskGetPriority(t0), 31, "t0 is the bottom-half task at priority 31");
    root_s = vdlTaskGetCurrent();
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "root-task") == root_s, "root-task is the caller");
    vt_expectEq(vdlTaskGetPriority(root_s), 4, "the root task has the given priority");

    VdlTask *t1 = svcTaskCreate(afterRoot, nullptr, 1, 0, nullptr);
    vt_expect(t1 != nullptr, "an unnamed task");
    expectText(nameOf(t1, SVC_KIND_TASK), "t1", "the first unnamed task");
    vt_expect(t1->endHandler == svc_taskEndHandler, "it carries the end handler");
    /* returning ends the root task */
}

TEST(Core, StartUpOrder)
{
    VtResult r = svcRunBooted(startUp, reinterpret_cast<void *>(0xA5), 4, {});
    EXPECT_CHILD_OK(r);
}

/* ---- Named tasks ------------------------------------------------------------------------------------ */

static void createUnderLock(void *)
{
    /* a priority-3 task made by a priority-1 task waits for the next scheduling point */
    int checked = 0;
    for (int round = 0; round < 5; ++round) {
        ran_s = 0;
        vdlTaskSleep(1);  /* just after a tick */
        std::uint32_t before = tickCounter_g;
        VdlTask *t = svcTaskCreate(setRan, nullptr, 3, 0, nullptr);
        int ranAtReturn = ran_s;
        std::uint32_t after = tickCounter_g;
        vt_expect(t != nullptr, "created");
        if (before == after) {
            vt_expectEq(ranAtReturn, 0, "the new task did not run inside svcTaskCreate");
            ++checked;
        }
        vdlTaskSleep(0);  /* a scheduling point */
        vt_expectEq(ran_s, 1, "it runs at the next scheduling point");
    }
    vt_expect(checked >= 3, "most rounds had no tick inside the call");
}

TEST(Core, TaskCreateUnderTheSchedulerLock)
{
    EXPECT_CHILD_OK(svcRunLight(createUnderLock, nullptr, 1, {}));
}

static volatile int release_s;

static void worker(void *)
{
    while (!release_s) {
        vdlTaskSleep(1);
    }
}

static void endHandler(void *)
{
    VdlTask *w = svcTaskCreate(worker, nullptr, 2, 0, "worker");
    vt_expect(w != nullptr, "worker created");
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "worker") == w, "registered");
    int blocks = freeTaskBlocks();
    vt_expect(svcTaskCreate(worker, nullptr, 2, 0, "worker") == nullptr, "the name of a living task");
    vt_expectEq(freeTaskBlocks(), blocks, "no task was created");

    vt_expect(svcTaskCreate(worker, nullptr, 32, 0, "bad") == nullptr, "priority 32");
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "bad") == nullptr, "no trace of the name");
    vt_expect(svc_regReserve(SVC_KIND_TASK, "bad") != nullptr, "the name is free");
    vt_expect(svcTaskCreate(worker, nullptr, 32, 0, nullptr) == nullptr, "unnamed, priority 32");

    release_s = 1;
    vdlTaskSleep(3);  /* the worker sees the flag at its next tick and returns */
    vt_expect(vdlTaskUnused(w) == 1, "the worker ended");
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, "worker") == nullptr, "its name went with it");
    release_s = 0;
    VdlTask *again = svcTaskCreate(worker, nullptr, 2, 0, "worker");
    vt_expect(again != nullptr, "the name can be used again");

    VdlTask *u = svcTaskCreate(worker, nullptr, 2, 0, nullptr);
    expectText(nameOf(u, SVC_KIND_TASK), "t0", "the failed unnamed create used no number");
}

TEST(Core, EndHandlerFreesTheName)
{
    EXPECT_CHILD_OK(svcRunLight(endHandler, nullptr, 1, {}));
}

/* ---- Named kernel objects --------------------------------------------------------------------------- */

static void namedObjects(void *)
{
    VdlEvent *s0 = svcSemaCreate(2, 0, nullptr);
    VdlEvent *s1 = svcSemaCreate(2, 0, nullptr);
    expectText(nameOf(s0, SVC_KIND_SEMA), "s0", "first semaphore");
    expectText(nameOf(s1, SVC_KIND_SEMA), "s1", "second semaphore");
    vt_expectEq(vdlSemaWait(s0, 0), 0, "the initial count is passed on");
    svcSemaDestroy(s0);
    expectText(nameOf(s0, SVC_KIND_SEMA), "<none>", "the name goes at destroy");
    VdlEvent *again = svcSemaCreate(2, 0, nullptr);
    expectText(nameOf(again, SVC_KIND_SEMA), "s0", "s0 again");
    svcSemaDestroy(nullptr);

    VdlEvent *m = svcMutexCreate(0, nullptr);
    VdlEvent *f = svcFlagCreate(nullptr);
    VdlTimer *r = svcTimerCreate(nullptr);
    vt_expect(m != nullptr && f != nullptr && r != nullptr, "mutex, flag set, timer");
    expectText(nameOf(m, SVC_KIND_ANY), "m0", "the mutex pattern");
    expectText(nameOf(f, SVC_KIND_ANY), "f0", "the flag-set pattern");
    expectText(nameOf(r, SVC_KIND_ANY), "r0", "the timer pattern");
    vt_expect(svcTimerCreate("r0") == nullptr, "a taken timer name");
    svcMutexDestroy(m);
    svcFlagDestroy(f);
    svcTimerDestroy(r);
    expectText(enumerate(SVC_KIND_MUTEX) + "|" + enumerate(SVC_KIND_FLAG) + "|" + enumerate(SVC_KIND_TIMER), "||",
               "names removed");
    svcMutexDestroy(nullptr);
    svcFlagDestroy(nullptr);
    svcTimerDestroy(nullptr);

    vt_expect(svcSemaCreate(1, 0, "lock") != nullptr, "lock");
    int free = freeSemaphores();
    vt_expect(svcSemaCreate(1, 0, "lock") == nullptr, "a taken name");
    vt_expect(svcMutexCreate(0, "") == nullptr, "an empty name");
    vt_expectEq(freeSemaphores(), free, "the kernel's pool is unchanged");

    void *buf = svcMessageAlloc(80);
    vt_expect(buf != nullptr, "80 bytes");
    vt_expect(svcMessageAlloc(81) == nullptr, "81 bytes");
    vt_expectEq(svcMessageSend(buf, vdlTaskGetCurrent()), 0, "send to itself");
    vt_expect(vdlMessageWait(0) == buf, "received");
    svcMessageFree(buf);
}

TEST(Core, NamedObjects)
{
    EXPECT_CHILD_OK(svcRunLight(namedObjects, nullptr, 1, {}));
}

/* ---- Processor load: the arithmetic ------------------------------------------------------------------- */

struct LoadCase {
    std::uint32_t reference;
    std::uint32_t scaled;
    std::uint32_t count;  /* the last window's idle count */
    std::uint32_t expect;
};

static const LoadCase LOAD_CASES[] = {
    {1000, 0, 1000, 0},           /* as many as the reference */
    {1000, 0, 5000, 0},           /* more than the reference */
    {1000, 0, 0, 100},            /* none: 102 before the clamp */
    {1000, 0, 500, 51},           /* half */
    {1000, 0, 23, 100},           /* up to about 2.3 % still reads 100 */
    {1000, 0, 24, 99},
    {40, 0, 20, 51},              /* a reference of one pass per tick */
    {40, 0, 39, 2},
    {1, 0, 0, 100},
    {1, 0, 1, 0},
    {1u << 20, 0, 1u << 19, 51},  /* the largest unscaled reference */
    {1000, 1, 500u << 11, 51},    /* a scaled reference scales the count too */
    {1000, 1, 1000u << 11, 0},
    {1u << 21, 1, 0, 100},        /* the largest scaled reference: no overflow */
};

TEST(CoreLoad, Arithmetic)
{
    for (const LoadCase &c : LOAD_CASES) {
        loadReference_g = c.reference;
        loadScaled_g = c.scaled;
        EXPECT_EQ(svc_loadPercent(c.count), c.expect)
            << "reference " << c.reference << (c.scaled ? " scaled" : "") << ", count " << c.count;
    }
}

/* ---- Processor load: counting the idle passes of a window ------------------------------------------ */

/*
 * Drives the idle hook as the idle loop does, with the tick counter set by hand: the root
 * task opens the reference window at tick START, then the hook runs passesPerTick times
 * at every tick. Every window that the hook closes afterwards spans as many ticks as the
 * reference and must count as many passes. Runs in a child without a kernel: the hook's
 * critical section sets the port up, which a parent that forks scenarios must not do.
 */
struct WindowCase {
    std::uint32_t passesPerTick;
    std::uint32_t windows;  /* windows closed after the reference */
};

static const WindowCase WINDOW_CASES[] = {
    {1, 3},  /* the idle task's usual pace: one pass per tick */
    {3, 2},
};

static void countWindows(void *)
{
    constexpr std::uint32_t START = 60;
    for (const WindowCase &c : WINDOW_CASES) {
        tickCounter_g = START;
        windowEnd_g = START + SVC_LOAD_WINDOW_TICKS;  /* as svc_rootTask opens it */
        idleCount_g = 0;
        std::string closed;  /* the count of every window the hook closed */
        for (std::uint32_t tick = START; tick <= START + SVC_LOAD_WINDOW_TICKS * (c.windows + 1); ++tick) {
            tickCounter_g = tick;
            for (std::uint32_t k = 0; k < c.passesPerTick; ++k) {
                std::uint32_t end = windowEnd_g;
                svc_idleHook();
                if (windowEnd_g != end) {
                    closed += (closed.empty() ? "" : " ") + std::to_string(lastWindow_g);
                }
            }
        }
        /* the reference first, then the windows after it */
        std::string want;
        for (std::uint32_t w = 0; w <= c.windows; ++w) {
            want += (want.empty() ? "" : " ") + std::to_string(SVC_LOAD_WINDOW_TICKS * c.passesPerTick);
        }
        vt_log("%u per tick: %s\n", c.passesPerTick, closed.c_str());
        expectText(closed, want.c_str(), "the counts of the closed windows");
        loadReference_g = SVC_LOAD_WINDOW_TICKS * c.passesPerTick;
        loadScaled_g = 0;
        vt_expectEq(svc_loadPercent(lastWindow_g), 0, "an idle window reads 0");
    }
    vt_finish(0);
}

TEST(CoreLoad, EveryWindowCountsLikeTheReference)
{
    EXPECT_CHILD_OK(vt_runChild(countWindows, nullptr, {}));
}

/* ---- Processor load: the stale-window rule ----------------------------------------------------------- */

static void staleWindow(void *)
{
    /* this task never blocks in between, so the idle hook does not run */
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t reference = loadReference_g;
    lastWindow_g = reference / 2 + reference % 2;
    windowEnd_g = tickCounter_g - SVC_LOAD_WINDOW_TICKS + 20;  /* half a window short of stale */
    arch_intRestore(flags);
    std::uint32_t half = svc_loadPercent(reference / 2 + reference % 2);
    vt_expectEq(svcCpuLoad(), half, "a recent window");
    vt_expectEq(svcCpuLoad(), half, "still the same window");

    arch_intDisable(&flags);
    windowEnd_g = tickCounter_g - SVC_LOAD_WINDOW_TICKS;  /* a whole window past its end */
    arch_intRestore(flags);
    vt_expectEq(svcCpuLoad(), half, "the stale window's figure once more");
    vt_expectEq(svcCpuLoad(), 100, "then 100");
    vt_finish(0);
}

TEST(CoreLoad, StaleWindow)
{
    EXPECT_CHILD_OK(svcRunBooted(staleWindow, nullptr, 1, {}));
}

/* ---- Processor load: a busy task ---------------------------------------------------------------------- */

static volatile std::uint32_t busyUntil_s;

static void busy(void *)
{
    while (static_cast<std::int32_t>(tickCounter_g - busyUntil_s) < 0) {
    }
}

/*
 * Samples every 10 ticks from above a busy task that runs 100 ticks. The idle task makes
 * one pass per tick, so an idle window counts the 40 passes of the reference and reads 0.
 * The first reading comes after a whole window past the reference, which was the last
 * window closed when the first function started.
 *
 * While the busy task runs, the idle task closes no window; once a whole window has
 * passed since the last close, svcCpuLoad restarts it and reads 100 from then on. After
 * the busy task ends, the first window the idle task closes is partly busy, the next one
 * idle again.
 */
static void busyLoad(void *)
{
    vdlTaskSleep(SVC_LOAD_WINDOW_TICKS + 1);
    std::uint32_t idleLoad = svcCpuLoad();
    busyUntil_s = tickCounter_g + 100;
    svcTaskCreate(busy, nullptr, 1, 0, "busy");
    bool sawFull = false;
    std::uint32_t last = 0;
    for (int i = 0; i < 17; ++i) {
        vdlTaskSleep(10);
        last = svcCpuLoad();
        vt_log("%u %u\n", tickCounter_g, last);
        sawFull = sawFull || last == 100;
    }
    vt_log("reference %u, idle %u\n", loadReference_g, idleLoad);
    vt_expectEq(idleLoad, 0, "an idle system reads 0");
    vt_expect(sawFull, "the busy task drives the load to 100");
    vt_expectEq(last, 0, "and it comes back down to 0 afterwards");
    vt_finish(0);
}

TEST(CoreLoad, BusyTaskDrivesTheLoadUpAndBack)
{
    VtOptions options;
    options.timeoutMs = 20000;
    VtResult r = svcRunBooted(busyLoad, nullptr, 2, options);
    EXPECT_CHILD_OK(r);
}

/* ---- A long history of task creations ------------------------------------------------------------ */

/* Bytes on the heap's free list. */
static std::uint32_t heapFreeBytes()
{
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t bytes = 0;
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; b = svc_heapNext(b)) {
        bytes += b->size;
    }
    arch_intRestore(flags);
    return bytes;
}

static void shortLived(void *) {}

static void shortLivedExits(void *)
{
    vdlTaskExit();
}

/* Thousands of named and unnamed tasks, each ending before the next is made: every
   creation succeeds, the unnamed ones keep getting the same lowest number, the named ones
   their name again, and the heap, the task pool and the registry end where they began. */
static void longHistory(void *)
{
    VdlTask *first = svcTaskCreate(shortLived, nullptr, 5, 0, nullptr);
    vt_expect(first != nullptr, "first creation");
    vdlTaskSleep(0);
    const std::uint32_t heapBefore = heapFreeBytes();
    const int blocksBefore = freeTaskBlocks();
    const std::string tasksBefore = enumerate(SVC_KIND_TASK);
    for (int i = 0; i < 3000; ++i) {
        const char *name = i % 3 == 0 ? "short" : nullptr;
        VdlTask *t = svcTaskCreate(i % 2 == 0 ? shortLived : shortLivedExits, nullptr, 5, 0, name);
        if (t == nullptr) {
            vt_log("FAIL: creation %d refused\n", i);
            vt_finish(1);
        }
        expectText(nameOf(t, SVC_KIND_TASK), name != nullptr ? "short" : "t0", "the name of a new task");
        vdlTaskSleep(0);  /* the new task runs and ends */
        if (vdlTaskUnused(t) != 1) {
            vt_log("FAIL: task %d did not end\n", i);
            vt_finish(1);
        }
    }
    vt_expectEq(freeTaskBlocks(), blocksBefore, "task pool back at its count");
    vt_expectEq(heapFreeBytes(), heapBefore, "heap back at its free bytes");
    expectText(enumerate(SVC_KIND_TASK), tasksBefore.c_str(), "registry back as it was");
}

TEST(Core, LongHistoryOfTaskCreations)
{
    VtOptions options;
    options.timeoutMs = 60000;
    EXPECT_CHILD_OK(svcRunLight(longHistory, nullptr, 1, options));
}
