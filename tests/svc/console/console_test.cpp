/*
 * console_test.cpp - console output through the port and the key ring, in a child, and
 * output from callers that cannot wait for the console (bottom halves, interrupt level,
 * a locked scheduler).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../boot/svc_boot.h"

SVC_HEAP_AREA(8192);

/* ---- Output ------------------------------------------------------------------------------------- */

static void output(void *)
{
    svcPutChar('<');
    svcPutChar('\n');  /* no carriage return for a single character */
    svcPutChar(0x13E); /* the low byte */
    svcPrintString("a\nb 100% %d\n");
    svcPrintString(nullptr);
    std::uintptr_t words[] = {5, reinterpret_cast<std::uintptr_t>("s\nt"), '\n', 0};
    svcPrintf("|x=%i %s%c%s|\n", words);

    char buf[32];
    std::memset(buf, 'X', sizeof buf);
    std::uintptr_t twelve = 12;
    svcSprintf(buf, "number: %i\n", &twelve);
    vt_expect(std::memcmp(buf, "number: 12\r\n\0X", 14) == 0, "svcSprintf keeps the carriage return, ends in NUL");
    std::uintptr_t none = 0;
    svcSprintf(buf, "[%s]", &none);
    vt_expect(std::strcmp(buf, "[(null)]") == 0, "a null string");
}

TEST(Console, OutputGoesThroughThePortWithCarriageReturns)
{
    VtResult r = svcRunLight(output, nullptr, 1, {});
    EXPECT_CHILD_OK(r);
    EXPECT_EQ(r.out, "<\n>a\r\nb 100% %d\r\n(null)|x=5 s\r\nt\n(null)|\r\n");
}

/* ---- One call's output is never mixed with another's ------------------------------------------- */

static constexpr std::uint32_t PRINT_TICKS = 8;
static volatile std::uint32_t printUntil_s;
static volatile int printersDone_s;

/* Prints whole lines of its letter until the time is up; every tick's time slice is
   likely to end inside a call, while the task holds the console lock. */
static void printer(void *arg)
{
    auto letter = reinterpret_cast<std::uintptr_t>(arg);
    std::uintptr_t words[] = {letter, letter};
    while (static_cast<std::int32_t>(tickCounter_g - printUntil_s) < 0) {
        svcPrintf("%c:%c-------------------------------------------------------------end\n", words);
    }
    ++printersDone_s;
    for (;;) {
        vdlTaskSleep(1000);  /* outside any output call when the child ends */
    }
}

static void mixedOutput(void *)
{
    printUntil_s = tickCounter_g + PRINT_TICKS;
    svcTaskCreate(printer, reinterpret_cast<void *>('A'), 1, 0, nullptr);
    svcTaskCreate(printer, reinterpret_cast<void *>('B'), 1, 0, nullptr);
    while (printersDone_s < 2) {
        vdlTaskSleep(1);
    }
}

