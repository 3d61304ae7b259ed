/*
 * test_threads.cpp - task threads: created when the task first gets the processor (at
 * task level and at interrupt level), the stack minimum and maximum, host priorities, the end of a
 * thread whose task function returns, the host threads that ended tasks leave behind
 * over rounds of creations and ends of every stack size, and the threads' names.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#include <dirent.h>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "arch_port.h"
#include "harness.h"

/* ---- Helpers ------------------------------------------------------------------------- */

static std::uint32_t gettidNow()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

/* ---- Lazy creation and the stack minimum --------------------------------------------------- */

struct StackCase {
    std::uint32_t requested;
    std::uint32_t expected;
};

static const StackCase stackCases[] = {{0, 65536},       {4096, 65536},     {65535, 65536},
                                      {65536, 65536},   {200000, 200000}, {300000, 300000},
                                      {ARCH_MAX_STACK, ARCH_MAX_STACK}};
static constexpr int kStackCases = sizeof stackCases / sizeof stackCases[0];

static std::atomic<int> started{0};

/** Each stack task checks its own thread and then sleeps for good. */
static void stackTask(void *arg)
{
    const StackCase &c = stackCases[reinterpret_cast<std::intptr_t>(arg)];
    ArchTaskData *data = arch_data(thisTask_g);
    vt_expectEq(data->threadId.load(), gettidNow(), "the thread knows its own id");
    vt_expectEq(data->arch_state.load(), ARCH_STATE_RUNNING, "a started thread is running");
    vt_expect(data->taskSem.load() != nullptr, "a started thread has its semaphore");
    vt_expectEq(data->stackSize, c.expected, "stack size kept in the port's area");
    vt_expect(vt_ownStackSize() >= c.expected, "the host stack is at least the stack size");
    started.store(started.load() + 1);
    for (;;) {
        vdlTaskSleep(10000);
    }
}

static void lazyFirst(void *)
{
    VdlTask *tasks[kStackCases];
    for (int i = 0; i < kStackCases; ++i) {
        tasks[i] = vdlTaskCreate(stackTask, reinterpret_cast<void *>(static_cast<std::intptr_t>(i)), 1,
                                 stackCases[i].requested);
        vt_expect(tasks[i] != nullptr, "created");
        ArchTaskData *data = arch_data(tasks[i]);
        vt_expectEq(data->arch_state.load(), ARCH_STATE_NEW, "a created task has no thread yet");
        vt_expect(data->threadHandle.load() == nullptr && data->taskSem.load() == nullptr &&
                      data->threadId.load() == 0,
                  "a created task has no host object yet");
        vt_expectEq(data->stackSize, stackCases[i].expected, "stack size at creation");
        vt_expectEq(data->threadPriority, HOST_PRIORITY_BELOW_NORMAL, "a task thread below normal");
    }
    /* Above the port's largest stack: refused, the way a full pool is. */
    for (std::uint32_t tooLarge : {ARCH_MAX_STACK + 1, 0xFFFFFFFFU}) {
        vt_expect(vdlTaskCreate(stackTask, nullptr, 1, tooLarge) == nullptr, "a stack above the largest is refused");
    }
    /* Lower priority: they get the processor only while this task sleeps. */
    vdlTaskSleep(4);
    vt_expectEq(started.load(), kStackCases, "every task got its thread once it ran");
    for (VdlTask *task : tasks) {
        vt_expect(arch_data(task)->threadHandle.load() != nullptr, "its starter stored the handle");
    }
    vt_finish(0);
}

