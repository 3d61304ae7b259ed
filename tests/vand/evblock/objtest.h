/*
 * objtest.h - shared fixture of the kernel-object scenario tests.
 *
 * Child side: helpers that a scenario's tasks call (task creation that must succeed,
 * a tick boundary to start timing from, running a function at interrupt level through a
 * software interrupt, pool free counts, and the consistency of the wait masks and ready
 * tables, checked after the steps of a scenario).
 *
 * Parent side: one table of scenarios that must end with vt_finish(0), and one table of
 * kernel checks that must halt the system with their exact report.
 */
#ifndef VANDREL_OBJTEST_H
#define VANDREL_OBJTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness.h"
#include "vdl_event.h"

/* ---- Child side ------------------------------------------------------------------------ */

/** Priority of a scenario's first task; helpers run above or below it. */
constexpr unsigned OT_MAIN_PRIO = 10;

/** Software-interrupt number the fixture uses to reach interrupt level. */
constexpr uint32_t OT_SOFTINT = 7;

inline VdlTask *ot_spawn(VdlTaskFunc func, void *arg, unsigned priority)
{
    VdlTask *task = vdlTaskCreate(func, arg, priority, 0);
    vt_expect(task != nullptr, "helper task created");
    return task;
}

/** Returns right after a tick, so that the next steps start a fresh tick. */
inline uint32_t ot_tickStart()
{
    vdlTaskSleep(1);
    return tickCounter_g;
}

/** Spins (without a kernel call) until the tick counter reaches tick and that tick ended. */
inline void ot_spinUntil(uint32_t tick)
{
    while (static_cast<int32_t>(tickCounter_g - tick) < 0) {
    }
    /* The counter moves early in the tick: a critical section waits for its end. */
    int32_t flags;
    arch_intDisable(&flags);
    arch_intRestore(flags);
}

/**
 * Runs attempt until one run stays within one tick. attempt calls ot_tickStart() when its
 * timed part begins and returns that tick. A tick is a scheduling point, so checks that a
 * woken task has not run yet only hold in a run that no tick interrupted (the host may
 * delay a thread by more than a tick under load).
 */
template <typename Attempt>
inline void ot_withinOneTick(Attempt attempt)
{
    for (int tries = 0; tries < 3; ++tries) {
        uint32_t start = attempt();
        if (tickCounter_g == start) {
            return;
        }
    }
    vt_log("FAIL: no attempt stayed within one tick\n");
    vt_finish(1);
}

inline void (*ot_isrCall)(void);
inline int32_t ot_isrNesting;

inline void ot_isrHandler(uint32_t)
{
    ot_isrNesting = intNesting_g;
    ot_isrCall();
}

/** Runs fn at interrupt level (in a software-interrupt handler) and returns after it. */
inline void ot_atInterruptLevel(void (*fn)(void))
{
    ot_isrCall = fn;
    vdlSoftIntSetHandler(OT_SOFTINT, ot_isrHandler);
    vdlSoftInt(OT_SOFTINT, 0);
    vdlTaskSleep(0);
    vdlSoftIntDelHandler(OT_SOFTINT);
    vt_expect(ot_isrNesting > 0, "handler ran at interrupt level");
}

template <typename T, typename Next>
inline int ot_countChain(T *head, Next next)
{
    int32_t flags;
    arch_intDisable(&flags);
    int n = 0;
    for (T *p = head; p != nullptr && n < 1000; p = next(p)) {
        ++n;
    }
    arch_intRestore(flags);
    return n;
}

inline int ot_freeEvents()
{
    return ot_countChain(freeEvents_g, [](VdlEvent *e) { return e->nextFree; });
}

inline int ot_freeMsgs()
{
    return ot_countChain(freeMsgs_g, [](VdlMsgBuf *m) { return m->next; });
}

inline int ot_freeTimers()
{
    return ot_countChain(freeTimers_g, [](VdlTimer *t) { return t->next; });
}

inline bool ot_isWaiting(const VdlEvent *event, const VdlTask *task)
{
    return (event->waitBits[task->group] & task->bitmask) != 0;
}

inline bool ot_isReady(const VdlTask *task)
{
    return (readyBits_g[task->group] & task->bitmask) != 0;
}

