/*
 * test_threads.cpp - task threads: created when the task first gets the processor (at
 * task level and at interrupt level), the stack minimum, host priorities, and the end of
 * a thread whose task function returns.
 */
#include <gtest/gtest.h>

#include <csignal>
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

/** Usable stack size of the calling thread in bytes. */
static std::size_t ownStackSize()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

/* ---- Lazy creation and the stack minimum --------------------------------------------------- */

struct StackCase {
    std::uint32_t requested;
    std::uint32_t expected;
};

static const StackCase stackCases[] = {{0, 65536}, {4096, 65536}, {65535, 65536}, {65536, 65536}, {200000, 200000}};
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
    vt_expect(ownStackSize() >= c.expected, "the host stack is at least the stack size");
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
    vt_expectEq(getpriority(PRIO_PROCESS, static_cast<id_t>(idleTid)), 19, "the idle task's thread at the lowest level");
    vt_expectEq(sched_getscheduler(0), SCHED_OTHER, "a task thread stays in the normal class");
    int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettidNow()));
    int interrupt = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    vt_expect(own > interrupt, "a task thread runs below the interrupt thread");
    vt_expect(own < 19, "a task thread runs above the idle task's thread");
    vt_expectEq(arch_data(thisTask_g)->threadPriority, HOST_PRIORITY_BELOW_NORMAL, "the first task is below normal");
    vt_finish(0);
}

TEST(PortThreads, IdleTaskThreadAtIdlePriorityOthersBelowNormal)
{
    VtResult r = vt_runKernel(priorityFirst, nullptr, 5, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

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
