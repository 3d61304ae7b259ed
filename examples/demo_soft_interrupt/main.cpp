/*
 * demo_soft_interrupt - work handed from a software interrupt to a task.
 *
 * The first task raises software interrupt 4 every 40 ticks (1 s). Its handler runs at
 * interrupt level, where it must not block: it only counts and signals a semaphore. The
 * second task waits on the semaphore and prints the count, one line per signal.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

/* Numbers 0 and 1 belong to the service layer. */
static const uint32_t SOFTINT_NUMBER = 4;

static VdlEvent *sema = nullptr;
static volatile int32_t counter = 0;

/* Runs at interrupt level. */
static void softint_handler(uint32_t param)
{
    counter = counter + 1;
    vdlSemaSignal(sema);
}

/* Its argument is the semaphore the handler signals. */
static void task2(void *arg)
{
    VdlEvent *semaphore = static_cast<VdlEvent *>(arg);
    for (;;) {
        vdlSemaWait(semaphore, VDL_WAIT_FOREVER);
        uintptr_t args[] = {static_cast<uintptr_t>(counter)};
        svcPrintf("interrupt signalled, counter = %i\n", args);
    }
}

static void firsttask(void *arg)
{
    sema = vdlSemaCreate(0);
    if (sema == nullptr) {
        svcPrintString("Failed to create a semaphore!\n");
        return;
    }
    if (svcTaskCreate(task2, sema, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
        return;
    }
    if (vdlSoftIntSetHandler(SOFTINT_NUMBER, softint_handler) != 0) {
        svcPrintString("Failed to install software interrupt handler!\n");
        return;
    }
    for (;;) {
        vdlSoftInt(SOFTINT_NUMBER, 0);
        vdlTaskSleep(40);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
