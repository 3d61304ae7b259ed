/*
 * msgbuf_test.cpp - message buffers.
 */
#include <cstring>

#include "objtest.h"

/* ---- Shared state of the scenarios ------------------------------------------------------- */

static VdlEvent *never;
// The pointer itself is volatile, not the buffer it points to: the main task has to reread it
// after another task stored it.
static void *volatile got;
static void *volatile got2;
static volatile int ran;
static volatile uint32_t startedAt;
static volatile uint32_t doneAt;
static volatile int32_t waitTimeout;

// Keeps a helper's task block in use after its work is done. A helper that returned would end, and
// checks on its masks or queue would look at a free block.
static void park()
{
    vdlSemaWait(never, VDL_WAIT_FOREVER);
    vt_finish(1);
}

// Must run before the first allocation, because it expects the whole pool to be free and both pool
// semaphores at their starting counts.
static void setUp()
{
    never = vdlSemaCreate(0);
    vt_expectEq(ot_freeMsgs(), VDLCFG_MAX_MESSAGES, "all buffers free at start");
    // The count of 1 lets one allocator at a time past to wait for a buffer; the free semaphore
    // then tells that allocator that a buffer came back.
    vt_expectEq(msgAllocSema_g->count, 1, "the allocation semaphore starts at 1");
    vt_expectEq(msgFreeSema_g->count, 0, "the free semaphore starts at 0");
}

// At task level an empty pool makes the allocation wait instead of returning null, so a caller has
// to know that a buffer is free or the run hangs.
static void *allocOrFail()
{
    void *buf = vdlMessageAlloc();
    vt_expect(buf != nullptr, "a buffer");
    return buf;
}

/* ---- Scenarios ------------------------------------------------------------------------------ */

static void allocator(void *)
{
    got = vdlMessageAlloc();
    // The count tells the scenario how far the task got: 1 means that it holds one buffer and is
    // at its second allocation.
    ran = ran + 1;
    got2 = vdlMessageAlloc();
    ran = ran + 1;
    park();
}

static void poolExhaustionAndReuse(void *)
{
    setUp();
    void *bufs[VDLCFG_MAX_MESSAGES];
    for (uint32_t i = 0; i < VDLCFG_MAX_MESSAGES; ++i) {
        bufs[i] = allocOrFail();
        // A fresh pool hands out buffers in array order, so bufs[i] and &msgPool_g[i] name the
        // same buffer in the steps below.
        vt_expect(bufs[i] == &msgPool_g[i], "taken in array order");
    }
    vt_expectEq(ot_freeMsgs(), 0, "pool empty");
    // A caller that may not wait gets null from an empty pool; the lock here and the interrupt
    // below are the two such cases.
    vdlSchedulerLock();
    vt_expect(vdlMessageAlloc() == nullptr, "under the scheduler lock: null at once");
    vdlSchedulerUnlock();
    ot_atInterruptLevel([] { vt_expect(vdlMessageAlloc() == nullptr, "at interrupt level: null at once"); });

    VdlTask *waiter = ot_spawn(allocator, nullptr, OT_MAIN_PRIO + 5);
    vt_expectEq(ran, 0, "a task-level allocation waits");
    // The flag tells vdlMessageFree that an allocator needs a signal. The free clears it, so later
    // frees do not signal for a waiter that has already been served.
    vt_expectEq(msgWaitFlag_g, 1, "and says so");
    vdlMessageFree(bufs[7]);
    vt_expectEq(msgWaitFlag_g, 0, "the free cleared the flag");
    // The free made the allocator ready; this scheduling point lets it run, take buffer 7 and
    // block again on the empty pool.
    vdlTaskSleep(0);
    vt_expectEq(ran, 1, "the allocator was woken");
    vt_expect(got == bufs[7], "with the very buffer freed");
    vt_expect(ot_isWaiting(msgFreeSema_g, waiter), "its second allocation waits");
    // Both frees happen in one handler, before the waiter can run. Buffer 3 goes on the free list
    // first and 9 in front of it, so the waiter gets 9 and 3 remains.
    ot_atInterruptLevel([] {
        vdlMessageFree(&msgPool_g[3]);
        vdlMessageFree(&msgPool_g[9]);
    });
    vdlTaskSleep(0);
    vt_expect(ran == 2 && got2 == &msgPool_g[9], "the buffer freed last comes first");
    vt_expectEq(ot_freeMsgs(), 1, "one left");
    vt_expect(vdlMessageAlloc() == &msgPool_g[3], "and that is the other one");
    ot_expectConsistent("after the allocations");
    vt_finish(0);
}

