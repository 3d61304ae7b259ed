/*
 * start.cpp - start-up: vdlInit builds every pool and table, creates the idle task and the
 * first task, and hands the processor to the port, which never gives it back.
 */
#include "vdl_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

static constexpr VdlCheck kInitFirstTask = {"vdlInit: first task created", 990};

/* ---- Exported functions ----------------------------------------------------------------- */

void vdlInit(VdlTaskFunc firstTask, void *firstArg, std::uint32_t priority, std::uint32_t stackSize,
             std::uint32_t idleStack)
{
    arch_init();

    for (std::uint32_t i = 0; i < VDLCFG_MAX_TASKS; ++i) {
        taskPool_g[i].vand_state = VDL_TASKBLOCK_FREE;
        taskPool_g[i].next = i + 1 < VDLCFG_MAX_TASKS ? &taskPool_g[i + 1] : nullptr;
    }
    freeTasks_g = &taskPool_g[0];
    vdl_eventPoolInit();
    vdl_msgPoolInit();
    vdl_timerPoolInit();

    for (std::uint32_t g = 0; g < VDL_GROUPS; ++g) {
        rrStart_g[g] = 0;
        allocBits_g[g] = 0;
        readyBits_g[g] = 0;
    }
    readyGroups_g = 0;
    vdl_softIntInit();

    intNesting_g = 1;
    wakeupCount_g = 0;
    schedLock_g = 0;
    reschedPending_g = 0;
    sleepList_g = nullptr;
    tickCounter_g = 0;
    idleHook_g = nullptr;

    vdlTaskCreate(vdl_idletask, nullptr, 0, idleStack);
    nextTask_g = vdlTaskCreate(firstTask, firstArg, priority, stackSize);
    /* A first task that cannot be created (priority above 31, port refusal) would leave
       only the idle task running, silently: report it instead. */
    vdl_check(nextTask_g != nullptr, kInitFirstTask);

    std::int32_t flags;
    arch_intDisable(&flags);
    thisTask_g = nextTask_g;
    kernelStarted_g = 1;
    intNesting_g = 0;
    arch_startFirstTask();
}
