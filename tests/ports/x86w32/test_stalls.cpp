/*
 * test_stalls.cpp - task code that uses the C library as desktop code does (the loader,
 * the allocator, stdio, fork, threads of its own) beside task creations at task level,
 * by the tick's round robin and from a device interrupt. A task thread that the port
 * suspends inside the C library keeps the library's locks until it runs again, so a task
 * creation that waited for one of those locks at interrupt level, or while holding the
 * simulated processor, would stop the whole system for good. A plain host thread watches
 * the tick and the scenario's progress and reports such a stop (stall_watch.h).
 *
 * Built twice: against the plain kernel and against the service layer's configuration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch_port.h"
#include "harness.h"
#include "stall_watch.h"

#if VDL_WITH_SVC
#define STALL_SUITE PortStallsSvc
#else
#define STALL_SUITE PortStalls
#endif

/* ---- Cases ------------------------------------------------------------------------------ */

/** What the busy tasks do. */
enum class Load { loader, allocator, fork, hostThreads };

/** Where the new tasks get their thread started. */
enum class Start {
    taskLevel,   /* created by a task of lower priority: started inside vdlTaskCreate */
    roundRobin,  /* created at the busy tasks' priority: started by a switch to it */
    interrupt,   /* created by a device interrupt's routine: started at its exit */
};

struct StallCase {
    const char *name;
    Load load;
    int busyTasks;
    Start start;
    bool sharedArena;   /* every thread allocates from the one malloc arena */
};

static const StallCase stallCases[] = {
    {"LoaderBesideLargeStacksEveryTick", Load::loader, 1, Start::taskLevel, false},
    {"AllocatorWithCreationsAtTaskLevel", Load::allocator, 3, Start::taskLevel, true},
    {"AllocatorWithCreationsByTheRoundRobin", Load::allocator, 3, Start::roundRobin, true},
    {"AllocatorWithCreationsFromAnInterrupt", Load::allocator, 3, Start::interrupt, true},
    {"ForkLoopWithCreationsFromAnInterrupt", Load::fork, 3, Start::interrupt, false},
    {"OwnHostThreadsWithCreationsFromAnInterrupt", Load::hostThreads, 3, Start::interrupt, true},
};

/** Test names and messages show a case by its name. */
static void PrintTo(const StallCase &c, std::ostream *out)
{
    *out << c.name;
}

/* ---- Scenario ------------------------------------------------------------------------------ */

/** Priorities: the busy tasks share one (round robin), the creator is above them. */
static constexpr std::uint32_t kBusyPriority = 5;
static constexpr std::uint32_t kCreatorPriority = 10;
static constexpr std::uint32_t kNewPriority = 20;
/** New tasks created but not yet run, at most (a priority holds 32 tasks). */
static constexpr std::uint32_t kMaxBacklog = 4;
static constexpr std::uint32_t kMiB = 1024 * 1024;

static const StallCase *case_s;
/** p0: rounds of the busy tasks; p1: new tasks that ran. */
static std::atomic<std::uint32_t> progress[2];
/** Shown in a stall's report: [0] creations, [1] refused creations, [2] interrupts that
    the device raised, [3] of those whose routine ran. */
static std::atomic<std::uint32_t> shown[4];
static std::atomic<std::uint32_t> &created = shown[0];
static FILE *sink;

/**
 * Stacks of 1 to 5 MB, each a little larger than the one before (until they start again
 * at 1 MB): the host threads of ended tasks, kept for later use, are then too small.
 */
static std::uint32_t nextStack(void)
{
    return kMiB + created.load() % 1024 * 4096;
}

static void newTask(void *)
{
    progress[1].fetch_add(1);
}

static void *hostThreadBody(void *arg)
{
    *static_cast<volatile int *>(arg) += 1;
    return nullptr;
}