static void *volatile firstGot;
static void *volatile secondGot;

static void twoAllocatorsInTurn(void *)
{
    setUp();
    void *bufs[VDLCFG_MAX_MESSAGES];
    for (uint32_t i = 0; i < VDLCFG_MAX_MESSAGES; ++i) {
        bufs[i] = allocOrFail();
    }
    // Finds the pool empty after passing the allocation semaphore, and keeps that semaphore while
    // it waits for a buffer.
    VdlTask *first = ot_spawn([](void *) { firstGot = vdlMessageAlloc(); park(); }, nullptr, OT_MAIN_PRIO + 3);
    // Although more important, it cannot overtake: the first allocator holds the allocation
    // semaphore, so this one does not get as far as waiting for a buffer.
    VdlTask *second = ot_spawn([](void *) { secondGot = vdlMessageAlloc(); park(); }, nullptr, OT_MAIN_PRIO + 6);
    vt_expect(ot_isWaiting(msgFreeSema_g, first), "the first allocator waits for a buffer");
    vt_expect(ot_isWaiting(msgAllocSema_g, second), "the second waits to get past the first");
    vdlMessageFree(bufs[5]);
    // One free serves the first allocator, which then lets the second past. The second finds the
    // pool empty and takes over the wait for a buffer.
    vdlTaskSleep(0);
    vt_expect(firstGot == bufs[5] && secondGot == nullptr, "the first one past gets the first buffer");
    vt_expect(ot_isWaiting(msgFreeSema_g, second), "the second now waits for a buffer");
    vdlMessageFree(bufs[8]);
    vdlTaskSleep(0);
    vt_expect(secondGot == bufs[8], "and gets the next one");
    vt_expectEq(msgAllocSema_g->count, 1, "the allocation semaphore is free again");
    // A signal left over would let a later allocator through its wait with no buffer behind it.
    vt_expectEq(msgFreeSema_g->count, 0, "no free signal left over");
    vt_finish(0);
}

static void messagesInOrder(void *)
{
    setUp();
    // The task sends to itself, so the queue can be checked without a switch to a receiver.
    VdlTask *self = vdlTaskGetCurrent();
    vt_expectEq(vdlMessagePending(), 0, "nothing pending");
    void *sent[3];
    for (int i = 0; i < 3; ++i) {
        sent[i] = allocOrFail();
        std::snprintf(static_cast<char *>(sent[i]), VDLCFG_MAX_MESSAGE_BYTES, "message %d", i);
        vt_expectEq(vdlMessageSend(sent[i], self), 0, "sent");
        vt_expectEq(vdlMessagePending(), 1, "pending");
    }
    for (int i = 0; i < 3; ++i) {
        char want[16];
        std::snprintf(want, sizeof want, "message %d", i);
        void *m = vdlMessageWait(0);
        // Comparing the text as well as the pointer shows that queuing did not overwrite the start
        // of the message.
        vt_expect(m == sent[i] && std::strcmp(static_cast<char *>(m), want) == 0, "received in the order sent");
        vdlMessageFree(m);
    }
    vt_expectEq(vdlMessagePending(), 0, "queue empty");
    // A tail left set would still point to a buffer that has gone back to the pool, and the next
    // send could link to it.
    vt_expect(self->msgHead == nullptr && self->msgTail == nullptr, "head and tail cleared");
    vt_expect(vdlMessageWait(0) == nullptr, "an empty queue with time-out 0");
    vt_expectEq(ot_freeMsgs(), VDLCFG_MAX_MESSAGES, "all back");
    vt_finish(0);
}

static void timedReceiver(void *)
{
    startedAt = tickCounter_g;
    got = vdlMessageWait(waitTimeout);
    doneAt = tickCounter_g;
    ran = ran + 1;
    park();
}