/** Every event's group mask matches its wait masks; the ready groups match the ready bits. */
inline void ot_expectConsistent(const char *where)
{
    int32_t flags;
    arch_intDisable(&flags);
    bool ok = true;
    for (const VdlEvent &event : eventPool_g) {
        for (uint32_t g = 0; g < VDL_GROUPS; ++g) {
            ok = ok && (((event.waitGroups >> g) & 1u) != 0) == (event.waitBits[g] != 0);
        }
    }
    for (uint32_t g = 0; g < VDL_GROUPS; ++g) {
        ok = ok && (((readyGroups_g >> g) & 1u) != 0) == (readyBits_g[g] != 0);
    }
    arch_intRestore(flags);
    if (!ok) {
        vt_log("FAIL: tables inconsistent %s\n", where);
        vt_finish(1);
    }
}

/* ---- Parent side ----------------------------------------------------------------------- */

/* Test names carry the kernel configuration, as the same sources build against both. */
#if VDL_WITH_SVC
#define OT_BUILD Svc
#else
#define OT_BUILD Bare
#endif
#define OT_INSTANTIATE(prefix, ...) INSTANTIATE_TEST_SUITE_P(prefix, __VA_ARGS__)

/** One scenario: its first task runs at OT_MAIN_PRIO and ends with vt_finish(0). */
struct OtScenario {
    const char *name;
    VdlTaskFunc run;
    int timeoutMs;
};

/** One kernel check: the body reaches it, and the system halts with the report. */
struct OtCheck {
    const char *name;
    VdlTaskFunc body;
    const char *text;
    int line;
};

/** Table records print as their names (in test names and failure messages). */
inline void PrintTo(const OtScenario &scenario, std::ostream *os)
{
    *os << scenario.name;
}

inline void PrintTo(const OtCheck &check, std::ostream *os)
{
    *os << check.name;
}

inline void ot_runScenario(const OtScenario &scenario)
{
    VtOptions options;
    options.timeoutMs = scenario.timeoutMs > 0 ? scenario.timeoutMs : 10000;
    VtResult r = vt_runKernel(scenario.run, nullptr, OT_MAIN_PRIO, options);
    EXPECT_EQ(r.exitCode, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
}

inline void ot_runCheck(const OtCheck &check)
{
    VtOptions options;
    options.timeoutMs = 8000;
    options.stopOnStderr = "file src/vand/vandrel, line";
    VtResult r = vt_runKernel(check.body, nullptr, OT_MAIN_PRIO, options);
    std::string report = std::string("\n-- ASSERTION FAILED:\n\n\"") + check.text +
                         "\"\n\nfile src/vand/vandrel, line " + std::to_string(check.line) + "\n";
    EXPECT_TRUE(r.stopped) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.err.find(report), std::string::npos) << "stderr:\n" << r.err << "\nstdout:\n" << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

/** The body of a check case goes on here only if the check did not halt the system. */
[[noreturn]] inline void ot_checkMissed()
{
    vt_log("FAIL: the check did not fire\n");
    vt_finish(1);
}

inline std::string ot_caseName(const char *name)
{
    return name;
}

#define OT_SCENARIOS(suite, table)                                                       \
    class suite : public ::testing::TestWithParam<OtScenario> {};                         \
    TEST_P(suite, Runs) { ot_runScenario(GetParam()); }                                   \
    OT_INSTANTIATE(OT_BUILD, suite, ::testing::ValuesIn(table),                      \
                             [](const ::testing::TestParamInfo<OtScenario> &info) {       \
                                 return ot_caseName(info.param.name);                     \
                             })

#define OT_CHECKS(suite, table)                                                          \
    class suite : public ::testing::TestWithParam<OtCheck> {};                            \
    TEST_P(suite, Halts) { ot_runCheck(GetParam()); }                                     \
    OT_INSTANTIATE(OT_BUILD, suite, ::testing::ValuesIn(table),                      \
                             [](const ::testing::TestParamInfo<OtCheck> &info) {          \
                                 return ot_caseName(info.param.name);                     \
                             })

#endif /* VANDREL_OBJTEST_H */
