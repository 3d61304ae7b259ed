/*
 * debug_test.cpp - tools/debug: a program under gdb in batch mode. A breakpoint in task
 * code is hit on tick after tick while the port suspends threads with its signal, and gdb
 * never stops for that signal; stepping over a sleep lets the system run on and comes back;
 * the threads show their names, and every thread has a backtrace.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "harness.h"

/* ---- Local definitions -------------------------------------------------------------------- */

/** Breakpoint hits to see, one a tick. */
static constexpr int kHits = 12;

static std::string scriptPath;

/** Writes the gdb script: the hits, a step over the ticker's sleep, the threads. */
static bool writeScript()
{
    char path[] = "/tmp/vandrel-debug-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    std::string s = "set pagination off\n"
                    "set print thread-events off\n"
                    "break debugTarget_spot\n"
                    "run\n";
    for (int i = 0; i < kHits; ++i) {
        s += "printf \"SPOT %u\\n\", tick\n";
        s += i + 1 < kHits ? "continue\n" : "";
    }
    /* Out of the spot into the ticker, then over its sleep: the step waits for the
       ticker's next tick while every other thread runs on. */
    s += "finish\n"
         "echo FINISHED\\n\n"
         "bt 1\n"
         "printf \"STEP-FROM %u\\n\", tickCounter_g\n"
         "next\n"
         "next\n"
         "printf \"STEP-TO %u\\n\", tickCounter_g\n"
         "info threads\n"
         "thread apply all bt\n"
         "kill\n";
    bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    close(fd);
    scriptPath = path;
    return ok;
}

static void runDebug(void *)
{
    std::string tool = std::string(VANDREL_SOURCE_DIR) + "/tools/debug";
    std::string program = std::string(VANDREL_BIN_DIR) + "/debug_target";
    execl(tool.c_str(), tool.c_str(), program.c_str(), "-batch", "-nx", "-x", scriptPath.c_str(),
          static_cast<char *>(nullptr));
    _exit(126);
}

/** The numbers that follow every occurrence of key in text, in order. */
static std::vector<unsigned long> numbersAfter(const std::string &text, const std::string &key)
{
    std::vector<unsigned long> values;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        values.push_back(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
    }
    return values;
}

/* ---- Tests --------------------------------------------------------------------------------- */

TEST(ToolsDebug, BreakpointsSteppingAndThreadNamesUnderGdb)
{
    ASSERT_EQ(system("command -v gdb >/dev/null 2>&1"), 0) << "gdb is missing (tools/setup installs it)";
    ASSERT_TRUE(writeScript());
    VtOptions options;
    options.timeoutMs = 120000;
    VtResult r = vt_runChild(runDebug, nullptr, options);
    unlink(scriptPath.c_str());
    std::string all = r.out + r.err;
    ASSERT_FALSE(r.timedOut) << all;

    EXPECT_EQ(all.find("received signal"), std::string::npos) << "gdb stopped on a signal:\n" << all;
    std::vector<unsigned long> ticks = numbersAfter(r.out, "SPOT ");
    ASSERT_EQ(ticks.size(), static_cast<size_t>(kHits)) << all;
    for (int i = 1; i < kHits; ++i) {
        EXPECT_GT(ticks[i], ticks[i - 1]) << "one hit a tick, the tick going on between hits\n" << all;
    }

    size_t finished = r.out.find("FINISHED\n");
    ASSERT_NE(finished, std::string::npos) << all;
    EXPECT_EQ(r.out.compare(finished + 9, 13, "#0  ticker ()"), 0) << "finish returns into the task\n" << all;
    std::vector<unsigned long> from = numbersAfter(r.out, "STEP-FROM ");
    std::vector<unsigned long> to = numbersAfter(r.out, "STEP-TO ");
    ASSERT_EQ(from.size(), 1u) << all;
    ASSERT_EQ(to.size(), 1u) << all;
    EXPECT_GT(to[0], from[0]) << "stepping over the ticker's sleep lets ticks pass\n" << all;

    /* Threads by role and task: the ticker (priority 5), the two spinners (priority 1),
       the first task, the parked carriers and the signal thread. (The idle task never runs
       here: the spinners are always ready.) */
    for (const char *name : {"\"task-p5-s0\"", "\"task-p1-s0\"", "\"task-p1-s1\"", "\"task-p10-s0\"",
                             "\"carrier\"", "\"signals\""}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " in info threads\n" << all;
    }
    /* Every thread that info threads lists ("  3    Thread 0x...") has a backtrace
       ("Thread 3 (Thread 0x...):" and its frames). */
    size_t listed = 0;
    size_t traced = 0;
    for (const std::string &line : vt_lines(r.out)) {
        size_t id = line.find_first_not_of(" *");
        size_t gap = id == std::string::npos ? id : line.find_first_not_of("0123456789", id);
        if (gap != std::string::npos && gap > id && line[gap] == ' ' &&
            line.compare(line.find_first_not_of(' ', gap), 9, "Thread 0x") == 0) {
            ++listed;
        }
        if (line.compare(0, 7, "Thread ") == 0 && line.find(" (Thread 0x") != std::string::npos) {
            ++traced;
        }
    }
    EXPECT_GE(listed, 8u) << all;
    EXPECT_EQ(traced, listed) << all;
    EXPECT_NE(r.out.find("spinner () at"), std::string::npos) << all;
    EXPECT_NE(r.out.find("ticker () at"), std::string::npos) << all;
}