static void waitTimesOut(void *)
{
    setUp();
    waitTimeout = 6;
    VdlTask *receiver = ot_spawn(timedReceiver, nullptr, OT_MAIN_PRIO + 5);
    while (ran == 0) {
        vdlTaskSleep(1);
    }
    vt_expect(got == nullptr, "nothing came");
    // Started at 100, the wait has to end at 106.
    vt_expectEq(static_cast<int32_t>(doneAt - startedAt), 6, "on the time-out's tick");
    vt_expect(receiver->msgWaiting == 0 && !ot_isWaiting(receiver->msgEvent, receiver), "no trace in the masks");
    vt_expect(!vdl_onSleepList(receiver), "nor on the sleep list");
    vt_finish(0);
}

static void messageInTheTimeoutTick(void *)
{
    setUp();
    waitTimeout = 3;
    void *buf = allocOrFail();
    uint32_t start = ot_tickStart();
    VdlTask *receiver = ot_spawn(timedReceiver, nullptr, OT_MAIN_PRIO + 5);
    // The receiver is already waiting. The lock keeps it from running when its time-out expires,
    // which leaves room to send after the expiry but before it looks at its queue.
    vdlSchedulerLock();
    // The main task must not sleep under the lock, so it spins. With start at 100 the wait runs
    // out at 103, and the send follows in that tick.
    ot_spinUntil(start + 3);
    vt_expect(vdl_timedOut(receiver) && ot_isReady(receiver), "the time-out ran out");
    vt_expectEq(vdlMessageSend(buf, receiver), 0, "sent in the same tick");
    vdlSchedulerUnlock();
    vt_expectEq(ran, 1, "the receiver ran");
    // A receiver woken by its time-out has to look at the queue once more before it returns null,
    // or this message would be left behind.
    vt_expect(got == buf, "and got the message");
    vt_finish(0);
}

static void endedTaskRefused(void *)
{
    setUp();
    // The empty task outranks the main task, so it has run and ended before ot_spawn returns, and
    // gone points to a free task block.
    VdlTask *gone = ot_spawn([](void *) {}, nullptr, OT_MAIN_PRIO + 5);
    vt_expectEq(gone->vand_state, VDL_TASKBLOCK_FREE, "the task has ended");
    void *buf = allocOrFail();
    vt_expectEq(vdlMessageSend(buf, gone), VDL_ERR_REFUSED, "refused");
    vt_expect(gone->msgHead == nullptr, "nothing queued");
    // A refused send frees the buffer itself. The buffer freed last is handed out first, so the
    // next allocation returns the same one.
    vt_expect(vdlMessageAlloc() == buf, "the buffer went back to the pool");
    // A null buffer for a live task is reported as an error code and does not halt the system.
    vt_expectEq(vdlMessageSend(nullptr, vdlTaskGetCurrent()), VDL_ERR_BAD_ARGUMENT, "a null buffer");
    vt_expectEq(vdlMessagePending(), 0, "changed nothing");
    vt_finish(0);
}

static VdlEvent *gate;

// Returns without receiving anything, so that whatever is queued for the task is left for the
// kernel to give back when it ends.
static void endsWithQueue(void *)
{
    vdlSemaWait(gate, VDL_WAIT_FOREVER);
}

