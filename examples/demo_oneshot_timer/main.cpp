/*
 * demo_oneshot_timer - a one-shot software timer, started anew every 240 ticks.
 *
 * The first task sets up a timer that signals a semaphore once, 80 ticks (2 s) after it
 * was started, and then starts it again every 240 ticks (6 s), announcing each start. The
 * timer task waits on the semaphore and prints a line for every signal: exactly one line
 * 80 ticks after each start.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;

static void timertask(void *arg)
{
    for (;;) {
        vdlSemaWait(sema, VDL_WAIT_FOREVER);
        svcPrintString("timertask: got the semaphore\n");
    }
}

static void firsttask(void *arg)
{
    sema = vdlSemaCreate(0);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    /* Without the timer task the timer still runs; its signals gather in the semaphore. */
    if (svcTaskCreate(timertask, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    VdlTimer *timer = vdlTimerCreate();
    if (timer == nullptr) {
        svcPrintString("Failed to create a timer!\n");
        return;
    }
    if (vdlTimerSet(timer, sema, 80, 0) != 0) {
        svcPrintString("Failed to set the timer!\n");
        return;
    }
    for (;;) {
        svcPrintString("\nfirsttask: start the timer...");
        vdlTimerStart(timer);
        svcPrintString(" done.\n");
        vdlTaskSleep(240);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
