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

/* ---- Processor load: the reference and its scale --------------------------------------------------- */

/*
 * The link-level seam: every call of vdlTaskSleep in this program comes here first
 * (-Wl,--wrap in this test's build). Once armed, the root task's measuring sleep
 * (the window and two more ticks) returns as if the reference window had counted
 * measuredWindow_s idle passes, as a faster processor would: the root task then derives
 * the reference and its scale from that count.
 */
extern "C" void __real_vdlTaskSleep(std::uint32_t ticks);

static bool measureSeamArmed_s;
static std::uint32_t measuredWindow_s;

extern "C" void __wrap_vdlTaskSleep(std::uint32_t ticks)
{
    __real_vdlTaskSleep(ticks);
    if (measureSeamArmed_s && ticks == SVC_LOAD_WINDOW_TICKS + 2) {
        measureSeamArmed_s = false;
        std::int32_t flags;
        arch_intDisable(&flags);
        lastWindow_g = measuredWindow_s;
        arch_intRestore(flags);
    }
}

struct ScaleCase {
    const char *name;
    std::uint32_t measured;  /* idle passes of the reference window */
    std::uint32_t reference;
    std::uint32_t scaled;
};

static void PrintTo(const ScaleCase &c, std::ostream *os)
{
    *os << c.name;
}

static const ScaleCase SCALE_CASES[] = {
    {"OnePassPerTick", 40, 40, 0},
    {"NoPassCountsAsOne", 0, 1, 0},
    {"LargestUnscaled", 1u << 20, 1u << 20, 0},
    {"AboveTheLimitIsScaled", (1u << 20) + 1, ((1u << 20) + 1) >> 11, 1},
    {"ThreeTimesTheLimit", 3u << 20, (3u << 20) >> 11, 1},
};

static void scaleAtStartUp(void *arg)
{
    const ScaleCase &c = *static_cast<const ScaleCase *>(arg);
    vt_expect(!measureSeamArmed_s, "the root task's measuring sleep went through the seam");
    vt_expectEq(loadReference_g, c.reference, "the reference");
    vt_expectEq(loadScaled_g, c.scaled, "the scale");
    std::uint32_t like = c.measured > 0 ? c.measured : 1;
    /* the reference window is still the last one closed */
    vt_expectEq(svcCpuLoad(), c.measured > 0 ? 0u : 100u, "the figure of the reference window");
    vt_expectEq(svc_loadPercent(like), 0, "a window counting like the reference reads 0");
    vt_expectEq(svc_loadPercent(0), 100, "a window without an idle pass reads 100");
    if (c.measured >= 40) {
        vt_expectEq(svc_loadPercent(c.measured / 2), 51, "half the reference reads 51");
        vt_expectEq(svc_loadPercent(c.measured / 4 * 3), 25, "three quarters read 25");
    }
    vt_finish(0);
}

class CoreLoadScale : public ::testing::TestWithParam<ScaleCase> {};
TEST_P(CoreLoadScale, ReferenceFromTheStartUpWindow)
{
    measureSeamArmed_s = true;
    measuredWindow_s = GetParam().measured;
    VtResult r = svcRunBooted(scaleAtStartUp, const_cast<ScaleCase *>(&GetParam()), 2, {});
    measureSeamArmed_s = false;
    EXPECT_CHILD_OK(r);
}
INSTANTIATE_TEST_SUITE_P(Measured, CoreLoadScale, ::testing::ValuesIn(SCALE_CASES),
                         [](const ::testing::TestParamInfo<ScaleCase> &info) { return std::string(info.param.name); });

/* ---- Processor load: a busy task ---------------------------------------------------------------------- */

/*
 * The test's own count of idle passes, one window after the other: the hook in front of
 * the layer's counts every pass and sees the layer close a window (its end moves); the
 * pass that closes a window is the first of the next one. A restart by svcCpuLoad after a
 * stale window opens the next window empty. The count of a window is what its figure
 * stands for: the passes the idle task made in it, one per tick when the host gives the
 * idle thread every tick (fewer when a busy host holds it back across a tick).
 */
static std::uint32_t passes_s;
static std::uint32_t windowStart_s;   /* the pass at which the current window began */
static std::uint32_t closedPasses_s;  /* the passes of the last window closed */
static std::uint32_t windowsClosed_s;

static void countingIdleHook(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);  /* nothing reads the count halfway through a pass */
    std::uint32_t end = windowEnd_g;
    svc_idleHook();
    if (windowEnd_g != end) {
        closedPasses_s = passes_s - windowStart_s;
        windowStart_s = passes_s;
        ++windowsClosed_s;
    }
    ++passes_s;
    arch_intRestore(flags);
}

/* The load, with the figure the counted passes of its window stand for. */
static std::uint32_t readLoad(std::uint32_t *expected)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    *expected = svc_loadPercent(closedPasses_s);
    std::uint32_t end = windowEnd_g;
    std::uint32_t load = svcCpuLoad();
    if (windowEnd_g != end) {
        closedPasses_s = 0;
        windowStart_s = passes_s;
    }
    arch_intRestore(flags);
    return load;
}

static volatile std::uint32_t busyUntil_s;