TEST(PortThreads, CreatedWhenFirstScheduledWithTheMinimumStack)
{
    VtResult r = vt_runKernel(lazyFirst, nullptr, 2, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- A thread started at interrupt level --------------------------------------------------------- */

static std::atomic<int> preemptedOnce{0};
static VdlTask *busyTask;

static void latecomer(void *)
{
    ArchTaskData *data = arch_data(thisTask_g);
    vt_expectEq(data->threadId.load(), gettidNow(), "started by the interrupt thread, knows its id");
    vt_expectEq(arch_data(busyTask)->arch_state.load(), ARCH_STATE_SUSPENDED,
                "the busy task was switched out at interrupt level");
    preemptedOnce.store(1);
    for (;;) {
        vdlTaskSleep(10000);
    }
}

static void busyFirst(void *)
{
    busyTask = thisTask_g;
    VdlTask *late = vdlTaskCreate(latecomer, nullptr, 1, 0);
    vt_expectEq(arch_data(late)->arch_state.load(), ARCH_STATE_NEW, "no thread before it runs");
    /* No kernel call from here on: only a tick can hand the processor to the new task. */
    while (preemptedOnce.load() == 0) {
    }
    vt_expectEq(arch_data(thisTask_g)->arch_state.load(), ARCH_STATE_RUNNING, "resumed after suspension");
    vt_expectEq(arch_data(late)->arch_state.load(), ARCH_STATE_RUNNING, "the new task parked at its sleep");
    vt_finish(0);
}

TEST(PortThreads, InterruptLevelSwitchStartsANewTasksThread)
{
    VtResult r = vt_runKernel(busyFirst, nullptr, 1, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- Host priorities ----------------------------------------------------------------------------------- */

static void priorityFirst(void *)
{
    /* The idle task's block is the first one set up after the port's initialisation. */
    vdlTaskSleep(2);
    VdlTask *idle = &taskPool_g[0];
    ArchTaskData *idleData = arch_data(idle);
    vt_expectEq(idleData->threadPriority, HOST_PRIORITY_IDLE, "the idle task's thread priority");
    vt_expect(idleData->threadId.load() != 0, "the idle task ran");
    pid_t idleTid = static_cast<pid_t>(idleData->threadId.load());
    vt_expectEq(sched_getscheduler(idleTid), SCHED_OTHER, "the idle task's thread stays in the normal class");
    vt_expectEq(sched_getscheduler(0), SCHED_OTHER, "a task thread stays in the normal class");
    int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettidNow()));
    int interrupt = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    vt_expectEq(getpriority(PRIO_PROCESS, static_cast<id_t>(idleTid)), interrupt, "the idle task's thread at the interrupt thread's level");
    vt_expect(own >= interrupt, "a task thread runs no higher than the interrupt thread");
    vt_expectEq(arch_data(thisTask_g)->threadPriority, HOST_PRIORITY_BELOW_NORMAL, "the first task is below normal");
    vt_finish(0);
}

TEST(PortThreads, IdleThreadAtTheInterruptThreadsLevelTaskThreadsNotAbove)
{
    VtResult r = vt_runKernel(priorityFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* A device: a plain host thread that raises interrupts. Its wake-up must come before task
   code as the tick's does, so at its first interrupt it takes the interrupt thread's level,
   unless it already runs at that level or above. */
struct DeviceLevelCase {
    const char *name;
    int ownNiceFromBase; /* what the device thread gives itself first, relative to the process */
};

static const DeviceLevelCase kDeviceLevelCases[] = {
    {"PlainThread", 0},
    {"BelowTheProcess", 3},
    {"AboveTheInterruptThread", -8},
};

static std::atomic<int> deviceRoutineRuns{0};

static void deviceLevelRoutine(void)
{
    deviceRoutineRuns.store(deviceRoutineRuns.load() + 1);
}

struct DeviceLevelRun {
    int base, own, afterFirst, afterSecond;
};

static void *deviceLevelThread(void *p)
{
    DeviceLevelRun *run = static_cast<DeviceLevelRun *>(p);
    id_t self = static_cast<id_t>(gettidNow());
    setpriority(PRIO_PROCESS, self, run->base + run->own);
    run->own = getpriority(PRIO_PROCESS, self);
    arch_executeInterrupt(deviceLevelRoutine);
    run->afterFirst = getpriority(PRIO_PROCESS, self);
    arch_executeInterrupt(deviceLevelRoutine);
    run->afterSecond = getpriority(PRIO_PROCESS, self);
    return nullptr;
}

static void deviceLevelFirst(void *arg)
{
    const DeviceLevelCase *c = static_cast<const DeviceLevelCase *>(arg);
    vdlTaskSleep(1);
    int interrupt = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int task = getpriority(PRIO_PROCESS, static_cast<id_t>(gettidNow()));
    DeviceLevelRun run = {task, c->ownNiceFromBase, 0, 0};
    pthread_t device;
    vt_expectEq(pthread_create(&device, nullptr, deviceLevelThread, &run), 0, "the device thread starts");
    pthread_join(device, nullptr);
    vt_expectEq(deviceRoutineRuns.load(), 2, "both interrupts ran");
    /* Where the host let the interrupt thread rise above the tasks, a device below it
       rises to it; where it refused (no right to lower a nice value), nothing changes. */
    bool hostAllowsRaising = interrupt < task;
    int expected = hostAllowsRaising && interrupt < run.own ? interrupt : run.own;
    vt_log("%s: interrupt thread %d, task %d, device %d -> %d\n", c->name, interrupt, task, run.own, run.afterFirst);
    vt_expectEq(run.afterFirst, expected, "the device thread's level after its first interrupt");
    vt_expectEq(run.afterSecond, expected, "and after its second");
    vt_expectEq(getpriority(PRIO_PROCESS, static_cast<id_t>(gettidNow())), task, "the task's own level is unchanged");
    vt_finish(0);
}

class DeviceThreadLevel : public ::testing::TestWithParam<DeviceLevelCase> {};

TEST_P(DeviceThreadLevel, TakesTheInterruptThreadsLevelAtItsFirstInterrupt)
{
    VtResult r = vt_runKernel(deviceLevelFirst, const_cast<DeviceLevelCase *>(&GetParam()), 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(PortThreads, DeviceThreadLevel, ::testing::ValuesIn(kDeviceLevelCases),
                         [](const ::testing::TestParamInfo<DeviceLevelCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- The end of a task's thread ---------------------------------------------------------------------------- */

static std::atomic<int> endedRuns{0};

static void shortLived(void *)
{
    endedRuns.store(endedRuns.load() + 1);
}

static void endingFirst(void *)
{
    /* More tasks end one after the other than the host layer has semaphores and thread
       records: an ending thread must give both back. */
    const int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
        VdlTask *task = vdlTaskCreate(shortLived, nullptr, 2, 0);
        vt_expect(task != nullptr, "created");
        /* Higher priority: it ran and ended inside vdlTaskCreate. */
        vt_expectEq(endedRuns.load(), i + 1, "the task ran before vdlTaskCreate returned");
        ArchTaskData *data = arch_data(task);
        vt_expectEq(task->vand_state, VDL_TASKBLOCK_FREE, "the block is back in the pool");
        vt_expectEq(data->arch_state.load(), ARCH_STATE_ENDED, "the thread finished with the block");
        vt_expect(data->taskSem.load() == nullptr, "the ending thread took its semaphore out");
    }
    vt_finish(0);
}

TEST(PortThreads, ThreadOfAReturningTaskEndsAndGivesItsObjectsBack)
{
    VtResult r = vt_runKernel(endingFirst, nullptr, 1, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- A busy process on the same host processor ------------------------------------------------------- */

static long long monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static pid_t hog;

static void sharedCpuFirst(void *)
{
    vdlTaskSleep(2);
    long long start = monotonicMs();
    for (int i = 0; i < 40; ++i) {
        vdlTaskSleep(1);
    }
    long long elapsed = monotonicMs() - start;
    kill(hog, SIGKILL);
    vt_log("40 ticks in %lld ms\n", elapsed);
    /* 40 ticks are 1000 ms; a starved thread stalls them for seconds. Allow 40 ticks of
       delay in all, for other busy processes of a parallel test run. */
    vt_expect(elapsed < 2000, "the ticks go on beside a busy process");
    vt_finish(0);
}

static void bootBesideAHog(void *)
{
    /* Every thread of the system runs on the processor the process starts on; a process
       that never waits shares it. The idle task's thread holds the virtual processor
       whenever the first task sleeps and must still answer each tick's suspension. */
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
    hog = fork();
    if (hog == 0) {
        volatile unsigned long spinning = 0;
        for (;;) {
            spinning = spinning + 1;
        }
    }
    vdlInit(sharedCpuFirst, nullptr, 1, 0, 0);
}

TEST(PortThreads, BusyProcessOnTheSameProcessorDoesNotStallTheTicks)
{
    VtResult r = vt_runChild(bootBesideAHog, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- Host threads of ended tasks ------------------------------------------------------------------- */

/*
 * Rounds of tasks, each as many as the round asks, alive at the same time or one after the
 * other, with the stacks of the round in turn; after each round every task has ended. The
 * host threads of the process are counted before the rounds, at each round's peak and once
 * the round is over: the process makes all of its threads at start-up, so a thread made
 * for a task, or left behind by an ended one, shows up in the count, and a round whose
 * tasks find no thread halts with the port's thread check.
 */

/** Where a round's threads are started. */
enum class StartLevel { task, interrupt };

struct PoolRound {
    int tasks;
    std::uint32_t stacks[4];  /* used in turn; 0 ends the list */
    StartLevel level;
    const char *what;
};

static constexpr std::uint32_t kMiB = 1024 * 1024;

static const PoolRound poolRounds[] = {
    {126, {0}, StartLevel::task, "the default stack, as many tasks as the kernel allows"},
    {126, {kMiB}, StartLevel::task, "1 MB stacks once the default ones have ended"},
    {126, {ARCH_MAX_STACK}, StartLevel::task, "the largest stacks"},
    {126, {65536, 300000, kMiB, 3 * kMiB}, StartLevel::task, "mixed stacks"},
    {60, {kMiB, 0, 512 * 1024}, StartLevel::interrupt, "threads started by interrupts, one task at a time"},
    {126, {2 * kMiB}, StartLevel::task, "2 MB stacks after the interrupts"},
    {126, {0}, StartLevel::task, "the default stack again"},
};

static VdlEvent *poolGate;           /* workers of a task-level round wait on it */
static VdlEvent *poolKick;           /* the interrupt routine wakes the first task with it */
static std::atomic<int> poolRound{-1};
static std::atomic<int> poolStarted{0};
static std::atomic<int> poolEnded{0};
static std::atomic<int> poolCreated{0};
static std::atomic<int> poolSmallStack{0};
static std::atomic<bool> poolInterrupts{false};

static std::uint32_t poolStack(const PoolRound &round, int i)
{
    int n = 0;
    while (n < 4 && (n == 0 || round.stacks[n] != 0)) {
        ++n;
    }
    return round.stacks[i % n];
}

/** A worker notes whether its host stack is large enough, then waits or ends at once. */
static void poolWorker(void *arg)
{
    std::uint32_t wanted = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    if (vt_ownStackSize() < (wanted < ARCH_MIN_STACK ? ARCH_MIN_STACK : wanted)) {
        poolSmallStack.store(poolSmallStack.load() + 1);
    }
    poolStarted.store(poolStarted.load() + 1);
    if (poolRounds[poolRound.load()].level == StartLevel::task) {
        vdlSemaWait(poolGate, VDL_WAIT_FOREVER);
    }
    poolEnded.store(poolEnded.load() + 1);
    if (poolEnded.load() % 2 == 0) {
        vdlTaskExit();
    }
}

/**
 * Interrupt routine: creates the round's next task (priority 25) and wakes the first task,
 * so that the interrupt's exit switches to the new task and starts its thread.
 */
static void poolCreateRoutine(void)
{
    const PoolRound &round = poolRounds[poolRound.load()];
    int n = poolCreated.load();
    /* An interrupt raised just as its round ended must not create a task of the next. */
    if (!poolInterrupts.load() || round.level != StartLevel::interrupt || n >= round.tasks || n > poolEnded.load()) {
        return;
    }
    std::uint32_t stack = poolStack(round, n);
    if (vdlTaskCreate(poolWorker, reinterpret_cast<void *>(static_cast<std::uintptr_t>(stack)), 25, stack) != nullptr) {
        poolCreated.store(n + 1);
        vdlSemaSignal(poolKick);
    }
}

static void *poolInterruptSource(void *)
{
    for (;;) {
        if (poolInterrupts.load()) {
            arch_executeInterrupt(poolCreateRoutine);
        }
        timespec pause{0, 500000};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

static void poolFirst(void *)
{
    poolGate = vdlSemaCreate(0);
    poolKick = vdlSemaCreate(0);
    vt_expect(poolGate != nullptr && poolKick != nullptr, "semaphores");
    pthread_t source;
    vt_expect(pthread_create(&source, nullptr, poolInterruptSource, nullptr) == 0, "interrupt source");
    vdlTaskSleep(2);
    const int threads = vt_hostThreadCount();
    vt_log("%d threads before the rounds\n", threads);
    int round = 0;
    for (const PoolRound &r : poolRounds) {
        poolStarted.store(0);
        poolEnded.store(0);
        poolCreated.store(0);
        poolRound.store(round);
        int peak = 0;
        if (r.level == StartLevel::task) {
            /* Higher priorities than this task's: each one starts inside vdlTaskCreate
               (at most 32 tasks share a priority). */
            for (int i = 0; i < r.tasks; ++i) {
                std::uint32_t stack = poolStack(r, i);
                VdlTask *t = vdlTaskCreate(poolWorker, reinterpret_cast<void *>(static_cast<std::uintptr_t>(stack)),
                                           20 + static_cast<std::uint32_t>(i % 4), stack);
                vt_expect(t != nullptr, "a worker task is created");
            }
            vt_expectEq(poolStarted.load(), r.tasks, "every worker started at its creation");
            peak = vt_hostThreadCount();
            for (int i = 0; i < r.tasks; ++i) {
                vdlSemaSignal(poolGate);
            }
            /* Woken workers run at the next scheduling point. */
            for (int i = 0; i < 40 && poolEnded.load() < r.tasks; ++i) {
                vdlTaskSleep(1);
            }
        } else {
            poolInterrupts.store(true);
            for (int i = 0; i < 400 && poolEnded.load() < r.tasks; ++i) {
                vdlSemaWait(poolKick, 1);
                int now = vt_hostThreadCount();
                peak = now > peak ? now : peak;
            }
            poolInterrupts.store(false);
        }
        vt_log("round %d (%s): %d threads at the peak\n", round, r.what, peak);
        vt_expectEq(poolEnded.load(), r.tasks, "every task of the round ran and ended");
        vt_expectEq(poolSmallStack.load(), 0, "every task got at least its stack");
        vt_expect(peak <= threads, "at the peak: no thread beyond those of the start");
        int count = vt_hostThreadCount();
        vt_log("round %d: %d threads once it is over\n", round, count);
        vt_expectEq(count, threads, "threads of ended tasks do not pile up");
        ++round;
    }
    vt_finish(0);
}

TEST(PortThreads, ThreadsOfEndedTasksNeitherPileUpNorRunOut)
{
    VtOptions options;
    options.timeoutMs = 60000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runKernel(poolFirst, nullptr, 10, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

/* ---- Thread names ------------------------------------------------------------------------------------ */

/** The name of a thread of this process, as /proc shows it; "" when it has none. */
static std::string threadName(std::uint32_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
    std::string name;
    if (FILE *f = fopen(path, "r")) {
        char line[32] = "";
        if (fgets(line, sizeof line, f) != nullptr) {
            name = line;
        }
        fclose(f);
    }
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

/** The names of every thread of this process. */
static std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.push_back(threadName(static_cast<std::uint32_t>(atoi(entry->d_name))));
            }
        }
        closedir(dir);
    }
    return names;
}

struct NameCase {
    std::uint32_t priority;
    const char *name;  /* slots are given in creation order within a priority */
};

static const NameCase nameCases[] = {
    {9, "task-p9-s0"}, {9, "task-p9-s1"}, {31, "task-p31-s0"}, {1, "task-p1-s0"}, {9, "task-p9-s2"},
};
static constexpr int kNameCases = sizeof nameCases / sizeof nameCases[0];

static std::atomic<int> namesChecked{0};

static void namedTask(void *arg)
{
    const NameCase &c = nameCases[reinterpret_cast<std::intptr_t>(arg)];
    vt_expect(threadName(gettidNow()) == c.name, c.name);
    namesChecked.store(namesChecked.load() + 1);
    vdlTaskSleep(10000);
}

static std::uint32_t endedTid{0};
static std::string mainNameAtStart;

static void endsAtOnce(void *)
{
    endedTid = gettidNow();
}

static void renamedTask(void *)
{
    vt_expectEq(gettidNow(), endedTid, "the parked carrier of the same stack carries the new task");
    vt_expect(threadName(gettidNow()) == "task-p22-s0", "a reused carrier gets the new task's name");
    namesChecked.store(namesChecked.load() + 1);
}

static void namesFirst(void *)
{
    for (int i = 0; i < kNameCases; ++i) {
        vt_expect(vdlTaskCreate(namedTask, reinterpret_cast<void *>(static_cast<std::intptr_t>(i)),
                                nameCases[i].priority, 0) != nullptr,
                  "created");
    }
    vdlTaskSleep(2);
    vt_expectEq(namesChecked.load(), kNameCases, "every named task ran");
    vt_expect(threadName(gettidNow()) == "task-p20-s0", "the first task's own name");
    vt_expect(threadName(arch_data(&taskPool_g[0])->threadId.load()) == "idle-task", "the idle task");
    std::vector<std::string> names = threadNames();
    auto has = [&names](const char *name) {
        for (const std::string &n : names) {
            if (n == name) {
                return true;
            }
        }
        return false;
    };
    vt_expect(has("signals"), "the signal thread is named");
    vt_expect(has("carrier"), "parked carriers are named");
    vt_expect(threadName(static_cast<std::uint32_t>(getpid())) == mainNameAtStart,
              "the main thread, now the interrupt thread, keeps the program's name");

    /* The new task reuses the carrier of the one that ended, which is renamed for it, and
       parked in between as "carrier". */
    vt_expect(vdlTaskCreate(endsAtOnce, nullptr, 21, 3 * kMiB) != nullptr, "created");
    vdlTaskSleep(2);
    vt_expect(threadName(endedTid) == "carrier", "an ended task's carrier, parked, is renamed");
    vt_expect(vdlTaskCreate(renamedTask, nullptr, 22, 3 * kMiB) != nullptr, "created");
    vt_expectEq(namesChecked.load(), kNameCases + 1, "the renamed task ran");
    vt_finish(0);
}

static void bootNamed(void *)
{
    mainNameAtStart = threadName(static_cast<std::uint32_t>(getpid()));
    vdlInit(namesFirst, nullptr, 20, 0, 0);
}

TEST(PortThreads, ThreadsAreNamedAfterTheirRoleAndTask)
{
    VtResult r = vt_runChild(bootNamed, nullptr, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
