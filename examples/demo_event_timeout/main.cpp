/*
 * demo_event_timeout - a semaphore used as an event, waited for with a time-out.
 *
 * The first task signals the event every 80 ticks (2 s). The second task waits for it at
 * most 20 ticks at a time and reports each event, each time-out and each error, so a few
 * time-out lines stand between two events.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;

static void eventtask(void *arg)
{
    for (;;) {
        int32_t result = vdlSemaWait(sema, 20);
        if (result == 0) {
            svcPrintString("eventtask: got the event\n");
        } else if (result > 0) {
            svcPrintString("eventtask: timeout\n");
        } else {
            svcPrintString("eventtask: semaphore error\n");
        }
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
