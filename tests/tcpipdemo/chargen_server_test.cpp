/*
 * chargen_server_test.cpp - the chargen server beside clients that never read, and beside
 * clients that misbehave.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "crowd.h"
#include "misbehave.h"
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

struct MisbehaveCase {
    const char *name;
    tcpt_misbehaviour kind;
};

static void PrintTo(const MisbehaveCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChargenMisbehave : public ::testing::TestWithParam<MisbehaveCase> {};

/* The reader's stream stays exact and keeps coming beside the misbehaving client,
   everything is given back once all have closed, and a new client starts at "!". */
TEST_P(ChargenMisbehave, ReaderKeepsItsStreamAndAllIsFreedAfter)
{
    tcpt_misbehaviour kind = GetParam().kind;
    VtOptions options;
    options.timeoutMs = 40000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runKernel(tcpt_misbehaveScenario, &kind, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Assertion"), std::string::npos) << r.out;
}

static const MisbehaveCase MISBEHAVIOURS[] = {
    {"ConnectAndCloseAtOnce", TCPT_CONNECT_CLOSE},
    {"ConnectAndCloseInARow", TCPT_CONNECT_CLOSE_RUN},
    {"ResetWhileWritten", TCPT_RESET},
    {"HalfCloseAndReadOn", TCPT_HALF_CLOSE},
    {"WaitForAFreeNetconn", TCPT_WAIT_FOR_SLOT},
    {"BurstOfConnects", TCPT_BURST},
    {"SlowReader", TCPT_SLOW_READER},
};

INSTANTIATE_TEST_SUITE_P(Clients, ChargenMisbehave, ::testing::ValuesIn(MISBEHAVIOURS),
                         [](const ::testing::TestParamInfo<MisbehaveCase> &info) {
                             return std::string(info.param.name);
                         });