static void busy(void *)
{
    while (static_cast<std::int32_t>(tickCounter_g - busyUntil_s) < 0) {
    }
}

/*
 * Samples every 10 ticks from above a busy task that runs 100 ticks. Every reading must
 * be the figure of the idle passes its window counted; on a host that gives the idle
 * thread every tick an idle window counts the 40 passes of the reference and reads 0.
 * The first reading comes after a whole window past the reference.
 *
 * While the busy task runs, the idle task makes no pass whatever the host does; once a
 * whole window has passed since the last close, svcCpuLoad restarts it and reads 100
 * from then on. After the busy task ends, the idle task closes windows again: the last
 * reading is of a window in which it ran.
 */
static void busyLoad(void *)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    windowStart_s = 0u - idleCount_g;  /* the passes of the current window so far */
    closedPasses_s = lastWindow_g;
    arch_intRestore(flags);
    vdlIdleSetHook(countingIdleHook);

    vdlTaskSleep(SVC_LOAD_WINDOW_TICKS + 1);
    std::uint32_t idleWant = 0;
    std::uint32_t idleLoad = readLoad(&idleWant);
    std::uint32_t idlePasses = closedPasses_s;
    busyUntil_s = tickCounter_g + 100;
    svcTaskCreate(busy, nullptr, 1, 0, "busy");
    bool sawFull = false;
    bool allAsCounted = true;
    std::uint32_t last = 0;
    std::uint32_t lastWant = 0;
    std::uint32_t closedAtBusyEnd = 0;
    for (int i = 0; i < 17; ++i) {
        vdlTaskSleep(10);
        if (closedAtBusyEnd == 0 && static_cast<std::int32_t>(tickCounter_g - busyUntil_s) >= 0) {
            closedAtBusyEnd = windowsClosed_s + 1;
        }
        last = readLoad(&lastWant);
        vt_log("%u %u (passes %u: %u)\n", tickCounter_g, last, closedPasses_s, lastWant);
        sawFull = sawFull || last == 100;
        allAsCounted = allAsCounted && last == lastWant;
    }
    vt_log("reference %u, idle %u after %u passes\n", loadReference_g, idleLoad, idlePasses);
    vt_expectEq(idleLoad, idleWant, "an idle window reads the figure of its passes");
    vt_expect(idlePasses < loadReference_g || idleLoad == 0, "an idle window as full as the reference reads 0");
    vt_expect(allAsCounted, "every reading is the figure of its window's passes");
    vt_expect(sawFull, "the busy task drives the load to 100");
    vt_expect(closedAtBusyEnd != 0 && windowsClosed_s >= closedAtBusyEnd,
              "the idle task closed a window after the busy task ended");
    vt_expect(last < 100, "and the load came down");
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

/*
 * Thousands of named and unnamed tasks, each ending before the next is made: every
 * creation succeeds, the unnamed ones keep getting the same lowest number, the named ones
 * their name again, and the heap, the task pool and the registry end where they began.
 *
 * Each creation starts a host thread, whose cost is the host's: the history is 3000
 * creations or as many as HISTORY_TICKS allow, and at least HISTORY_LEAST, several times
 * the task pool and the port's records of task threads. A task counts as ended when the
 * kernel has its block back, however long its thread takes to go.
 */
static constexpr int HISTORY_MOST = 3000;
static constexpr int HISTORY_LEAST = 400;
static constexpr std::uint32_t HISTORY_TICKS = 600;
static constexpr int END_WAIT_TICKS = 40;

static void longHistory(void *)
{
    VdlTask *first = svcTaskCreate(shortLived, nullptr, 5, 0, nullptr);
    vt_expect(first != nullptr, "first creation");
    vdlTaskSleep(0);
    const std::uint32_t heapBefore = heapFreeBytes();
    const int blocksBefore = freeTaskBlocks();
    const std::string tasksBefore = enumerate(SVC_KIND_TASK);
    const std::uint32_t start = tickCounter_g;
    int made = 0;
    while (made < HISTORY_MOST && (made < HISTORY_LEAST || tickCounter_g - start < HISTORY_TICKS)) {
        const char *name = made % 3 == 0 ? "short" : nullptr;
        /* The new task is above this one: a tick between its creation and the look at its
           name would let it run and end first, so the look is made under the lock. */
        vdlSchedulerLock();
        VdlTask *t = svcTaskCreate(made % 2 == 0 ? shortLived : shortLivedExits, nullptr, 5, 0, name);
        if (t == nullptr) {
            vt_log("FAIL: creation %d refused\n", made);
            vt_finish(1);
        }
        expectText(nameOf(t, SVC_KIND_TASK), name != nullptr ? "short" : "t0", "the name of a new task");
        vdlSchedulerUnlock();
        vdlTaskSleep(0);  /* the new task runs and ends */
        for (int waited = 0; vdlTaskUnused(t) != 1; ++waited) {
            if (waited == END_WAIT_TICKS) {
                vt_log("FAIL: task %d did not end\n", made);
                vt_finish(1);
            }
            vdlTaskSleep(1);
        }
        ++made;
    }
    vt_log("%d creations in %u ticks\n", made, tickCounter_g - start);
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
