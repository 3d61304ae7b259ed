/*
 * console_test.cpp - console output through the port and the key ring, in a child.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
