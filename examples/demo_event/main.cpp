/*
 * demo_event - a semaphore used as an event between two tasks.
 *
 * The first task signals the event every 80 ticks (2 s); the second task waits for it
 * without a time-out and reports each one, right after the first task's signal line.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;

static void eventtask(void *arg)
{
    for (;;) {
        vdlSemaWait(sema, VDL_WAIT_FOREVER);
        svcPrintString("eventtask: got the event\n");
    }
}

static void firsttask(void *arg)
{
    sema = vdlSemaCreate(0);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    if (svcTaskCreate(eventtask, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    for (;;) {
        svcPrintString("\nfirsttask: going to signal the event\n");
        vdlSemaSignal(sema);
        vdlTaskSleep(80);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
