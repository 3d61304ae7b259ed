/*
 * harness_kernel.cpp - boots the kernel in a child (apart from harness.cpp, so that tests
 * without a kernel do not need one to link).
 */
#include "harness.h"

struct KernelBoot {
    VdlTaskFunc first;
    void *arg;
    unsigned priority;
};

static void bootKernel(void *p)
{
    auto *boot = static_cast<KernelBoot *>(p);
    vdlInit(boot->first, boot->arg, boot->priority, 0, 0);
}

VtResult vt_runKernel(VdlTaskFunc first, void *arg, unsigned priority, const VtOptions &options)
{
    KernelBoot boot{first, arg, priority};
    return vt_runChild(bootKernel, &boot, options);
}