TEST(Console, LinesOfTwoTasksNeverMix)
{
    VtResult r = svcRunLight(mixedOutput, nullptr, 2, {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string tail = "-------------------------------------------------------------end";
    int a = 0, b = 0, turns = 0;
    char previous = 0;
    for (const std::string &line : vt_lines(r.out)) {
        ASSERT_TRUE(line == std::string("A:A") + tail || line == std::string("B:B") + tail) << "mixed: " << line;
        (line[0] == 'A' ? a : b) += 1;
        turns += previous != 0 && line[0] != previous;
        previous = line[0];
    }
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    /* the tasks took turns at the ticks, so slices did end while one of them printed */
    EXPECT_GE(turns, 2) << a << " lines of A, " << b << " of B";
}

/* ---- Keys through software interrupt 0 -------------------------------------------------------------- */

static int got_s[16];
static int gotCount_s;

static void reader(void *)
{
    for (;;) {
        int key = svcKeyWait();
        if (gotCount_s < 16) {
            got_s[gotCount_s++] = key;
        }
    }
}

static void keysBySoftInt(void *)
{
    svcTaskCreate(reader, nullptr, 2, 0, "reader");
    vdlTaskSleep(1);  /* the reader now waits on the empty ring */
    vt_expectEq(keyWaiters_g, 1, "one reader waits");
    vdlSoftInt(SVC_SOFTINT_KEYS, 'k');
    vdlTaskSleep(1);
    vt_expectEq(gotCount_s, 1, "the waiting reader resumed");
    vt_expectEq(got_s[0], 'k', "with the key");
    vdlSoftInt(SVC_SOFTINT_KEYS, 0xE0);
    vdlSoftInt(SVC_SOFTINT_KEYS, 0x80);
    vdlSoftInt(SVC_SOFTINT_KEYS, 0x1FF);
    vdlTaskSleep(1);
    vt_expectEq(gotCount_s, 4, "three more");
    vt_expectEq(got_s[1], -32, "0xE0 comes back as -32");
    vt_expectEq(got_s[2], -128, "0x80 as -128");
    vt_expectEq(got_s[3], -1, "the low byte of 0x1FF as -1");
}

TEST(Keys, SoftInterruptWakesAWaitingReader)
{
    EXPECT_CHILD_OK(svcRunLight(keysBySoftInt, nullptr, 1, {}));
}

static void ringOfTen(void *)
{
    for (int k = 1; k <= 11; ++k) {
        vdlSoftInt(SVC_SOFTINT_KEYS, static_cast<std::uint32_t>('a' + k - 1));
    }
    vt_expectEq(svcKeyAvailable(), 0, "queued, not yet run");
    vdlTaskSleep(1);
    vt_expectEq(svcKeyAvailable(), 1, "keys wait");
    for (int k = 1; k <= 10; ++k) {
        vt_expectEq(svcKeyWait(), 'a' + k - 1, "the ring keeps the first ten in order");
    }
    vt_expectEq(svcKeyAvailable(), 0, "the 11th was dropped");
    vdlSoftInt(SVC_SOFTINT_KEYS, 'z');
    vdlTaskSleep(1);
    vt_expectEq(svcKeyWait(), 'z', "a key after reading is taken again");

    /* two waiting readers: each key wakes one of them */
    svcTaskCreate(reader, nullptr, 2, 0, "reader1");
    svcTaskCreate(reader, nullptr, 2, 0, "reader2");
    vdlTaskSleep(1);
    vt_expectEq(keyWaiters_g, 2, "two readers wait");
    vdlSoftInt(SVC_SOFTINT_KEYS, '1');
    vdlTaskSleep(1);
    vt_expectEq(gotCount_s, 1, "one key, one reader");
    vt_expectEq(keyWaiters_g, 2, "the reader went back to waiting");
    vdlSoftInt(SVC_SOFTINT_KEYS, '2');
    vdlTaskSleep(1);
    vt_expectEq(gotCount_s, 2, "the second key to the other reader");
    vt_expectEq(got_s[0] * 256 + got_s[1], '1' * 256 + '2', "in order");
}

TEST(Keys, RingHoldsTenKeys)
{
    EXPECT_CHILD_OK(svcRunLight(ringOfTen, nullptr, 1, {}));
}

/* ---- Keys through standard input ------------------------------------------------------------------- */

static void keysByStdin(void *)
{
    /* the poll runs on ticks 2, 4, 6 ...; the piped keys are there from the start */
    if (tickCounter_g == 0) {
        vdlTaskSleep(1);
        if (tickCounter_g == 1) {
            vt_expectEq(svcKeyAvailable(), 0, "no poll on the first tick");
        }
    }
    while (tickCounter_g < 2) {
        vdlTaskSleep(1);
    }
    vt_expectEq(svcKeyAvailable(), 1, "the second tick polled");
    const char want[] = "ab\xE0z";
    for (const char *p = want; *p != '\0'; ++p) {
        vt_expectEq(svcKeyWait(), static_cast<signed char>(*p), "the piped keys in order");
    }
    vt_expectEq(svcKeyAvailable(), 0, "a code of 0 is not handed over");
}

TEST(Keys, StandardInputIsPolledEverySecondTick)
{
    VtOptions options;
    options.stdinData = std::string("ab\0\xE0z", 5);
    EXPECT_CHILD_OK(svcRunLight(keysByStdin, nullptr, 1, options));
}

static void keysDuringStartUp(void *)
{
    const char want[] = "early";
    for (const char *p = want; *p != '\0'; ++p) {
        vt_expectEq(svcKeyWait(), *p, "keys typed during the calibration, in order");
    }
    vt_expectEq(svcKeyAvailable(), 0, "no more keys");
    vt_finish(0);
}

TEST(Keys, KeysTypedDuringStartUpAreKept)
{
    VtOptions options;
    options.stdinData = "early";
    EXPECT_CHILD_OK(svcRunBooted(keysDuringStartUp, nullptr, 1, options));
}

/* ---- Output from callers that cannot wait --------------------------------------------------------- */

/*
 * The link-level seam: the layer's calls to the port's arch_putText come here first
 * (-Wl,--wrap in this test's build). Once armed, the wrapper acts at a '|' of the text:
 * it writes what comes before it, starts the caller under test and sleeps two ticks, so
 * the task writing the text is switched out in the middle of its output call, with the
 * console held.
 */
extern "C" void __real_arch_putText(const char *text, std::uint32_t count);

static void (*atBar_s)(void);

extern "C" void __wrap_arch_putText(const char *text, std::uint32_t count)
{
    const void *bar = atBar_s != nullptr ? std::memchr(text, '|', count) : nullptr;
    if (bar != nullptr) {
        std::uint32_t before = static_cast<std::uint32_t>(static_cast<const char *>(bar) - text);
        __real_arch_putText(text, before);
        void (*start)(void) = atBar_s;
        atBar_s = nullptr;
        start();
        vdlTaskSleep(2);
        text += before;
        count -= before;
    }
    __real_arch_putText(text, count);
}

/* What every caller under test prints: each output call once. */
static char sprinted_s[32];

static void printEveryWay(const char *who)
{
    std::uintptr_t words[] = {reinterpret_cast<std::uintptr_t>(who), 7};
    svcPrintf("<%s %i>\n", words);
    svcPrintString("plain 100%\n");
    svcPutChar('!');
    svcPutChar('\n');
    std::uintptr_t number = 42;
    svcSprintf(sprinted_s, "%05u\n", &number);
}

static std::string everyWay(const char *who)
{
    return std::string("<") + who + " 7>\r\nplain 100%\r\n!\n";
}

/* The callers: a bottom half, a software-interrupt handler, a task with the scheduler locked. */
static void bottomHalfPrints(void *, std::uint32_t)
{
    printEveryWay("bottom half");
}

static void handlerPrints(std::uint32_t)
{
    printEveryWay("handler");
}

static VdlEvent *lockedGo_s;

static void lockedTaskPrints(void *)
{
    for (;;) {
        vdlSemaWait(lockedGo_s, VDL_WAIT_FOREVER);
        vdlSchedulerLock();
        printEveryWay("locked task");
        vdlSchedulerUnlock();
    }
}

static void startBottomHalf(void)
{
    svcBottomHalfTrigger(2);
}

/* More than the console keeps for a caller that cannot wait, between two short texts. */
static constexpr std::uint32_t TOO_LONG = SVC_CONSOLE_DEFER_BYTES + 100;

static void bottomHalfPrintsTooMuch(void *, std::uint32_t)
{
    static char text[TOO_LONG + 1];
    svcMemFill(text, 'x', TOO_LONG);
    svcPrintString("short before\n");
    svcPrintString(text);
    svcPrintString("short after\n");
}

static void startTooMuch(void)
{
    svcBottomHalfTrigger(5);
}

static void startHandler(void)
{
    vdlSoftInt(6, 0);
}

static void startLockedTask(void)
{
    vdlSemaSignal(lockedGo_s);
}

struct NoWaitCase {
    const char *who;
    void (*start)(void);  /* from a task; the caller runs at its next scheduling point */
};

static const NoWaitCase NO_WAIT_CASES[] = {
    {"bottom half", startBottomHalf},
    {"handler", startHandler},
    {"locked task", startLockedTask},
};

static void noWaitCallers(void *)
{
    svc_bottomHalfInit();
    svcBottomHalfInstall(2, bottomHalfPrints, nullptr);
    vdlSoftIntSetHandler(6, handlerPrints);
    lockedGo_s = vdlSemaCreate(0);
    svcTaskCreate(lockedTaskPrints, nullptr, 3, 0, "locked");
    for (const NoWaitCase &c : NO_WAIT_CASES) {
        /* the console free: the caller's text goes out at once */
        sprinted_s[0] = '\0';
        c.start();
        vdlTaskSleep(1);
        vt_expect(std::strcmp(sprinted_s, "00042\r\n") == 0, "svcSprintf with the console free");
        svcPrintString("--\n");
        /* the console held by a task switched out in the middle of its line */
        sprinted_s[0] = '\0';
        atBar_s = c.start;
        svcPrintString("holder: first half|second half\n");
        vt_expect(std::strcmp(sprinted_s, "00042\r\n") == 0, "svcSprintf with the console held");
        svcPrintString("==\n");
    }
    /* a text that no longer fits behind the holder's is dropped whole; the rest goes on */
    svcBottomHalfInstall(5, bottomHalfPrintsTooMuch, nullptr);
    atBar_s = startTooMuch;
    svcPrintString("holder: first half|second half\n");
    std::uintptr_t dropped = consoleDropped_g;
    svcPrintf("dropped %u\n", &dropped);
}

TEST(Console, CallersThatCannotWaitPrintWithoutWaiting)
{
    VtOptions options;
    options.timeoutMs = 5000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = svcRunLight(noWaitCallers, nullptr, 1, options);
    EXPECT_CHILD_OK(r);
    std::string want;
    for (const NoWaitCase &c : NO_WAIT_CASES) {
        std::string every = everyWay(c.who);
        /* held: the whole text of the switched-out call first, the caller's right behind it */
        want += every + "--\r\nholder: first half|second half\r\n" + every + "==\r\n";
    }
    want += "holder: first half|second half\r\nshort before\r\nshort after\r\ndropped " +
            std::to_string(TOO_LONG) + "\r\n";
    EXPECT_EQ(r.out, want);
}

/* ---- A bottom half that prints beside a task that prints long lines ------------------------------- */

static constexpr std::uint32_t BESIDE_TICKS = 40;
static volatile int bottomHalfRuns_s;

static void countingPrinter(void *, std::uint32_t)
{
    std::uintptr_t n = static_cast<std::uintptr_t>(++bottomHalfRuns_s);
    svcPrintf("bottom half %i\n", &n);
}

static void triggerFromInterrupt(std::uint32_t)
{
    svcBottomHalfTrigger(4);
}

/* Raises software interrupt 6 at every tick; its handler triggers the bottom half. */
static void everyTick(void *)
{
    for (;;) {
        vdlTaskSleep(1);
        vdlSoftInt(6, 0);
    }
}

static void besidePrinter(void *)
{
    svc_bottomHalfInit();
    svcBottomHalfInstall(4, countingPrinter, nullptr);
    vdlSoftIntSetHandler(6, triggerFromInterrupt);
    printUntil_s = tickCounter_g + BESIDE_TICKS;
    svcTaskCreate(printer, reinterpret_cast<void *>('L'), 1, 0, nullptr);
    svcTaskCreate(everyTick, nullptr, 3, 0, nullptr);
    while (printersDone_s < 1) {
        vdlTaskSleep(1);
    }
    vdlTaskSleep(2);
    std::uintptr_t words[] = {static_cast<std::uintptr_t>(bottomHalfRuns_s), consoleDropped_g};
    svcPrintf("runs %i dropped %u\n", words);
}

TEST(Console, BottomHalfPrintsBesideALongLinePrinter)
{
    VtOptions options;
    options.timeoutMs = 8000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = svcRunLight(besidePrinter, nullptr, 2, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string line = "L:L-------------------------------------------------------------end";
    std::vector<std::string> lines = vt_lines(r.out);
    ASSERT_FALSE(lines.empty());
    int runs = -1;
    unsigned dropped = 1;
    ASSERT_EQ(std::sscanf(lines.back().c_str(), "runs %d dropped %u", &runs, &dropped), 2) << lines.back();
    lines.pop_back();
    int printed = 0, longLines = 0;
    for (const std::string &l : lines) {
        if (l == line) {
            ++longLines;
            continue;
        }
        /* every bottom-half line whole and in order: none lost, none cut into */
        ASSERT_EQ(l, "bottom half " + std::to_string(printed + 1)) << "after " << longLines << " long lines";
        ++printed;
    }
    EXPECT_EQ(printed, runs);
    EXPECT_EQ(dropped, 0u);
    EXPECT_GE(runs, static_cast<int>(BESIDE_TICKS) / 2) << "the bottom half ran at most ticks";
    EXPECT_GT(longLines, 0);
}
