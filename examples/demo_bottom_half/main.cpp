/*
 * demo_bottom_half - work handed from a software interrupt to a bottom half.
 *
 * The first task raises software interrupt 4 every 40 ticks (1 s). Its handler only
 * triggers bottom half 2; the service layer's bottom-half task (priority 31) then runs the
 * bottom half at task level with the scheduler locked, where it counts and prints.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

/* Software interrupts 0 and 1 belong to the service layer. */
static const uint32_t SOFTINT_NUMBER = 4;
static const uint32_t BOTTOM_HALF_NUMBER = 2;

static int32_t counter = 0;

/* Runs in the bottom-half task: once per pass, however often it was triggered. */
static void bottom_half_func(void *arg, uint32_t number)
{
    counter = counter + 1;
    uintptr_t args[] = {number, static_cast<uintptr_t>(counter)};
    svcPrintf("bottom half %i running, counter = %i\n", args);
}

/* Runs at interrupt level. */
static void softint_handler(uint32_t param)
{
    svcBottomHalfTrigger(BOTTOM_HALF_NUMBER);
}

static void firsttask(void *arg)
{
    if (svcBottomHalfInstall(BOTTOM_HALF_NUMBER, bottom_half_func, nullptr) != 0) {
        svcPrintString("Failed to install bottom half function!\n");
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
