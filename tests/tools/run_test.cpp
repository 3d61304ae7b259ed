/*
 * run_test.cpp - tools/run and tools/debug with a name that is no program: each says so
 * and lists the programs at once, and neither configures nor builds anything (the build
 * folder they are given is never made).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

/* ---- Local definitions -------------------------------------------------------------------- */

struct NameCase {
    const char *tool;     /* under tools/ */
    const char *name;     /* the argument; null for none */
    const char *message;  /* what standard error begins with */
};

static const NameCase NAME_CASES[] = {
    {"run", "no_such_program", "no_such_program: unknown program; the programs are:\n"},
    {"run", "demo_mutex_typo", "demo_mutex_typo: unknown program; the programs are:\n"},
    {"run", nullptr, "usage: tools/run <program>"},
    {"debug", "no_such_program", "no_such_program: unknown program; the programs are:\n"},
};

static const NameCase *case_s;
static std::string buildDir_s;

static void runTool(void *)
{
    std::string tool = std::string(VANDREL_SOURCE_DIR) + "/tools/" + case_s->tool;
    setenv("BUILD_DIR", buildDir_s.c_str(), 1);
    execl(tool.c_str(), tool.c_str(), case_s->name, static_cast<char *>(nullptr));
    _exit(126);
}

/* ---- Tests --------------------------------------------------------------------------------- */

TEST(ToolsRun, AnUnknownNameIsSaidWithTheListBeforeAnyBuild)
{
    char dir[] = "/tmp/vandrel-run-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    buildDir_s = std::string(dir) + "/build";
    for (const NameCase &c : NAME_CASES) {
        SCOPED_TRACE(std::string(c.tool) + " " + (c.name != nullptr ? c.name : "(no name)"));
        if (std::string(c.tool) == "debug" && system("command -v gdb >/dev/null 2>&1") != 0) {
            continue;  /* tools/debug first says that gdb is missing */
        }
        case_s = &c;
        VtResult r = vt_runChild(runTool, nullptr, {});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.compare(0, std::string(c.message).size(), c.message), 0) << r.err;
        for (const char *program : {"  demo_two_tasks_bare\n", "  demo_bottom_half\n", "  demo_tcpip_chargen\n"}) {
            EXPECT_NE(r.err.find(program), std::string::npos) << program << " listed\n" << r.err;
        }
        EXPECT_EQ(r.out, "");
        struct stat st;
        EXPECT_NE(stat(buildDir_s.c_str(), &st), 0) << "nothing was configured or built";
    }
    rmdir(dir);
}