static void endingTaskGivesBuffersBackFirst(void *)
{
    setUp();
    gate = vdlSemaCreate(0);
    VdlTask *ending = ot_spawn(endsWithQueue, nullptr, OT_MAIN_PRIO + 1);
    void *bufs[VDLCFG_MAX_MESSAGES];
    // Empties the pool, so the allocator below can only be served by the buffers queued for the
    // ending task.
    for (uint32_t i = 0; i < VDLCFG_MAX_MESSAGES; ++i) {
        bufs[i] = allocOrFail();
    }
    vdlMessageSend(bufs[4], ending);
    vdlMessageSend(bufs[11], ending);
    VdlTask *waiter = ot_spawn(allocator, nullptr, OT_MAIN_PRIO + 5);
    vt_expect(ran == 0 && msgWaitFlag_g == 1, "an allocator waits");
    vdlSemaSignal(gate);
    // The ending task runs, returns and gives back buffers 4 and 11. That wakes the allocator,
    // which takes both before the main task goes on.
    vdlTaskSleep(0);
    vt_expectEq(ending->vand_state, VDL_TASKBLOCK_FREE, "the task ended");
    vt_expectEq(ran, 2, "the allocator got both");
    vt_expect(got == bufs[4] && got2 == bufs[11], "the ended task's buffers, in queue order");
    vt_expect(!ot_isWaiting(msgFreeSema_g, waiter), "nobody left waiting");

    /* With buffers free, an ending task's queue goes in front of them. */
    VdlTask *second = ot_spawn(endsWithQueue, nullptr, OT_MAIN_PRIO + 1);
    vdlMessageSend(got, second);
    vdlMessageSend(got2, second);
    // Puts buffer 0 on the free list before the second task ends. The queue then goes in front of
    // it, which gives the order 4, 11, 0.
    vdlMessageFree(bufs[0]);
    vdlSemaSignal(gate);
    vdlTaskSleep(0);
    vt_expectEq(second->vand_state, VDL_TASKBLOCK_FREE, "the second task ended");
    // The operands of && are evaluated from left to right, so the first allocation is compared
    // with buffer 4 and the second with 11.
    vt_expect(vdlMessageAlloc() == bufs[4] && vdlMessageAlloc() == bufs[11], "its buffers come first, in order");
    vt_expect(vdlMessageAlloc() == bufs[0], "then the one freed before");
    vt_finish(0);
}

static void receiver(void *)
{
    got = vdlMessageWait(VDL_WAIT_FOREVER);
    ran = ran + 1;
    park();
}

/* A waiting receiver runs inside the send only when it is not more important. */
struct SendCase {
    // Added to OT_MAIN_PRIO, where a larger number is more important: the three cases give
    // priorities 15, 10 and 7.
    int priorityAboveSender;
    int ranInsideSend;
};

// A more important receiver becomes ready, but the send does not switch to it. An equal one gets
// the processor during the send, and a less important one has to wait until the sender sleeps.
static const SendCase sendCases[] = {{5, 0}, {0, 1}, {-3, 0}};

static void receiverPriority(void *)
{
    setUp();
    for (const SendCase &c : sendCases) {
        int ranInside = -1;
        // A tick inside the send could switch to the receiver by itself. Receivers keep their
        // buffers, so three cases of up to three attempts use at most nine.
        ot_withinOneTick([&] {
            ran = 0;
            // The sum is unsigned: adding -3 to 10 wraps round and gives 7, as intended.
            VdlTask *r = ot_spawn(receiver, nullptr, static_cast<unsigned>(OT_MAIN_PRIO + c.priorityAboveSender));
            ot_tickStart(); /* lets a receiver of any priority reach its wait */
            vt_expect(r->msgWaiting == 1, "the receiver waits");
            // Allocated before the second tick start, so that the timed part holds only the send
            // and the reading of ran.
            void *buf = allocOrFail();
            uint32_t start = ot_tickStart();
            vdlMessageSend(buf, r);
            ranInside = ran;
            return start;
        });
        vt_expectEq(ranInside, c.ranInsideSend, "ran inside the send");
        // Sleeping a full tick, not 0, takes the sender off the processor, so that the less
        // important receiver runs too.
        vdlTaskSleep(1);
        vt_expectEq(ran, 1, "ran by the next tick");
    }
    vt_finish(0);
}

static void sendAtInterruptLevel(void *)
{
    setUp();
    // Static, because the function run at interrupt level is a lambda without captures and could
    // not use an ordinary local.
    static VdlTask *r;
    r = ot_spawn(receiver, nullptr, OT_MAIN_PRIO + 5);
    ot_atInterruptLevel([] {
        // At interrupt level the allocation cannot wait, but it succeeds as long as a buffer is
        // free.
        void *buf = vdlMessageAlloc();
        vt_expect(buf != nullptr, "allocated at interrupt level");
        vt_expectEq(vdlMessageSend(buf, r), 0, "sent at interrupt level");
    });
    vdlTaskSleep(0);
    vt_expect(ran == 1 && got != nullptr, "received");
    vt_finish(0);
}

