/*
 * debug_target.cpp - a program to debug under gdb: a task that passes a breakpoint spot
 * once a tick, and two tasks of one priority that compute without pause, so that the tick
 * pre-empts one of them (and the port suspends its thread) on every tick.
 */
#include <cstdint>

#include "vdl.h"

/* ---- Local variables ------------------------------------------------------------------ */

static volatile std::uint32_t passes;
static volatile std::uint32_t lastTick;

/* ---- Tasks ------------------------------------------------------------------------------ */

/** The breakpoint spot: called by the ticker with the tick count once a tick. */
extern "C" __attribute__((noinline)) void debugTarget_spot(std::uint32_t tick)
{
    passes = passes + 1;
    lastTick = tick;
}

static void ticker(void *)
{
    for (;;) {
        vdlTaskSleep(1);
        debugTarget_spot(tickCounter_g);
    }
}

static void spinner(void *)
{
    volatile std::uint32_t rounds = 0;
    for (;;) {
        rounds = rounds + 1;
    }
}

static void first(void *)
{
    vdlTaskCreate(ticker, nullptr, 5, 0);
    vdlTaskCreate(spinner, nullptr, 1, 0);
    vdlTaskCreate(spinner, nullptr, 1, 0);
    for (;;) {
        vdlTaskSleep(10000);
    }
}

/* ---- Program ------------------------------------------------------------------------------ */

int main()
{
    vdlInit(first, nullptr, 10, 0, 0);
}
