/*
 * c_api_test.cpp - the kernel called from a C program.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(CApi, ProgramWrittenInCRunsOnTheKernel)
{
    VtOptions options;
    options.timeoutMs = 5000;
    VtResult r = vt_runProgram(VANDREL_C_PROGRAM, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "worker from C\nfirst: done after 40 ticks or less\n");
}
