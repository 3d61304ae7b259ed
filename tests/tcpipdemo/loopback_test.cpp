/*
 * loopback_test.cpp - lwIP over the loopback interface with both ends of a connection
 * refusing to read.
 */
#include <gtest/gtest.h>

#include <string>

#include "closed_windows.h"
#include "harness.h"

/* Two ends that both send and never read leave every task below the tcpip thread its
   time, and everything is given back once both have closed. */
TEST(Loopback, ClosedWindowsBothWaysStarveNoTask)
{
    VtOptions options;
    options.timeoutMs = 40000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runKernel(tcpt_closedWindowsScenario, nullptr, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Assertion"), std::string::npos) << r.out;
}
