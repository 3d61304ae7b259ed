/*
 * demo_mutex - a mutex makes a slow read-modify-write exclusive.
 *
 * Two tasks update one plain counter: each reads it, sleeps 32 ticks, and writes it back
 * plus one, all while holding a mutex. Without the mutex both tasks would read the same
 * value and one update would be lost; with it the printed counter rises by exactly one
 * from line to line and the tasks take turns.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *mutex = nullptr;
static int32_t counter = 0;

/* One pass of task n through the guarded update. */
static void task_work(uint32_t n)
{
    vdlMutexLock(mutex);
    int32_t value = counter;
    vdlTaskSleep(32);
    counter = value + 1;
    uintptr_t args[] = {n, static_cast<uintptr_t>(counter)};
    svcPrintf("task%i: counter = %i\n", args);
    vdlMutexUnlock(mutex);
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
    mutex = vdlMutexCreate();
    if (mutex == nullptr) {
        svcPrintString("Failed to create a mutex!\n");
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
