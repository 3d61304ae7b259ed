/*
 * chargen_server_test.cpp - the chargen server beside clients that never read.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "crowd.h"
#include "harness.h"

struct CrowdCase {
    const char *name;
    tcpt_crowd crowd;
};

static void PrintTo(const CrowdCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChargenCrowd : public ::testing::TestWithParam<CrowdCase> {};

/* The reader's stream stays exact and keeps coming whoever else is connected, every
   flooder is read on, and everything is given back once all have closed. */
TEST_P(ChargenCrowd, ReaderKeepsItsStreamAndAllIsFreedAfter)
{
    tcpt_crowd crowd = GetParam().crowd;
    VtOptions options;
    options.timeoutMs = 40000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runKernel(tcpt_crowdScenario, &crowd, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Assertion"), std::string::npos) << r.out;
}

static const CrowdCase CROWDS[] = {
    {"TwoIdlers", {2, 0, 0}},
    {"TinyFlooder", {0, 1, 0}},
    {"BulkFlooder", {0, 0, 1}},
    {"IdlerAndFlooder", {1, 0, 1}},
    {"TwoFlooders", {0, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Clients, ChargenCrowd, ::testing::ValuesIn(CROWDS),
                         [](const ::testing::TestParamInfo<CrowdCase> &info) {
                             return std::string(info.param.name);
                         });
