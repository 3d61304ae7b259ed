/*
 * demo_counting_semaphore - a semaphore of count 2 lets two of three tasks in at a time.
 *
 * Three tasks of priorities 1, 2 and 3 pass again and again through an update guarded by
 * a semaphore created with count 2. Inside, a task counts itself in on an atomic variable,
 * stays 32 ticks, prints how many tasks are inside and counts itself out. With two units
 * in the semaphore the printed count is always 1 or 2, never 0 or 3. Between two passes
 * each task sleeps 100 to 300 ms, cycling through its own sequence of lengths.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *sema = nullptr;
static VdlAtomic counter;

/* One pass of task n through the guarded update. */
static void task_work(uint32_t n)
{
    vdlSemaWait(sema, VDL_WAIT_FOREVER);
    vdlAtomicAdd(&counter, 1);
    vdlTaskSleep(32);
    uintptr_t args[] = {n, static_cast<uintptr_t>(vdlAtomicGet(&counter))};
    svcPrintf("task%i: counter = %i\n", args);
    vdlAtomicSub(&counter, 1);
    vdlSemaSignal(sema);
}

/* Sleeps 100 + 20 * index ms, in ticks, then moves the index on, back to 0 at wrap. */
static void cycle_sleep(uint32_t *index, uint32_t wrap)
{
    uint32_t ms = 100 + 20 * *index;
    uint32_t ticks = ms < 25 ? 1 : ms * ARCH_TICKS_PER_SECOND / 1000;
    *index += 1;
    if (*index == wrap) {
        *index = 0;
    }
    vdlTaskSleep(ticks);
}

static void task1(void *arg)
{
    uint32_t index = 0;
    for (;;) {
        task_work(1);
        cycle_sleep(&index, 5);
    }
}

static void task2(void *arg)
{
    uint32_t index = 5;
    for (;;) {
        task_work(2);
        cycle_sleep(&index, 11);
    }
}

static void task3(void *arg)
{
    uint32_t index = 2;
    for (;;) {
        task_work(3);
        cycle_sleep(&index, 7);
    }
}

static void firsttask(void *arg)
{
    vdlAtomicSet(&counter, 0);
    sema = vdlSemaCreate(2);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    if (svcTaskCreate(task2, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    if (svcTaskCreate(task3, nullptr, 3, 0, "task3") == nullptr) {
        svcPrintString("Failed to start third task!\n");
    }
    task1(nullptr);
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
