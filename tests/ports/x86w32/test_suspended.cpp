/*
 * test_suspended.cpp - what runs at interrupt level or holds the processor goes on while
 * a task thread is suspended in the middle of a C-library call or of a host call (build
 * with the service layer).
 *
 * Console output at interrupt level beside task code that prints with the C library's own
 * printf: a task thread that the tick switches out in the middle of its printf keeps
 * stdout's lock until it is switched back in; an interrupt routine that printed through
 * stdio would wait for that lock while it holds the processor, and then nothing could
 * switch the holder back in: no tick, no task, no output. A plain host thread (the stall
 * watch) follows the tick counter and the scenario's progress and ends the child with a
 * report when they stand still.
 *
 * A semaphore release whose thread is suspended between its unit and the wake of a
 * sleeping waiter: the waiter, which has no time-out, must still get the unit.
 *
 * SIGINT and SIGTERM while a thread keeps stdout's lock for good (as a task of a halted
 * system inside its printf does): the process still ends with the signal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "../../svc/boot/svc_boot.h"
#include "arch_port.h"
#include "host/host_int.h"
#include "stall_watch.h"

SVC_HEAP_AREA(8192);

/* ---- Console output at interrupt level beside printf ------------------------------------------ */

struct OutputCase {
    const char *name;
    int printers;          /* tasks of one priority that print lines with printf */
    bool printerFlushes;   /* each line is followed by an fflush (one more lock of stdout) */
    bool spinHoldingStdout; /* the pause after each line is spent with stdout's lock kept */
    int deviceGapUs;       /* pause of the device thread between two interrupts */
};

/** The printers' busy pause after each line (it keeps the output small), in us. */
static constexpr long PRINTER_PAUSE_US = 20;

static const OutputCase OUTPUT_CASES[] = {
    {"two printers, device every 500 us", 2, false, false, 500},
    {"three printers with fflush and stdout's lock kept, device every 100 us", 3, true, true, 100},
};

/** The watch: a stop is 1 s without a tick or without progress; the scenario passes after 2 s. */
static constexpr int STALL_MS = 1000;
static constexpr int RUN_MS = 2000;

static const OutputCase *case_s;
/* The scenario's progress: [0] lines the tasks printed, [1] lines of the interrupt routine. */
static std::atomic<std::uint32_t> progress_s[2];

/* The device's interrupt routine: one console line per interrupt, at interrupt level. */
static void deviceRoutine(void)
{
    static char line[32];
    std::uintptr_t n = progress_s[1].load() + 1;
    svcSprintf(line, "interrupt %u\n", &n);
    svcPrintString(line);
    progress_s[1].store(static_cast<std::uint32_t>(n));
}

/* A plain host thread that raises the device's interrupt through the port's entry (which
   waits for the kernel to start). */
static void *deviceMain(void *)
{
    for (;;) {
        arch_executeInterrupt(deviceRoutine);
        usleep(static_cast<useconds_t>(case_s->deviceGapUs));
    }
    return nullptr;
}

static void busyPause(long us)
{
    timespec from, now;
    clock_gettime(CLOCK_MONOTONIC, &from);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - from.tv_sec) * 1000000L + (now.tv_nsec - from.tv_nsec) / 1000 < us);
}

static void printer(void *arg)
{
    auto letter = static_cast<char>(reinterpret_cast<std::uintptr_t>(arg));
    for (std::uint32_t n = 1;; ++n) {
        if (case_s->spinHoldingStdout) {
            flockfile(stdout);
        }
        printf("task %c line %u ...................................................\n", letter, n);
        if (case_s->printerFlushes) {
            fflush(stdout);
        }
        busyPause(PRINTER_PAUSE_US);
        if (case_s->spinHoldingStdout) {
            funlockfile(stdout);
        }
        progress_s[0].fetch_add(1);
    }
}

static void startPrinters(void *)
{
    for (int i = 0; i < case_s->printers; ++i) {
        svcTaskCreate(printer, reinterpret_cast<void *>(static_cast<std::uintptr_t>('A' + i)), 1, 0, nullptr);
    }
    for (;;) {
        vdlTaskSleep(1000);  /* the watch ends the child */
    }
}

static void outputScenario(void *)
{
    vt_stallWatchStart({progress_s, 2, STALL_MS, RUN_MS, nullptr, 0});
    pthread_t device;
    vt_expect(pthread_create(&device, nullptr, deviceMain, nullptr) == 0, "the device thread starts");
    svcBootRecord() = SvcBoot{startPrinters, nullptr, 2};
    vdlInit(svcLightRoot, nullptr, 2, 0, 0);
}

TEST(PortOutput, InterruptOutputBesideTasksInsideTheirPrintfGoesOn)
{
    for (const OutputCase &c : OUTPUT_CASES) {
        SCOPED_TRACE(c.name);
        case_s = &c;
        VtOptions options;
        options.timeoutMs = 8000;
        VtResult r = vt_runChild(outputScenario, nullptr, options);
        EXPECT_EQ(r.exitCode, 0) << r.err << "\nstdout ends:\n" << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);
        if (r.exitCode != 0) {
            continue;
        }

        /* Every line is whole: the interrupt's with its carriage return, the tasks'
           without, the watch's once; the interrupt's in order, none lost. */
        std::uint32_t interrupts = 0, taskLines = 0, watchLines = 0;
        for (const std::string &line : vt_lines(r.out, VtLineEnd::Lf)) {
            if (line.rfind("RAN: ", 0) == 0) {
                ++watchLines;
                continue;
            }
            unsigned n = 0;
            char letter = 0;
            char tail[8] = {};
            if (std::sscanf(line.c_str(), "interrupt %u%7s", &n, tail) == 1 && line.back() == '\r') {
                ASSERT_EQ(n, interrupts + 1) << "interrupt lines in order";
                ++interrupts;
            } else if (std::sscanf(line.c_str(), "task %c line %u", &letter, &n) == 2 && line.back() == '.') {
                ++taskLines;
            } else {
                FAIL() << "a line cut into or mixed: \"" << line << "\"";
            }
        }
        EXPECT_EQ(watchLines, 1u);
        EXPECT_GT(interrupts, 80u) << "the device's interrupts went on through the whole scenario";
        EXPECT_GT(taskLines, 0u);
    }
}

