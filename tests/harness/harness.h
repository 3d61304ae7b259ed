/*
 * harness.h - runs a kernel scenario or a program in a child process.
 *
 * A kernel runs once per process and never returns, so every scenario boots it in a
 * forked child, drives the scenario from tasks and ends the child with vt_finish(code).
 * The parent collects standard output and standard error, stops the child when a time
 * limit runs out or when an expected text has appeared on standard error (a halted
 * system stays alive, so the child is then killed), and returns what it saw.
 *
 * Typical use in a GoogleTest case:
 *
 *   static void first(void *) { ...; vt_expect(x == 1, "x is 1"); vt_finish(0); }
 *   TEST(Sema, Counts) {
 *       VtResult r = vt_runKernel(first, nullptr, 1, {});
 *       EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
 *   }
 */
#ifndef VANDREL_TEST_HARNESS_H
#define VANDREL_TEST_HARNESS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vdl.h"

struct VtOptions {
    int timeoutMs = 10000;            /* the child is killed after this long */
    const char *stopOnStderr = nullptr; /* kill the child once stderr holds this text... */
    int settleMs = 300;               /* ...and then nothing more came for this long */
    std::string stdinData;            /* bytes fed to the child's standard input... */
    const char *stdinAfterOut = nullptr; /* ...once stdout holds this text (null: at once) */
    bool closeStdin = true;           /* end of input after stdinData */
};

struct VtResult {
    int exitCode = -1;       /* the child's exit code; -1 when it was killed */
    bool timedOut = false;   /* killed at the time limit */
    bool stopped = false;    /* killed after stopOnStderr appeared */
    int elapsedMs = 0;       /* from start to the end of the child */
    std::string out;         /* everything written to standard output */
    std::vector<std::pair<size_t, int>> outArrivals; /* (size of out, ms from start) per read */
    std::string err;         /* everything written to standard error */
};

/** Runs body(arg) in a forked child; body usually calls vdlInit and never returns. */
VtResult vt_runChild(void (*body)(void *), void *arg, const VtOptions &options);

/** Boots the kernel in a child with first(arg) as its first task at the given priority. */
VtResult vt_runKernel(VdlTaskFunc first, void *arg, unsigned priority, const VtOptions &options);

/** Runs a built program (a name in the build's bin folder, or a path) in a child. */
VtResult vt_runProgram(const std::string &program, const VtOptions &options);

/* ---- In the child --------------------------------------------------------------------- */

/** Flushes standard output and error and ends the child process with code. */
[[noreturn]] void vt_finish(int code);

/** Unless ok holds: writes "FAIL: what" (with the values) to stdout and ends with code 1. */
void vt_expect(bool ok, const char *what);
void vt_expectEq(long long actual, long long expected, const char *what);

/** printf to stdout, flushed at once (safe to read back in order from the parent). */
void vt_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/** The number of host threads of the calling process (from /proc/self/task); -1 if unknown. */
int vt_hostThreadCount(void);

/** The stack size of the calling thread in bytes, as its thread attributes give it (0 if unknown). */
std::size_t vt_ownStackSize(void);

/** The exact kernel assertion report for a failed check with this text and line. */
std::string vt_kernelReport(const char *text, int line);

/** Options that stop the child once this exact report has appeared on stderr. */
VtOptions vt_haltOptions(const std::string &report, int timeoutMs = 10000);

/** Splits text into lines (without the line ends; a carriage return before a line feed is dropped). */
std::vector<std::string> vt_lines(const std::string &text);

/** How a program ends its lines: a bare line feed, or a carriage return and a line feed. */
enum class VtLineEnd { Lf, CrLf };

/**
 * Splits text at every line end of the given kind only (a trailing piece without one is
 * the last line). Any other carriage return or line feed stays in its line's text, so a
 * line with the wrong end does not compare equal to the line expected.
 */
std::vector<std::string> vt_lines(const std::string &text, VtLineEnd end);

/**
 * Where text breaks the rule of its line ends: empty when it holds, else the first fault
 * with its byte offset and the line it is in. CrLf: every line feed comes right after a
 * carriage return, and every carriage return right before a line feed. Lf: no carriage
 * return at all. A carriage return as the very last byte (output cut off between the two)
 * is no fault.
 */
std::string vt_lineEndFault(const std::string &text, VtLineEnd end);

/** A line of standard output and the time (ms from the start) at which its line feed came. */
struct VtTimedLine {
    int ms;
    std::string text;
};

/** The complete lines of a result's standard output, as vt_lines splits them, with their times. */
std::vector<VtTimedLine> vt_timedLines(const VtResult &result);

/** The same, split at the line ends of the given kind only (as vt_lines(text, end) does). */
std::vector<VtTimedLine> vt_timedLines(const VtResult &result, VtLineEnd end);

#endif
