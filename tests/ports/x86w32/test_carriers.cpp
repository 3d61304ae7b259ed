/*
 * test_carriers.cpp - the host layer's carrier threads when every one is taken: each start
 * gets at least its stack up to the largest, a start that finds every carrier busy waits
 * until threads end, a larger stack is refused, and the process keeps the threads it had
 * after start-up once everything has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include "harness.h"
#include "host/host.h"

/* ---- Scenario ------------------------------------------------------------------------------ */

/** Carriers of the layer, and stacks that a start serves. */
static constexpr int kCarriers = 160;
static constexpr std::uint32_t kDefaultStack = 65536;
static constexpr std::uint32_t kLarge = 1024 * 1024;

static HostSem *gate;
static std::atomic<int> waiting{0};
static std::atomic<int> ended{0};
static std::atomic<int> tooSmall{0};

/** Notes its stack, waits at the gate, ends. */
static void gateWaiter(void *arg)
{
    std::uint32_t wanted = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    if (vt_ownStackSize() < wanted) {
        tooSmall.store(tooSmall.load() + 1);
    }
    waiting.store(waiting.load() + 1);
    host_semWait(gate);
    ended.store(ended.load() + 1);
    host_threadEnd();
}

static HostThread *start(std::uint32_t stack)
{
    std::uint32_t tid = 0;
    return host_threadStart(gateWaiter, reinterpret_cast<void *>(static_cast<std::uintptr_t>(stack)), stack, &tid);
}

static bool waitFor(const std::atomic<int> &counter, int value)
{
    for (int i = 0; i < 2000 && counter.load() < value; ++i) {
        host_sleepMs(1);
    }
    return counter.load() >= value;
}

/** Opens the gate for n waiters after a pause, from a thread of its own. */
static void *openGateLater(void *arg)
{
    host_sleepMs(50);
    for (int i = 0; i < static_cast<int>(reinterpret_cast<std::intptr_t>(arg)); ++i) {
        host_semRelease(gate);
    }
    return nullptr;
}

static void fullRecords(void *)
{
    host_init(false);
    const int threads = vt_hostThreadCount();
    gate = host_semCreate(0, kCarriers);
    vt_expect(gate != nullptr, "gate");
    vt_expect(start(HOST_THREAD_MAX_STACK + 1) == nullptr, "a stack above the largest is refused");

    /* Every carrier carries a waiting thread, of the default stack, 1 MB or the largest. */
    const std::uint32_t stacks[] = {kDefaultStack, kLarge, HOST_THREAD_MAX_STACK};
    for (int i = 0; i < kCarriers; ++i) {
        vt_expect(start(stacks[i % 3]) != nullptr, "a thread while carriers are parked");
    }
    vt_expect(waitFor(waiting, kCarriers), "every waiter runs");
    vt_expectEq(vt_hostThreadCount(), threads, "no thread was made for them");

    /* Now every carrier carries a live thread: the next start waits until some end. */
    pthread_t opener;
    vt_expect(pthread_create(&opener, nullptr, openGateLater, reinterpret_cast<void *>(3)) == 0, "opener");
    vt_expect(start(2 * kLarge) != nullptr, "a start once threads have ended");
    vt_expect(waitFor(waiting, kCarriers + 1), "it runs");
    pthread_join(opener, nullptr);
    vt_expectEq(tooSmall.load(), 0, "every thread got at least its stack");

    /* Everything ends: the carriers park again, and the process has the threads of the start. */
    vt_expect(waitFor(ended, 3), "the opened gate let three end");
    for (int i = 3; i < kCarriers + 1; ++i) {
        host_semRelease(gate);
    }
    vt_expect(waitFor(ended, kCarriers + 1), "every thread ends");
    vt_expectEq(vt_hostThreadCount(), threads, "no thread came or went");
    vt_finish(0);
}

TEST(HostCarriers, StartsSucceedWhileEveryCarrierIsTaken)
{
    VtOptions options;
    options.timeoutMs = 30000;
    VtResult r = vt_runChild(fullRecords, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
