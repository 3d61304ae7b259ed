/*
 * msgbuf.cpp - message buffers: the pool of 80-byte buffers and each task's queue.
 *
 * Buffers travel by reference: allocated from the pool, appended to a task's queue by
 * vdlMessageSend, taken from its head by the task's vdlMessageWait, given back by
 * vdlMessageFree (the buffer freed last is the next one allocated).
 *
 * Task-level allocators pass one at a time through msgAllocSema_g; only the one past
 * it sets msgWaitFlag_g and waits on msgFreeSema_g for a buffer, and every free that
 * finds the flag set clears it and signals that semaphore once. Allocations at
 * interrupt level or under the scheduler lock never wait: they take a buffer if one is
 * there, bypassing the semaphores, and may take the one a waiting allocator was woken
 * for; that allocator then waits again.
 *
 * A buffer held by a program (allocated, or taken from a queue) carries itself in next;
 * a free or queued one links to its successor. Freeing or sending a buffer that is not
 * held is a failed check, so a second free or send can never link a buffer in twice.
 *
 * A send to a waiting receiver at task level runs the pending software interrupts
 * before it looks at the receiver: the schedule step that runs them may switch away,
 * and the receiver may stop waiting or end meanwhile. The wake-up then takes the
 * receiver out of its message event in the same step as it clears its wait flag.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_FREE_VALID = {"vdlMessageFree: buffer valid", 1952};
static constexpr VdlCheck CHECK_FREE_HELD = {"vdlMessageFree: buffer held by caller", 1953};
static constexpr VdlCheck CHECK_SEND_VALID = {"vdlMessageSend: arguments valid", 1988};
static constexpr VdlCheck CHECK_SEND_HELD = {"vdlMessageSend: buffer held by caller", 1989};
static constexpr VdlCheck CHECK_WAIT_TASK_LEVEL = {"vdlMessageWait: not in an interrupt", 2131};
static constexpr VdlCheck CHECK_WAIT_UNLOCKED = {"vdlMessageWait: scheduler not locked", 2132};

/* ---- Exported variables ----------------------------------------------------------------- */

VdlMsgBuf msgPool_g[VDLCFG_MAX_MESSAGES];
VdlMsgBuf *freeMsgs_g;
VdlEvent *msgAllocSema_g;
VdlEvent *msgFreeSema_g;
std::int32_t msgWaitFlag_g;

/* ---- Local functions -------------------------------------------------------------------- */

/** Inside the critical section: the head of the free list (now held), or null. */
static VdlMsgBuf *msgTakeFree(void)
{
    VdlMsgBuf *buf = freeMsgs_g;
    if (buf != nullptr) {
        freeMsgs_g = buf->next;
        buf->next = buf;
    }
    return buf;
}

/** Inside the critical section: takes the first buffer of the running task's queue. */
static VdlMsgBuf *msgTakeQueued(VdlTask *task)
{
    VdlMsgBuf *buf = task->msgHead;
    if (buf != nullptr) {
        task->msgHead = buf->next;
        if (task->msgHead == nullptr) {
            task->msgTail = nullptr;
        }
        buf->next = buf;
    }
    return buf;
}

/* ---- Plug points of the core ------------------------------------------------------------ */

/** Start-up: the wait flag, the pool's two semaphores, then the free list in array order. */
void vdl_msgPoolInit(void)
{
    msgWaitFlag_g = 0;
    msgAllocSema_g = vdlSemaCreate(1);
    msgFreeSema_g = vdlSemaCreate(0);
    for (std::uint32_t i = 0; i < VDLCFG_MAX_MESSAGES; ++i) {
        msgPool_g[i].next = i + 1 < VDLCFG_MAX_MESSAGES ? &msgPool_g[i + 1] : nullptr;
    }
    freeMsgs_g = &msgPool_g[0];
}

/**
 * The ending task's queue goes in front of the free buffers in one step, and a waiting
 * allocator is woken. Called inside the caller's critical section, whose stored depth
 * *flags is left and entered again around the signal.
 */
void vdl_msgTaskEnd(VdlTask *task, std::int32_t *flags)
{
    if (task->msgHead == nullptr) {
        return;
    }
    task->msgTail->next = freeMsgs_g;
    freeMsgs_g = task->msgHead;
    task->msgHead = nullptr;
    task->msgTail = nullptr;
    if (msgWaitFlag_g != 0) {
        msgWaitFlag_g = 0;
        arch_intRestore(*flags);
        vdlSemaSignal(msgFreeSema_g);
        arch_intDisable(flags);
    }
}

