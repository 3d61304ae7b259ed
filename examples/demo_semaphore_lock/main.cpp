/*
 * demo_semaphore_lock - a semaphore of count 1 used as a lock.
 *
 * Two tasks update one plain counter: each reads it, sleeps 32 ticks, and writes it back
 * plus one, all while holding the one unit of a semaphore created with count 1. The
 * printed counter rises by exactly one from line to line and the tasks take turns, just
 * as with a mutex.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;
static int32_t counter = 0;

/* One pass of task n through the guarded update. */
static void task_work(uint32_t n)
{
    vdlSemaWait(sema, VDL_WAIT_FOREVER);
    int32_t value = counter;
    vdlTaskSleep(32);
    counter = value + 1;
    uintptr_t args[] = {n, static_cast<uintptr_t>(counter)};
    svcPrintf("task%i: counter = %i\n", args);
    vdlSemaSignal(sema);
}

static void task1(void *arg)
{
    for (;;) {
        task_work(1);
        vdlTaskSleep(8);
    }
}

static void task2(void *arg)
{
    for (;;) {
        task_work(2);
        vdlTaskSleep(12);
    }
}

static void firsttask(void *arg)
{
    sema = vdlSemaCreate(1);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    if (svcTaskCreate(task2, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    task1(nullptr);
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
