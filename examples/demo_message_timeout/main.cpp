/*
 * demo_message_timeout - waiting for messages against a fixed grid of deadlines.
 *
 * The receiver task keeps a deadline that moves on by 40 ticks (1 s) whenever it passes,
 * counted from the receiver's start, and waits for messages only until the next deadline:
 * it prints every number that arrives and "timeout" for every deadline that passes, so a
 * number never pushes the next deadline back. The first task sends the numbers 0 to 9,
 * sleeping 80, 93 or 106 ticks after each, then asks the receiver to stop and waits for its
 * acknowledgement.
 */
#include <stdint.h>

#include "svc.h"
#include "vdl_config.h"

/* ---- The record laid over a message buffer --------------------------------------------- */

static const int32_t MSG_NUMBER = 1;    /* value: the number */
static const int32_t MSG_STOP = 2;      /* value: the task that asks for the stop */
static const int32_t MSG_STOPPED = 3;   /* value: the receiver that stopped */

struct receiver_msg {
    int32_t command;
    intptr_t value;          /* a number or a task handle */
};
static_assert(sizeof(receiver_msg) <= VDLCFG_MAX_MESSAGE_BYTES,
              "the record must fit a message buffer");

/* ---- Globals ------------------------------------------------------------------------------- */

SVC_HEAP_AREA(8192);

static const uint32_t GRID_TICKS = 40;

/* ---- Tasks ------------------------------------------------------------------------------- */

static void receiverTask(void *arg)
{
    uint32_t deadline = tickCounter_g + GRID_TICKS;
    for (;;) {
        /* Past a deadline the queue is not looked at: each missed step is reported first. */
        uint32_t now = tickCounter_g;
        receiver_msg *msg = nullptr;
        if (static_cast<int32_t>(now - deadline) < 0) {
            msg = static_cast<receiver_msg *>(vdlMessageWait(static_cast<int32_t>(deadline - now)));
        }
        if (msg == nullptr) {
            deadline += GRID_TICKS;
            svcPrintString("timeout\n");
        } else if (msg->command == MSG_NUMBER) {
            uintptr_t args[] = {static_cast<uintptr_t>(msg->value)};
            svcPrintf("number: %i\n", args);
            vdlMessageFree(msg);
        } else if (msg->command == MSG_STOP) {
            /* The request's buffer carries the acknowledgement back. */
            VdlTask *asker = reinterpret_cast<VdlTask *>(msg->value);
            msg->command = MSG_STOPPED;
            msg->value = reinterpret_cast<intptr_t>(vdlTaskGetCurrent());
            vdlMessageSend(msg, asker);
            return;
        } else {
            vdlMessageFree(msg);
        }
    }
}

static void firsttask(void *arg)
{
    VdlTask *receiver = svcTaskCreate(receiverTask, nullptr, 2, 0, "receiver");
    if (receiver == nullptr) {
        svcPrintString("Failed to start receiver task!\n");
        return;
    }

    /* A number without a buffer is skipped; the sleep follows all the same. */
    for (int32_t i = 0; i < 10; ++i) {
        receiver_msg *msg = static_cast<receiver_msg *>(vdlMessageAlloc());
        if (msg != nullptr) {
            msg->command = MSG_NUMBER;
            msg->value = i;
            if (vdlMessageSend(msg, receiver) != 0) {
                svcPrintString("failed to send number message\n");
            }
        }
        vdlTaskSleep(80 + 13 * static_cast<uint32_t>(i % 3));
    }

    receiver_msg *stop = static_cast<receiver_msg *>(vdlMessageAlloc());
    if (stop != nullptr) {
        stop->command = MSG_STOP;
        stop->value = reinterpret_cast<intptr_t>(vdlTaskGetCurrent());
        if (vdlMessageSend(stop, receiver) != 0) {
            svcPrintString("failed to send exit message\n");
        }
    }

    /* Anything but the receiver's acknowledgement is dropped, and the wait starts anew. */
    for (;;) {
        receiver_msg *msg = static_cast<receiver_msg *>(vdlMessageWait(40));
        if (msg == nullptr) {
            svcPrintString("failed to stop receiver task!\n");
            return;
        }
        bool acknowledged = msg->command == MSG_STOPPED &&
                            msg->value == reinterpret_cast<intptr_t>(receiver);
        vdlMessageFree(msg);
        if (acknowledged) {
            svcPrintString("receiver task successfully stopped\n");
            return;
        }
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
