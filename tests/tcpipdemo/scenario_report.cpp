/*
 * scenario_report.cpp - the child's reports of the chargen scenarios, through the harness.
 */
#include <cstdarg>
#include <cstdio>

#include "chargen_scenario.h"
#include "harness.h"

// Formats the scenarios' printf-style messages for the harness's log and turns their verdict into
// the exit code, 1 for a failure and 0 for a pass; vsnprintf cuts text beyond 399 characters.
extern "C" void tcpt_fail(const char *fmt, ...)
{
    char text[400];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    vt_log("FAIL: %s\n", text);
    vt_finish(1);
}

extern "C" void tcpt_log(const char *fmt, ...)
{
    char text[400];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    vt_log("%s", text);
}

extern "C" void tcpt_pass(void)
{
    vt_finish(0);
}
