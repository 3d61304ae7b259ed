/*
 * scenario.h - small helpers shared by the core's scenario tests (run in the child).
 */
#ifndef VAND_CORE_SCENARIO_H
#define VAND_CORE_SCENARIO_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "harness.h"
#include "vdl_int.h"

/* Returns right after a tick's interrupt exit, so the next ~25 ms hold no tick. */
inline void alignToTick()
{
    vdlTaskSleep(1);
}

/* Runs routine once as an interrupt, from a plain host thread, after delayMs. */
struct InjectedInterrupt {
    void (*routine)(void);
    int delayMs;
};

inline void *injectInterruptThread(void *p)
{
    auto *inject = static_cast<InjectedInterrupt *>(p);
    usleep(static_cast<useconds_t>(inject->delayMs) * 1000);
    arch_executeInterrupt(inject->routine);
    return nullptr;
}

inline void injectInterrupt(InjectedInterrupt *inject)
{
    pthread_t thread;
    pthread_create(&thread, nullptr, injectInterruptThread, inject);
    pthread_detach(thread);
}

/* One kernel check: a first task that breaks it, and the report it must give. */
struct KernelCheckCase {
    const char *name;
    VdlTaskFunc first;
    const char *text;
    int line;
};

/* Each case's first task must make the system write exactly its report on standard error
   and nothing else, and the process must stay alive afterwards. */
class KernelChecks : public testing::TestWithParam<KernelCheckCase> {};

inline std::string kernelCheckName(const testing::TestParamInfo<KernelCheckCase> &info)
{
    return info.param.name;
}

#endif
