/*
 * test_keys.cpp - the port in the build with the service layer: the key poll of every
 * second tick and console character output. The service layer is not linked here; this
 * program's own svc_keyPut records what the poll hands over.
 */
#include <gtest/gtest.h>

#include "arch_port.h"
#include "harness.h"

/* ---- The service layer's key routine, as the poll sees it ------------------------------ */

void svc_keyPut(int key)
{
    vt_log("key %d at tick %u nesting %d\n", key, static_cast<unsigned>(tickCounter_g),
           static_cast<int>(intNesting_g));
}

/* ---- Key poll ----------------------------------------------------------------------------- */

static void keyFirst(void *)
{
    vdlTaskSleep(6);
    vt_finish(0);
}

TEST(PortKeys, PollOnEverySecondTickHandsOverNonZeroKeysInOrder)
{
    VtOptions options;
    options.stdinData = std::string("xy\0z", 4);
    VtResult r = vt_runKernel(keyFirst, nullptr, 1, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    /* The poll runs before the tick routine counts the tick: the second tick sees 1. */
    EXPECT_EQ(r.out, "key 120 at tick 1 nesting 1\n"
                     "key 121 at tick 1 nesting 1\n"
                     "key 122 at tick 1 nesting 1\n");
}

/* ---- Console character output ------------------------------------------------------------- */

static void putFirst(void *)
{
    int results = arch_putchar('A' + 0x100) + arch_putchar('b') + arch_putchar('\n');
    fflush(stdout);
    vt_expectEq(results, 3, "each character returns 1");
    vt_finish(0);
}

TEST(PortConsole, PutcharWritesTheLowByte)
{
    VtResult r = vt_runKernel(putFirst, nullptr, 1, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Ab\n");
}
