/*
 * demo_two_tasks_bare - two tasks printing in turn, without the service layer.
 *
 * The first task prints a start line and creates a second task of higher priority, which
 * runs at once (vdlTaskCreate schedules), prints its first line and sleeps. From then on
 * task 1 prints every 40 ticks (1 s) and task 2 every 80 ticks (2 s). Each task holds the
 * scheduler lock around its puts, so no task switch falls inside a line.
 */
#include <cstdio>

#include "vdl.h"

/* ---- Tasks --------------------------------------------------------------------------- */

/** Task 2: prints its argument every 80 ticks. */
static void task2(void *arg)
{
    for (;;) {
        vdlSchedulerLock();
        puts(static_cast<const char *>(arg));
        vdlSchedulerUnlock();
        vdlTaskSleep(80);
    }
}

/** Task 1: starts task 2, then prints every 40 ticks. */
static void firsttask(void *)
{
    puts("First task started");
    if (vdlTaskCreate(task2, const_cast<char *>("Task 2"), 2, 4096) == nullptr) {
        puts("Failed to start second task!");
    }
    for (;;) {
        vdlSchedulerLock();
        puts("Task 1");
        vdlSchedulerUnlock();
        vdlTaskSleep(40);
    }
}

/* ---- Program ------------------------------------------------------------------------------ */

int main()
{
    vdlInit(firsttask, nullptr, 1, 4096, 2048);
}