static void busyTask(void *)
{
    for (unsigned i = 0;; ++i) {
        switch (case_s->load) {
        case Load::loader: {
            void *module = dlopen(VT_TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
            vt_expect(module != nullptr, "the module loads");
            vt_expect(dlsym(module, "vt_moduleCount") != nullptr, "the module's symbol");
            dlclose(module);
            break;
        }
        case Load::allocator: {
            void *block = malloc(32 + i % 4000);
            int *array = new int[8 + i % 300];
            fprintf(sink, "%u %p %p\n", i, block, static_cast<void *>(array));
            delete[] array;
            free(block);
            break;
        }
        case Load::fork: {
            pid_t child = fork();
            if (child == 0) {
                _exit(0);
            }
            vt_expect(child > 0, "fork");
            waitpid(child, nullptr, 0);
            break;
        }
        case Load::hostThreads: {
            /* Stacks of several sizes: the C library's cache of thread stacks fills up and
               gives stacks back to the host while it holds its lock. */
            volatile int ran = 0;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, (4 + i % 8) * kMiB);
            pthread_t thread;
            vt_expect(pthread_create(&thread, &attr, hostThreadBody, const_cast<int *>(&ran)) == 0,
                      "a task's own host thread");
            pthread_attr_destroy(&attr);
            pthread_join(thread, nullptr);
            vt_expectEq(ran, 1, "the host thread ran");
            break;
        }
        }
        progress[0].fetch_add(1);
    }
}

/** Creates one new task when the backlog allows it; at any level. */
static void createOne(std::uint32_t priority)
{
    if (created.load() - progress[1].load() >= kMaxBacklog) {
        return;
    }
    if (vdlTaskCreate(newTask, nullptr, priority, nextStack()) != nullptr) {
        created.fetch_add(1);
    } else {
        shown[1].fetch_add(1);
    }
}

static void interruptRoutine(void)
{
    shown[3].fetch_add(1);
    createOne(kNewPriority);
}

/** The device: a plain host thread that raises an interrupt every 2 ms. */
static void *device(void *)
{
    for (;;) {
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
        shown[2].fetch_add(1);
        arch_executeInterrupt(interruptRoutine);
    }
    return nullptr;
}

static void creatorTask(void *)
{
    if (case_s->start == Start::interrupt) {
        pthread_t thread;
        vt_expect(pthread_create(&thread, nullptr, device, nullptr) == 0, "the device thread");
    }
    sink = fopen("/dev/null", "w");
    vt_expect(sink != nullptr, "/dev/null");
    for (int i = 0; i < case_s->busyTasks; ++i) {
        vt_expect(vdlTaskCreate(busyTask, nullptr, kBusyPriority, 0) != nullptr, "a busy task");
    }
    for (;;) {
        switch (case_s->start) {
        case Start::taskLevel:
            createOne(kNewPriority);
            break;
        case Start::roundRobin:
            createOne(kBusyPriority);
            break;
        case Start::interrupt:
            break;
        }
        vdlTaskSleep(1);
    }
}

static void boot(void *)
{
    if (case_s->sharedArena) {
        /* What MALLOC_ARENA_MAX=1 does; the C library reads the variable only when the
           process starts, and this child is a fork of the test program. */
        setenv("MALLOC_ARENA_MAX", "1", 1);
        mallopt(M_ARENA_MAX, 1);
    }
    vt_stallWatchStart({progress, 2, 1000, 3000, shown, 4});
    vdlInit(creatorTask, nullptr, kCreatorPriority, 0, 0);
}

class STALL_SUITE : public ::testing::TestWithParam<StallCase> {};

TEST_P(STALL_SUITE, SystemKeepsRunning)
{
    case_s = &GetParam();
    VtOptions options;
    options.timeoutMs = 15000;
    VtResult r = vt_runChild(boot, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Loads, STALL_SUITE, ::testing::ValuesIn(stallCases),
                         [](const ::testing::TestParamInfo<StallCase> &info) { return info.param.name; });
