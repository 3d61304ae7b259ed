/*
 * test_demo_two_tasks_bare.cpp - the demo's output over about 4.5 s: the start line, task
 * 2's first line (it runs inside vdlTaskCreate), task 1's first line, then two task 1
 * lines for each task 2 line, every line whole.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(DemoTwoTasksBare, StartsThenPrintsTwoTask1LinesPerTask2Line)
{
    VtOptions options;
    options.timeoutMs = 4500;
    VtResult r = vt_runProgram("demo_two_tasks_bare", options);
    EXPECT_TRUE(r.timedOut) << "the demo never ends by itself";
    EXPECT_EQ(r.err, "");
    /* Task 1 prints at ticks 0, 40, 80, 120, 160; task 2 at 0, 80, 160 (before task 1 at
       the ticks they share: it has the higher priority). The next line is due at tick
       200, 20 ticks after the limit. */
    const std::vector<std::string> expected = {"First task started", "Task 2", "Task 1", "Task 1",
                                               "Task 2", "Task 1", "Task 1", "Task 2", "Task 1"};
    std::vector<std::string> lines = vt_lines(r.out);
    EXPECT_EQ(lines, expected) << r.out;
    EXPECT_EQ(r.out.back(), '\n') << "no broken line";
}