/* ---- A release suspended before its wake ------------------------------------------------------- */

/*
 * The link-level seam: the host layer's system calls through syscall() come here first
 * (-Wl,--wrap in this test's build). Once armed with a semaphore, the wrapper stops the
 * first futex wake of that semaphore's count for 200 ms before it makes it: the release
 * has added its unit and not yet woken the waiter, and the test suspends the releasing
 * thread there.
 */
extern "C" long __real_syscall(long number, ...);

static std::atomic<HostSem *> holdWakeOf_s{nullptr};
static std::atomic<int> inWindow_s{0};

/* It cannot know how many arguments a call has, so it takes six, as the C library's syscall
   does: a call with fewer leaves the last ones unset, and reading them is not a fault here
   (the address checker is told so). */
extern "C" __attribute__((no_sanitize_address)) long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &word : a) {
        word = va_arg(ap, long);
    }
    va_end(ap);
    HostSem *held = holdWakeOf_s.load();
    if (number == SYS_futex && held != nullptr && reinterpret_cast<void *>(a[0]) == &held->count &&
        (a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE) {
        holdWakeOf_s.store(nullptr);
        inWindow_s.store(1);
        timespec pause = {0, 200 * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

struct ReleaseCase {
    const char *name;
    bool waiterIsCarrier;   /* the waiter runs on a carrier (its wait can be held) or a plain thread */
};

static const ReleaseCase RELEASE_CASES[] = {
    {"a plain thread waits", false},
    {"a carrier waits", true},
};

static HostSem *releaseSem_s;
static std::atomic<int> waiterTook_s{0};

static void waitForUnit(void)
{
    host_semWait(releaseSem_s);
    waiterTook_s.store(1);
}

static void *plainWaiterMain(void *)
{
    waitForUnit();
    return nullptr;
}

static void carrierWaiter(void *)
{
    waitForUnit();
    host_stopForever();
}

static void releaser(void *)
{
    holdWakeOf_s.store(releaseSem_s);
    host_semRelease(releaseSem_s);
    host_stopForever();
}

static void releaseSuspendedBeforeItsWake(void *arg)
{
    const ReleaseCase &c = *static_cast<const ReleaseCase *>(arg);
    host_init(false);
    releaseSem_s = host_semCreate(0, 1);
    std::uint32_t tid = 0;
    if (c.waiterIsCarrier) {
        vt_expect(host_threadStart(carrierWaiter, nullptr, 65536, &tid) != nullptr, "the waiter starts");
    } else {
        pthread_t waiter;
        vt_expect(pthread_create(&waiter, nullptr, plainWaiterMain, nullptr) == 0, "the waiter starts");
    }
    while (releaseSem_s->count.load() >= 0) {  /* the waiter has marked the word */
        host_sleepMs(1);
    }
    host_sleepMs(20);  /* asleep in its futex wait by now */
    HostThread *thread = host_threadStart(releaser, nullptr, 65536, &tid);
    vt_expect(thread != nullptr, "the releaser starts");
    while (inWindow_s.load() == 0) {
        host_sleepMs(1);
    }
    vt_expectEq(host_threadSuspend(thread), 0, "suspend the releaser");
    for (int ms = 0; ms < 1000 && waiterTook_s.load() == 0; ms += 5) {
        host_sleepMs(5);
    }
    vt_expectEq(waiterTook_s.load(), 1, "the waiter took the unit while the releaser was suspended");
    vt_finish(0);
}

TEST(HostSemRelease, SuspendedBeforeItsWakeStillWakesTheWaiter)
{
    for (const ReleaseCase &c : RELEASE_CASES) {
        SCOPED_TRACE(c.name);
        VtResult r = vt_runChild(releaseSuspendedBeforeItsWake, const_cast<ReleaseCase *>(&c), {});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

/* ---- Ctrl-C while stdout's lock is kept ----------------------------------------------------------- */

static std::atomic<int> stdoutKept_s{0};

static void *keepStdout(void *)
{
    flockfile(stdout);
    stdoutKept_s.store(1);
    for (;;) {
        pause();
    }
}

static void stopWithStdoutKept(void *arg)
{
    host_init(false);
    for (const char *p = "before the signal\n"; *p != '\0'; ++p) {
        host_putChar(*p);
    }
    pthread_t keeper;
    vt_expect(pthread_create(&keeper, nullptr, keepStdout, nullptr) == 0, "the keeper starts");
    while (stdoutKept_s.load() == 0) {
        host_sleepMs(1);
    }
    kill(getpid(), *static_cast<int *>(arg));
    host_stopForever();
}

TEST(HostSignals, EndTheProcessWhileStdoutsLockIsKept)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        VtOptions options;
        options.timeoutMs = 3000;
        VtResult r = vt_runChild(stopWithStdoutKept, &sig, options);
        EXPECT_FALSE(r.timedOut) << r.err;
        EXPECT_EQ(r.exitCode, -1) << "ended by the signal";
        EXPECT_EQ(r.out, "before the signal\n");
    }
}
