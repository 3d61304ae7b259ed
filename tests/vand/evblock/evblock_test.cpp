/*
 * evblock_test.cpp - the event pool: its size after start-up, exhaustion, reuse of the
 * block given back last, and the message events of tasks.
 */
#include "objtest.h"

/* ---- Scenarios ------------------------------------------------------------------------ */

static constexpr int EVENTS_FOR_PROGRAMS = VDLCFG_MAX_EVENTS - 2;

// Mixes the three kinds to show that they share one pool. The index fixes the kind, so each block
// can later be destroyed by the matching call: 6 % 3 = 0 is a semaphore, 70 % 3 = 1 a mutex and 35
// % 3 = 2 a flag set.
static VdlEvent *createKind(int i)
{
    switch (i % 3) {
    case 0:
        return vdlSemaCreate(i);
    case 1:
        return vdlMutexCreate();
    default:
        return vdlFlagCreate();
    }
}

static void exhaustAndReuse(void *)
{
    vt_expectEq(ot_freeEvents(), EVENTS_FOR_PROGRAMS, "the message pool took two blocks");
    static VdlEvent *taken[VDLCFG_MAX_EVENTS];
    for (int i = 0; i < EVENTS_FOR_PROGRAMS; ++i) {
        taken[i] = createKind(i);
        vt_expect(taken[i] != nullptr, "creation within the pool");
        // Blocks 0 and 1 are in use since start-up, so the first creation must return block 2.
        vt_expect(taken[i] == &eventPool_g[i + 2], "taken in array order");
    }
    vt_expect(vdlSemaCreate(0) == nullptr, "semaphore from an empty pool");
    vt_expect(vdlMutexCreate() == nullptr, "mutex from an empty pool");
    vt_expect(vdlFlagCreate() == nullptr, "flag set from an empty pool");
    vt_expectEq(ot_freeEvents(), 0, "empty");

    /* Given back in the order 6, 70, 35: taken again as 35, 70, 6. */
    vdlSemaDestroy(taken[6]);
    vdlMutexDestroy(taken[70]);
    vdlFlagDestroy(taken[35]);
    // This block was a flag set before; a freed block can come back as another kind.
    vt_expect(vdlMutexCreate() == taken[35], "the block given back last comes first");
    VdlEvent *second = vdlFlagCreate();
    vt_expect(second == taken[70], "then the one before");
    vt_expectEq(second->count, 0, "a flag set starts empty whatever the block held");
    // The block last held a semaphore created with count 6, so -4 shows that the old count is
    // replaced.
    VdlEvent *third = vdlSemaCreate(-4);
    vt_expect(third == taken[6], "then the first one");
    vt_expectEq(third->count, -4, "with the new initial count");
    vt_expect(third->owner == nullptr && third->waitGroups == 0, "owner and waiters cleared");
    vt_expect(vdlSemaCreate(0) == nullptr, "empty again");
    vt_finish(0);
}

static VdlEvent *gate;
static volatile int stage;

// A poll with time-out 0 finds no message but still takes a message event, which the task keeps
// until it ends. The gate holds the task alive while the main task looks at it.
static void messageUser(void *)
{
    vt_expect(vdlMessageWait(0) == nullptr, "nothing queued");
    stage = 1;
    vdlSemaWait(gate, VDL_WAIT_FOREVER);
    stage = 2;
}

static void messageEventLifecycle(void *)
{
    gate = vdlSemaCreate(0);
    // Counted after the gate is created, so that any difference comes from the spawned task alone.
    int before = ot_freeEvents();
    VdlTask *user = ot_spawn(messageUser, nullptr, OT_MAIN_PRIO + 5);
    vt_expectEq(stage, 1, "the task polled for a message");
    vt_expect(user->msgEvent != nullptr, "its first message wait took a message event");
    vt_expectEq(ot_freeEvents(), before - 1, "from the event pool");
    // Saved while the task still exists, to be compared after its end has given the event back.
    VdlEvent *event = user->msgEvent;
    vdlSemaSignal(gate);
    vdlTaskSleep(0);
    vt_expectEq(stage, 2, "the task ended");
    vt_expectEq(ot_freeEvents(), before, "its message event went back");
    vt_expect(vdlSemaCreate(0) == event, "and is the next block taken");
    vt_finish(0);
}

static void messageWaitWithoutEventBlock(void *)
{
    while (vdlSemaCreate(0) != nullptr) {
    }
    VdlTask *self = vdlTaskGetCurrent();
    void *buf = vdlMessageAlloc();
    vt_expectEq(vdlMessageSend(buf, self), 0, "queued to itself");
    // Returns null at once despite the endless time-out and the queued message, so null here does
    // not mean that the queue is empty.
    vt_expect(vdlMessageWait(VDL_WAIT_FOREVER) == nullptr, "no block for the message event");
    vt_expect(self->msgEvent == nullptr, "none taken");
    vt_expectEq(vdlMessagePending(), 1, "the message stays queued");
    // The loop above kept no pointers, so its last semaphore is reached through the array:
    // creation goes in array order and ended with this block.
    vdlSemaDestroy(&eventPool_g[VDLCFG_MAX_EVENTS - 1]);
    vt_expect(vdlMessageWait(0) == buf, "a later call gets it");
    vt_expect(self->msgEvent == &eventPool_g[VDLCFG_MAX_EVENTS - 1], "with the freed block");
    vt_finish(0);
}

static const OtScenario scenarios[] = {
    {"ExhaustAndReuse", exhaustAndReuse, 0},
    {"MessageEventLifecycle", messageEventLifecycle, 0},
    {"MessageWaitWithoutEventBlock", messageWaitWithoutEventBlock, 0},
};
OT_SCENARIOS(EventPool, scenarios);
