/*
 * demo_periodic_timer - a periodic software timer signals a semaphore every 80 ticks.
 *
 * The first task sets up a timer that signals a semaphore 80 ticks (2 s) after its start
 * and then every 80 ticks, starts it and ends. The timer task waits on the semaphore and
 * prints a numbered line for every signal, long after the first task has gone.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;

static void timertask(void *arg)
{
    uint32_t signals = 0;
    for (;;) {
        vdlSemaWait(sema, VDL_WAIT_FOREVER);
        ++signals;
        uintptr_t args[] = {signals};
        svcPrintf("%i. timertask: got the semaphore\n", args);
    }
}

static void firsttask(void *arg)
{
    sema = vdlSemaCreate(0);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    if (svcTaskCreate(timertask, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
        return;
    }
    VdlTimer *timer = vdlTimerCreate();
    if (timer == nullptr) {
        svcPrintString("Failed to create a timer!\n");
        return;
    }
    if (vdlTimerSet(timer, sema, 80, 80) != 0) {
        svcPrintString("Failed to set the timer!\n");
        return;
    }
    if (vdlTimerStart(timer) != 0) {
        svcPrintString("Failed to start the timer!\n");
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