/* ---- A send that is switched away before it takes effect --------------------------------- */

/*
 * The sender queues a software interrupt and sends to a receiver whose timed wait is
 * about to run out. The send's schedule step switches to a more important helper, which
 * keeps the processor until the receiver's time-out has run out; the receiver then runs
 * before the sender resumes, finds no message and goes on: it waits on another
 * semaphore ('x'), or ends and its message event is taken by a task that waits on it
 * as a new semaphore ('e'). The resumed send must act on what it finds then: queue the
 * message without waking anybody, or refuse the ended receiver.
 */
struct LateSendCase {
    const char *name;
    char after;   /* what the receiver does once its wait ran out */
};

static void PrintTo(const LateSendCase &c, std::ostream *os)
{
    *os << c.name;
}

static const LateSendCase lateSendCases[] = {
    {"ReceiverWaitsElsewhere", 'x'},
    {"ReceiverEndsAndItsEventIsReused", 'e'},
};

static const LateSendCase *lateCase;
static VdlEvent *lateX;        /* never signalled: the receiver waits on it ('x') */
static VdlEvent *lateGate;     /* lets the helper run */
static VdlEvent *lateGate2;    /* lets the reusing task run ('e') */
static VdlEvent *volatile lateY; /* the reusing task's new semaphore */
static VdlTask *lateReceiver;
// The tick on which the receiver's three-tick wait runs out; the helper spins until then.
static volatile uint32_t lateExpiry;
static volatile int helperRan;
static volatile int receiverBack;  /* the receiver's wait on x returned */
static volatile int reuserBack;    /* the reusing task's wait returned */
static volatile int stillWaitingAtSend;
static void *volatile lateGot;

static void lateHandler(uint32_t)
{
    // Runs inside the send and records whether the receiver was still in its wait. If not, the
    // attempt did not reach the case under test and is repeated.
    stillWaitingAtSend = !vdl_timedOut(lateReceiver) && ot_isWaiting(lateReceiver->msgEvent, lateReceiver);
}

static void lateReceiverTask(void *)
{
    // The three ticks have to match lateExpiry, which the sender sets to its start tick plus 3.
    lateGot = vdlMessageWait(3);
    if (lateCase->after == 'x') {
        vdlSemaWait(lateX, VDL_WAIT_FOREVER);
        receiverBack = 1;
        park();
    }
    // The signal only makes the less important reuser ready. The receiver returns first, so its
    // message event is free when the reuser creates its semaphore.
    vdlSemaSignal(lateGate2);
}

static void lateHelper(void *)
{
    vdlSemaWait(lateGate, VDL_WAIT_FOREVER);
    helperRan = 1;
    // At priority 18 the spin keeps both the receiver and the sender off the processor until the
    // time-out is over. When the helper then parks, the receiver at 15 runs before the sender at
    // 10.
    ot_spinUntil(lateExpiry);
    park();
}

static void lateReuser(void *)
{
    vdlSemaWait(lateGate2, VDL_WAIT_FOREVER);
    // Runs at priority 12, after the receiver has ended and before the sender resumes, so the
    // sender comes back to an event that already has a new owner and a waiter.
    lateY = vdlSemaCreate(0);
    vdlSemaWait(lateY, VDL_WAIT_FOREVER);
    reuserBack = 1;
    park();
}

