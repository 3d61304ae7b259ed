/*
 * demo_nested_mutex - the owner of a mutex may lock it again.
 *
 * Two tasks take turns at a shared counter. A pass of one task locks the mutex three
 * levels deep through a recursive function; each level prints the counter, adds one to it
 * over a sleep of 16 ticks and unlocks once on the way out. The second and third locks
 * return at once, since the caller owns the mutex already, and the other task gets the
 * mutex only when the last level has been undone.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *mutex = nullptr;
static int32_t counter = 0;

/* One nesting level of task n; depth 0 is the outermost. */
static void nested_work(uint32_t n, uint32_t depth)
{
    vdlMutexLock(mutex);
    uintptr_t args[] = {n, depth, static_cast<uintptr_t>(counter)};
    svcPrintf("task%i(%i): counter = %i\n", args);
    int32_t value = counter;
    vdlTaskSleep(16);
    counter = value + 1;
    if (depth <= 1) {
        nested_work(n, depth + 1);
    }
    vdlMutexUnlock(mutex);
}

static void task1(void *arg)
{
    for (;;) {
        nested_work(1, 0);
        vdlTaskSleep(4);
    }
}

static void task2(void *arg)
{
    for (;;) {
        nested_work(2, 0);
        vdlTaskSleep(4);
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
