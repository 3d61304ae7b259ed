/*
 * svc_boot.h - starts the service layer in a harness child for scenario tests.
 *
 * svcRunBooted goes through svcInit and the whole root task (about 43 ticks of load
 * calibration before first(arg) runs). svcRunLight skips the root task: the kernel's
 * first task sets up the heap, the registry and the console and then runs first(arg),
 * for tests of a module that need no calibration. The test program provides the heap
 * area (SVC_HEAP_AREA).
 */
#ifndef SVC_TEST_BOOT_H
#define SVC_TEST_BOOT_H

#include "harness.h"
#include "svc_int.h"

struct SvcBoot {
    VdlTaskFunc first;
    void *arg;
    unsigned priority;
};

inline SvcBoot &svcBootRecord()
{
    static SvcBoot boot;
    return boot;
}

inline VtResult svcRunBooted(VdlTaskFunc first, void *arg, unsigned priority, const VtOptions &options)
{
    svcBootRecord() = SvcBoot{first, arg, priority};
    return vt_runChild(
        [](void *) {
            const SvcBoot &b = svcBootRecord();
            svcInit(b.first, b.arg, b.priority, 0, 0);
        },
        nullptr, options);
}

inline void svcLightRoot(void *)
{
    svc_heapInit();
    svc_regInit();
    svc_consoleInit();
    svcBootRecord().first(svcBootRecord().arg);
    vt_finish(0);
}

inline VtResult svcRunLight(VdlTaskFunc first, void *arg, unsigned priority, const VtOptions &options)
{
    svcBootRecord() = SvcBoot{first, arg, priority};
    return vt_runKernel(svcLightRoot, nullptr, priority, options);
}

/* The child's verdict for the parent: exit code 0 and no failure line. The scenario runs
   once; its result is kept, so that a failure shows that run's own output. */
#define EXPECT_CHILD_OK(r)                                                                       \
    do {                                                                                         \
        const VtResult childResult_ = (r);                                                       \
        EXPECT_EQ(childResult_.exitCode, 0) << "stdout:\n" << childResult_.out << "\nstderr:\n" \
                                            << childResult_.err;                                 \
    } while (0)

#endif