static void lateSend(void *arg)
{
    lateCase = static_cast<const LateSendCase *>(arg);
    setUp();
    vdlSoftIntSetHandler(OT_SOFTINT, lateHandler);
    for (int tries = 0; tries < 3; ++tries) {
        // Every attempt gets new semaphores, since tasks of an earlier attempt may still wait on
        // the old ones.
        lateX = vdlSemaCreate(0);
        lateGate = vdlSemaCreate(0);
        lateGate2 = vdlSemaCreate(0);
        lateY = nullptr;
        helperRan = 0;
        receiverBack = 0;
        reuserBack = 0;
        stillWaitingAtSend = 0;
        void *buf = allocOrFail();
        lateGot = buf; /* anything but null until the receiver says */
        uint32_t start = ot_tickStart();
        // Set before the helper is spawned and released, because the helper reads it as the end of
        // its spin.
        lateExpiry = start + 3;
        lateReceiver = ot_spawn(lateReceiverTask, nullptr, OT_MAIN_PRIO + 5);
        ot_spawn(lateHelper, nullptr, OT_MAIN_PRIO + 8);
        if (lateCase->after == 'e') {
            ot_spawn(lateReuser, nullptr, OT_MAIN_PRIO + 2);
        }
        vdlSemaSignal(lateGate); /* the helper is ready; nothing switches yet */
        vdlSoftInt(OT_SOFTINT, 0);
        // With start at 100, the handler runs in here, the helper takes over and spins to 103, the
        // receiver's wait returns null, in the 'e' case the reuser waits on its new semaphore, and
        // only then does the send go on.
        int32_t result = vdlMessageSend(buf, lateReceiver);
        // Both have to hold for the attempt to count: the receiver still waited when the send
        // began, and the helper ran during it.
        if (stillWaitingAtSend == 0 || helperRan == 0) {
            vt_log("the receiver's time-out ran out before the send: again\n");
            // Four ticks are longer than the receiver's wait, so the tasks of this attempt reach
            // their final waits before the next one starts.
            vdlTaskSleep(4);
            continue;
        }
        vt_expect(lateGot == nullptr, "the receiver's wait timed out");
        if (lateCase->after == 'x') {
            vt_expectEq(result, 0, "the message was sent");
            vt_expect(lateReceiver->msgHead == buf, "and stays queued for the receiver");
            vt_expectEq(lateReceiver->msgEvent->waitGroups, 0, "nobody waits on the message event");
            // A send that relied on what it saw before the switch would wake the receiver out of
            // this unrelated wait.
            vt_expect(ot_isWaiting(lateX, lateReceiver) && !ot_isReady(lateReceiver),
                      "the receiver still waits on the other semaphore");
        } else {
            vt_expectEq(result, VDL_ERR_REFUSED, "the ended receiver is refused");
            vt_expect(lateY != nullptr && lateY->waitGroups != 0, "the reusing task waits");
            vt_expect(vdlMessageAlloc() == buf, "the buffer went back to the pool");
        }
        ot_expectConsistent("after the send");
        // Gives a task that was woken by mistake time to run and set its flag before the two
        // checks below.
        vdlTaskSleep(1);
        vt_expectEq(receiverBack, 0, "the receiver's other wait did not return");
        vt_expectEq(reuserBack, 0, "nor did the reusing task's");
        vt_finish(0);
    }
    vt_log("FAIL: no send came before the time-out\n");
    vt_finish(1);
}

