/*
 * demo_two_tasks - two tasks printing side by side, with the service layer.
 *
 * The first task prints a start line, starts a second task of higher priority and then
 * prints "Task 1" every 40 ticks (1 s); the second task prints the text it was given,
 * "Task 2", every 80 ticks (2 s). The console lock of the service layer keeps every line
 * whole.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

/* Prints its argument, a text, every 80 ticks. */
static void task2(void *arg)
{
    for (;;) {
        uintptr_t args[] = {reinterpret_cast<uintptr_t>(arg)};
        svcPrintf("%s\n", args);
        vdlTaskSleep(80);
    }
}

static void firsttask(void *arg)
{
    svcPrintString("First task started\n");
    if (svcTaskCreate(task2, const_cast<char *>("Task 2"), 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    for (;;) {
        svcPrintString("Task 1\n");
        vdlTaskSleep(40);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
