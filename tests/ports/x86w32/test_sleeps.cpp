/*
 * test_sleeps.cpp - host sleeps and waits in task code while the tick pre-empts the
 * task: the port stops a running task's thread with a signal, and a sleep or a poll that
 * the signal interrupts must still last its time. A signal of the program's own still
 * ends them early, as on any host thread.
 *
 * Built twice: against the plain kernel and against the service layer's configuration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

#if VDL_WITH_SVC
#define SLEEP_SUITE PortSleepsSvc
#else
#define SLEEP_SUITE PortSleeps
#endif

/* ---- Cases ------------------------------------------------------------------------------ */

enum class Call { nanosleep, clockNanosleep, clockNanosleepAbsolute, usleep, sleep, poll, select };

struct SleepCase {
    const char *name;
    Call call;
    int ms;           /* the time asked for */
    bool ownSignal;   /* the program's own signal comes 100 ms into the call or later */
};

static const SleepCase sleepCases[] = {
    {"Nanosleep", Call::nanosleep, 100, false},
    {"ClockNanosleep", Call::clockNanosleep, 100, false},
    {"ClockNanosleepAbsolute", Call::clockNanosleepAbsolute, 100, false},
    {"Usleep", Call::usleep, 100, false},
    {"Sleep", Call::sleep, 1000, false},
    {"Poll", Call::poll, 150, false},
    {"Select", Call::select, 150, false},
    {"NanosleepEndedByOwnSignal", Call::nanosleep, 1000, true},
    {"PollEndedByOwnSignal", Call::poll, 1000, true},
    {"SelectEndedByOwnSignal", Call::select, 1000, true},
};

/** Test names and messages show a case by its name. */
static void PrintTo(const SleepCase &c, std::ostream *out)
{
    *out << c.name;
}

/* ---- Scenario ------------------------------------------------------------------------------ */

static const SleepCase *case_s;
static std::atomic<std::uint32_t> partnerRounds{0};
static std::atomic<std::uint32_t> sleeperTid{0};
static std::atomic<int> ownSignals{0};
static std::atomic<long long> callStartMs{0};

static long long nowMs(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static VdlTask *volatile sleeperTask;
static std::atomic<bool> handledWhileSwitchedOut{false};

/** The handler runs on the sleeper's thread, which then holds the processor. */
static void onOwnSignal(int)
{
    if (thisTask_g != sleeperTask) {
        handledWhileSwitchedOut.store(true);
    }
    ownSignals.fetch_add(1);
}

/**
 * Same priority as the sleeper: the tick's round robin switches between the two. In the
 * cases with a signal of the program's own, the partner sends it to the sleeper 100 ms
 * into the call or later: while the partner's code runs it holds the processor, so the
 * sleeper is stopped inside the port's suspension when the signal comes.
 */
static void partner(void *)
{
    bool sent = !case_s->ownSignal;
    for (;;) {
        partnerRounds.fetch_add(1);
        long long start = callStartMs.load();
        if (!sent && start != 0 && nowMs() - start >= 100) {
            syscall(SYS_tgkill, getpid(), sleeperTid.load(), SIGUSR1);
            sent = true;
        }
    }
}

/** The call of the case; 0 when it lasted its time (a poll or select with no descriptor ready). */
static int callOnce(int fd)
{
    switch (case_s->call) {
    case Call::nanosleep: {
        timespec t{case_s->ms / 1000, (case_s->ms % 1000) * 1000000L};
        return nanosleep(&t, nullptr);
    }
    case Call::clockNanosleep: {
        timespec t{case_s->ms / 1000, (case_s->ms % 1000) * 1000000L};
        return clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
    }
    case Call::clockNanosleepAbsolute: {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_nsec += case_s->ms * 1000000L;
        t.tv_sec += t.tv_nsec / 1000000000L;
        t.tv_nsec %= 1000000000L;
        return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
    case Call::usleep:
        return usleep(static_cast<useconds_t>(case_s->ms) * 1000);
    case Call::sleep:
        return static_cast<int>(sleep(static_cast<unsigned>(case_s->ms / 1000)));
    case Call::poll: {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, case_s->ms);
    }
    case Call::select: {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval t{case_s->ms / 1000, (case_s->ms % 1000) * 1000};
        return select(fd + 1, &set, nullptr, nullptr, &t);
    }
    }
    return -1;
}

static void sleeper(void *)
{
    int pipeFds[2];
    vt_expect(pipe(pipeFds) == 0, "a pipe that nobody writes to");
    sleeperTid.store(static_cast<std::uint32_t>(syscall(SYS_gettid)));
    sleeperTask = thisTask_g;
    if (case_s->ownSignal) {
        struct sigaction sa {};
        sa.sa_handler = onOwnSignal;
        sigemptyset(&sa.sa_mask);
        vt_expect(sigaction(SIGUSR1, &sa, nullptr) == 0, "own handler");
    }
    vt_expect(vdlTaskCreate(partner, nullptr, 1, 0) != nullptr, "partner");
    std::uint32_t roundsBefore = partnerRounds.load();
    long long start = nowMs();
    callStartMs.store(start);
    errno = 0;
    int result = callOnce(pipeFds[0]);
    int error = errno;
    long long elapsed = nowMs() - start;
    bool preempted = partnerRounds.load() != roundsBefore;
    vt_log("result %d errno %d after %lld ms (asked %d), pre-empted %d, own signals %d\n", result, error,
           elapsed, case_s->ms, preempted ? 1 : 0, ownSignals.load());
    vt_expect(preempted, "the tick switched to the partner during the call");
    if (case_s->ownSignal) {
        vt_expectEq(ownSignals.load(), 1, "the own signal's handler ran");
        vt_expect(!handledWhileSwitchedOut.load(), "the handler waited until the sleeper ran again");
        vt_expectEq(result, -1, "the own signal ends the call early");
        vt_expectEq(error, EINTR, "with EINTR");
        vt_expect(elapsed < case_s->ms, "before its time");
    } else {
        vt_expectEq(result, 0, "the call lasts its time");
        vt_expect(elapsed >= case_s->ms, "no shorter than asked");
    }
    vt_finish(0);
}

class SLEEP_SUITE : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SLEEP_SUITE, PreemptedCallLastsItsTime)
{
    case_s = &GetParam();
    VtResult r = vt_runKernel(sleeper, nullptr, 1, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Calls, SLEEP_SUITE, ::testing::ValuesIn(sleepCases),
                         [](const ::testing::TestParamInfo<SleepCase> &info) { return info.param.name; });
