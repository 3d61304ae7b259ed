/*
 * demo_flag_mask - taking all set flags of a flag set at once.
 *
 * The first task sets the flags 0 to 30 one after the other, one every 20 ticks, over and
 * over. The second task takes all flags that are set as one mask, lists them and pauses
 * 68 ticks, so that three or four flags gather between two of its reports.
 */
#include <stdint.h>

#include "svc.h"

SVC_HEAP_AREA(8192);

static VdlEvent *flags = nullptr;

static void eventtask(void *arg)
{
    for (;;) {
        int32_t mask = vdlFlagGet(flags, VDL_FLAGS_ALL);
        if (mask < 0) {
            svcPrintString("Failed to get flag!\n");
        } else {
            uintptr_t header[] = {static_cast<uintptr_t>(mask)};
            svcPrintf("eventtask: got flags: 0x%02x -", header);
            for (uint32_t bit = 0; bit < 31; ++bit) {
                if ((static_cast<uint32_t>(mask) & (1u << bit)) != 0) {
                    uintptr_t number[] = {bit};
                    svcPrintf(" %i", number);
                }
            }
            svcPrintString("\n");
        }
        vdlTaskSleep(68);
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
        vdlTaskSleep(20);
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
