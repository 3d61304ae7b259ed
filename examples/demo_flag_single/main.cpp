/*
 * demo_flag_single - taking the flags of a flag set one at a time.
 *
 * The first task sets the flags 0 to 30 one after the other, one every 80 ticks (2 s),
 * over and over. The second task takes the lowest set flag, which clears only that flag,
 * and reports it at once, so the numbers 0 to 30 appear in order, one per 80 ticks.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *flags = nullptr;

static void eventtask(void *arg)
{
    for (;;) {
        int32_t flag = vdlFlagGet(flags, VDL_FLAGS_LOWEST);
        if (flag < 0) {
            svcPrintString("Failed to get flag!\n");
        } else {
            uintptr_t args[] = {static_cast<uintptr_t>(flag)};
            svcPrintf("eventtask: got flag %i\n", args);
        }
    }
}

static void firsttask(void *arg)
{
    flags = vdlFlagCreate();
    if (flags == nullptr) {
        svcPrintString("Failed to create a set of flags!\n");
        return;
    }
    if (svcTaskCreate(eventtask, nullptr, 2, 0, "task2") == nullptr) {
        svcPrintString("Failed to start second task!\n");
    }
    uint32_t flag = 0;
    for (;;) {
        uintptr_t args[] = {flag};
        svcPrintf("\nfirsttask: going to signal flag %i\n", args);
        vdlFlagSet(flags, flag);
        flag = flag == 30 ? 0 : flag + 1;
        vdlTaskSleep(80);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