/* ---- Exported functions ----------------------------------------------------------------- */

void *vdlMessageAlloc(void)
{
    std::int32_t flags;
    if (vdl_atInterruptLevel() || schedLock_g > 0) {
        arch_intDisable(&flags);
        VdlMsgBuf *buf = msgTakeFree();
        arch_intRestore(flags);
        return buf;
    }
    vdlSemaWait(msgAllocSema_g, VDL_WAIT_FOREVER);
    for (;;) {
        arch_intDisable(&flags);
        VdlMsgBuf *buf = msgTakeFree();
        if (buf != nullptr) {
            arch_intRestore(flags);
            vdlSemaSignal(msgAllocSema_g);
            return buf;
        }
        msgWaitFlag_g = 1;
        arch_intRestore(flags);
        vdlSemaWait(msgFreeSema_g, VDL_WAIT_FOREVER);
    }
}

void vdlMessageFree(void *buf)
{
    vdl_check(buf != nullptr, CHECK_FREE_VALID);
    VdlMsgBuf *msg = static_cast<VdlMsgBuf *>(buf);
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(msg->next == msg, CHECK_FREE_HELD);
    msg->next = freeMsgs_g;
    freeMsgs_g = msg;
    bool wake = msgWaitFlag_g != 0;
    msgWaitFlag_g = 0;
    arch_intRestore(flags);
    if (wake) {
        vdlSemaSignal(msgFreeSema_g);
    }
}

std::int32_t vdlMessageSend(void *buf, VdlTask *task)
{
    if (task == nullptr) {
        vdlMessageFree(buf);
        vdl_check(false, CHECK_SEND_VALID);
    }
    if (buf == nullptr) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    VdlMsgBuf *msg = static_cast<VdlMsgBuf *>(buf);
    std::int32_t flags;
    arch_intDisable(&flags);
    while (task->msgWaiting != 0 && vdl_eventSettle()) {
    }
    vdl_check(msg->next == msg, CHECK_SEND_HELD);
    if (task->vand_state != VDL_TASKBLOCK_LIVE) {
        arch_intRestore(flags);
        vdlMessageFree(msg);
        return VDL_ERR_REFUSED;
    }
    msg->next = nullptr;
    if (task->msgTail != nullptr) {
        task->msgTail->next = msg;
    } else {
        task->msgHead = msg;
    }
    task->msgTail = msg;
    if (task->msgWaiting != 0) {
        /* A receiver of the sender's priority or below takes over at once (through the
           round robin at equal priority); a more important one waits for the next
           schedule step of the system. Decided before the wake-up, whose tenth in a
           row may already switch. */
        bool handOver = task->group >= thisTask_g->group && intNesting_g == 0;
        task->msgWaiting = 0;
        vdl_eventWake(task->msgEvent);
        if (handOver && reschedPending_g != 0) {
            vdl_schedule();
        }
    }
    arch_intRestore(flags);
    return 0;
}

void *vdlMessageWait(std::int32_t timeout)
{
    vdl_check(!vdl_atInterruptLevel(), CHECK_WAIT_TASK_LEVEL);
    VdlTask *self = thisTask_g;
    VdlEvent *event = self->msgEvent;
    if (event == nullptr) {
        event = vdl_eventCreate(0);
        if (event == nullptr) {
            return nullptr;
        }
    }
    std::int32_t flags;
    arch_intDisable(&flags);
    self->msgEvent = event;
    VdlMsgBuf *buf = msgTakeQueued(self);
    if (buf == nullptr && timeout != 0) {
        self->msgWaiting = 1;
        vdl_eventBlock(event, timeout, CHECK_WAIT_UNLOCKED);
        if (self->msgWaiting != 0) {
            /* No sender woke the task: its time-out ran out. */
            vdl_eventUnwait(event, self);
            self->msgWaiting = 0;
        }
        if (timeout != VDL_WAIT_FOREVER && !vdl_timedOut(self)) {
            vdl_sleepRemove(self);
        }
        buf = msgTakeQueued(self);
    }
    arch_intRestore(flags);
    return buf;
}

std::int32_t vdlMessagePending(void)
{
    return thisTask_g->msgHead != nullptr ? 1 : 0;
}
