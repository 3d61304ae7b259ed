/*
 * test_carriers.cpp - the host layer's carrier threads when their records run short: a
 * start that needs a larger stack than any parked carrier while no record is empty, a
 * start that finds every record taken until threads end, and the retirement of the
 * carriers that are no longer needed once everything has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include "harness.h"
#include "host/host.h"

/* ---- Scenario ------------------------------------------------------------------------------ */

/** Records of the layer (carriers at most), and the default stack of its spares. */
static constexpr int kRecords = 160;
static constexpr std::uint32_t kDefaultStack = 65536;
static constexpr std::uint32_t kLarge = 1024 * 1024;
/** Threads that carry nothing: this one, the signal thread and the carrier helper. */
static constexpr int kLayerThreads = 3;
/** Parked carriers that the layer keeps at most once everything has ended. */
static constexpr int kKept = 16;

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
    gate = host_semCreate(0, kRecords);
    vt_expect(gate != nullptr, "gate");
    /* Every record but the helper's spares carries a waiting thread of the default stack;
       the helper then keeps its spares parked in the last records. */
    const int busy = kRecords - 4;
    for (int i = 0; i < busy; ++i) {
        vt_expect(start(kDefaultStack) != nullptr, "a default-stack thread while records are free");
    }
    vt_expect(waitFor(waiting, busy), "every waiter runs");
    host_sleepMs(20);

    /* No record is empty and no parked carrier is large enough: each start takes the place
       of a parked one. */
    for (int i = 0; i < 4; ++i) {
        vt_expect(start(kLarge) != nullptr, "a large stack in place of a parked carrier");
    }
    vt_expect(waitFor(waiting, busy + 4), "the large threads run");

    /* Now every record carries a live thread: the next start waits until some end. */
    pthread_t opener;
    vt_expect(pthread_create(&opener, nullptr, openGateLater, reinterpret_cast<void *>(3)) == 0, "opener");
    vt_expect(start(2 * kLarge) != nullptr, "a start once threads have ended");
    vt_expect(waitFor(waiting, busy + 5), "it runs");
    pthread_join(opener, nullptr);
    vt_expectEq(tooSmall.load(), 0, "every thread got at least its stack");

    /* Everything ends: the parked carriers are retired down to a few. */
    vt_expect(waitFor(ended, 3), "the opened gate let three end");
    for (int i = 3; i < busy + 5; ++i) {
        host_semRelease(gate);
    }
    vt_expect(waitFor(ended, busy + 5), "every thread ends");
    int count = vt_hostThreadCount();
    for (int i = 0; i < 500 && count > kLayerThreads + kKept; ++i) {
        host_sleepMs(2);
        count = vt_hostThreadCount();
    }
    vt_log("%d threads once everything has ended\n", count);
    vt_expect(count <= kLayerThreads + kKept, "the carriers of ended threads are retired");
    vt_finish(0);
}

TEST(HostCarriers, StartsSucceedWhileEveryRecordIsTaken)
{
    VtOptions options;
    options.timeoutMs = 30000;
    VtResult r = vt_runChild(fullRecords, nullptr, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}