class MsgLateSend : public ::testing::TestWithParam<LateSendCase> {};
TEST_P(MsgLateSend, ActsOnWhatItFinds)
{
    VtResult r = vt_runKernel(lateSend, const_cast<LateSendCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, MsgLateSend, ::testing::ValuesIn(lateSendCases),
                         [](const ::testing::TestParamInfo<LateSendCase> &info) { return std::string(info.param.name); });

static const OtScenario scenarios[] = {
    {"PoolExhaustionAndReuse", poolExhaustionAndReuse, 0},
    {"TwoAllocatorsInTurn", twoAllocatorsInTurn, 0},
    {"MessagesInOrder", messagesInOrder, 0},
    {"WaitTimesOut", waitTimesOut, 0},
    {"MessageInTheTimeoutTick", messageInTheTimeoutTick, 0},
    {"EndedTaskRefused", endedTaskRefused, 0},
    {"EndingTaskGivesBuffersBackFirst", endingTaskGivesBuffersBackFirst, 0},
    {"ReceiverPriorityDecidesTheSwitch", receiverPriority, 0},
    {"SendAtInterruptLevel", sendAtInterruptLevel, 0},
};
OT_SCENARIOS(MsgScenario, scenarios);

/* ---- Checks -------------------------------------------------------------------------------- */

/* A buffer that is free or queued is not the caller's to free or send. */
static void freeTwice(void *)
{
    void *buf = vdlMessageAlloc();
    // From here on the buffer belongs to the pool, so the second free halts although the pointer
    // is still a valid one.
    vdlMessageFree(buf);
    vdlMessageFree(buf);
    ot_checkMissed();
}

static void freeQueued(void *)
{
    void *buf = vdlMessageAlloc();
    // A successful send hands the buffer to the receiver's queue, even when the receiver is the
    // sender itself.
    vdlMessageSend(buf, vdlTaskGetCurrent());
    vdlMessageFree(buf);
    ot_checkMissed();
}

static void freeAfterReceiveTwice(void *)
{
    void *buf = vdlMessageAlloc();
    vdlMessageSend(buf, vdlTaskGetCurrent());
    // Receiving makes the caller the holder again, so the next free is accepted and only the last
    // one halts.
    vt_expect(vdlMessageWait(0) == buf, "received");
    vdlMessageFree(buf);
    vt_expect(vdlMessageAlloc() == buf, "a received buffer can be freed and allocated again");
    vdlMessageFree(buf);
    vdlMessageFree(buf);
    ot_checkMissed();
}

static void sendFree(void *)
{
    void *buf = vdlMessageAlloc();
    vdlMessageFree(buf);
    vdlMessageSend(buf, vdlTaskGetCurrent());
    ot_checkMissed();
}

static void sendTwice(void *)
{
    void *buf = vdlMessageAlloc();
    vdlMessageSend(buf, vdlTaskGetCurrent());
    // The first send left the buffer in the queue; linking it a second time would damage the list,
    // so the check halts before that.
    vdlMessageSend(buf, vdlTaskGetCurrent());
    ot_checkMissed();
}

static void sendRefusedThenFree(void *)
{
    VdlTask *gone = ot_spawn([](void *) {}, nullptr, OT_MAIN_PRIO + 5);
    void *buf = vdlMessageAlloc();
    vt_expectEq(vdlMessageSend(buf, gone), VDL_ERR_REFUSED, "refused");
    // The refused send already gave the buffer back to the pool, so a caller must not free it
    // after VDL_ERR_REFUSED.
    vdlMessageFree(buf);
    ot_checkMissed();
}

// With both arguments null, the report comes from vdlMessageFree and not from the send's own
// argument check.
static const OtCheck checks[] = {
    {"FreeNull", [](void *) { vdlMessageFree(nullptr); ot_checkMissed(); }, "vdlMessageFree: buffer valid", 1952},
    {"FreeTwice", freeTwice, "vdlMessageFree: buffer held by caller", 1953},
    {"FreeQueued", freeQueued, "vdlMessageFree: buffer held by caller", 1953},
    {"FreeReceivedTwice", freeAfterReceiveTwice, "vdlMessageFree: buffer held by caller", 1953},
    {"FreeAfterRefusedSend", sendRefusedThenFree, "vdlMessageFree: buffer held by caller", 1953},
    {"SendFree", sendFree, "vdlMessageSend: buffer held by caller", 1989},
    {"SendTwice", sendTwice, "vdlMessageSend: buffer held by caller", 1989},
    {"SendNullBothNull", [](void *) { vdlMessageSend(nullptr, nullptr); ot_checkMissed(); },
     "vdlMessageFree: buffer valid", 1952},
    {"SendToNullTask",
     [](void *) {
         // The buffer is a good one, so it is the null task that fails the argument check.
         vdlMessageSend(vdlMessageAlloc(), nullptr);
         ot_checkMissed();
     },
     "vdlMessageSend: arguments valid", 1988},
    {"WaitAtInterruptLevel",
     [](void *) {
         ot_atInterruptLevel([] { vdlMessageWait(0); });
         ot_checkMissed();
     },
     "vdlMessageWait: not in an interrupt", 2131},
    {"WaitUnderSchedulerLock",
     [](void *) {
         vdlSchedulerLock();
         // The same call is allowed under the lock with time-out 0, since it returns null at once;
         // with 4 ticks it would have to wait and halts.
         vt_expect(vdlMessageWait(0) == nullptr, "time-out 0 needs no wait");
         vdlMessageWait(4);
         ot_checkMissed();
     },
     "vdlMessageWait: scheduler not locked", 2132},
};
OT_CHECKS(MsgCheck, checks);
