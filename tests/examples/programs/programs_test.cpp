/*
 * programs_test.cpp - runs the example programs with the service layer and checks what
 * they print: exact sequences where a program's output is fixed, invariants where its
 * tasks race, and periods measured from the time at which each line arrived.
 *
 * The service layer's console puts a carriage return before every line feed, so every
 * line of these programs ends in CR LF: each run checks that, and their lines are split
 * at CR LF only, so a line with another end does not match the text expected. The
 * programs without the service layer print through the host's run-time library and end
 * their lines with a bare line feed.
 *
 * Every program spends about 1.1 s calibrating the processor load before its first
 * function runs, and none ends by itself: each run is cut off after the start-up and the
 * ticks that the checked sequence needs, and no longer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

/* ---- Timing ------------------------------------------------------------------------------ */

static const int TICK_MS = 25;
/* Process start and the service layer's calibration (43 ticks) before the first function. */
static const int START_MS = 1500;
/* A tick may be delivered up to a tick late and a line may come up to a tick after its
   tick, so a gap or a span between two lines is within two ticks of its tick count. */
static const int SLACK_MS = 2 * TICK_MS;

static int ticks(int n)
{
    return n * TICK_MS;
}

/* ---- Helpers ----------------------------------------------------------------------------- */

/* Runs a program for the start-up and runTicks more; keys go to its standard input. */
static VtResult runProgram(const char *name, int runTicks, const std::string &keys = "",
                           const char *keysAfter = nullptr)
{
    VtOptions options;
    options.timeoutMs = START_MS + ticks(runTicks);
    options.stdinData = keys;
    options.stdinAfterOut = keysAfter;
    VtResult r = vt_runProgram(name, options);
    EXPECT_TRUE(r.timedOut) << name << " ended by itself\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(vt_lineEndFault(r.out, VtLineEnd::CrLf), "") << name << "'s line ends";
    return r;
}

static std::vector<std::string> linesOf(const VtResult &r)
{
    return vt_lines(r.out, VtLineEnd::CrLf);
}

/* The output's lines without the empty ones that the programs print for spacing. */
static std::vector<VtTimedLine> shownLines(const VtResult &r)
{
    std::vector<VtTimedLine> shown;
    for (const VtTimedLine &line : vt_timedLines(r, VtLineEnd::CrLf)) {
        if (!line.text.empty()) {
            shown.push_back(line);
        }
    }
    return shown;
}

static std::vector<int> timesOf(const std::vector<VtTimedLine> &lines, const std::string &text)
{
    std::vector<int> times;
    for (const VtTimedLine &line : lines) {
        if (line.text == text) {
            times.push_back(line.ms);
        }
    }
    return times;
}

/* True when text is prefix followed by a decimal number and nothing else. */
static bool numberAfter(const std::string &text, const std::string &prefix, long *value)
{
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) {
        return false;
    }
    char *end = nullptr;
    *value = std::strtol(text.c_str() + prefix.size(), &end, 10);
    return *end == '\0';
}

/* Gaps between events that the program makes period ticks apart. The kernel guarantees
   tick counts, but a line reaches the test only when the host runs the program and the
   test, which a loaded machine can delay by a few ticks now and then. So every gap must
   hold exactly one period (within half a period: no event lost or doubled), and the
   median gap, which one delayed line cannot move, must be the period to within half a
   tick (two ticks when there are fewer than three gaps), so a period a tick off fails. */
static void expectGaps(std::vector<int> gaps, int period, const std::string &what)
{
    ASSERT_FALSE(gaps.empty()) << what;
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_NEAR(gaps[i], ticks(period), ticks(period) / 2) << what << ", gap " << i + 1;
    }
    std::sort(gaps.begin(), gaps.end());
    int median = gaps[gaps.size() / 2];
    EXPECT_NEAR(median, ticks(period), gaps.size() >= 3 ? TICK_MS / 2 : SLACK_MS) << what << ", median gap";
}

/* Lines at the given times come period ticks apart. */
static void expectPeriod(const std::vector<int> &times, int period, size_t minLines,
                         const std::string &what)
{
    ASSERT_GE(times.size(), minLines) << what;
    std::vector<int> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(times[i] - times[i - 1]);
    }
    expectGaps(gaps, period, what);
}

static std::string joined(const std::vector<VtTimedLine> &lines)
{
    std::string text;
    for (const VtTimedLine &line : lines) {
        text += std::to_string(line.ms) + " ms: " + line.text + "\n";
    }
    return text;
}

/* ---- demo_lists -------------------------------------------------------------------------- */

static void addListing(std::vector<std::string> *out, std::initializer_list<int> data)
{
    int number = 1;
    for (int value : data) {
        out->push_back(std::to_string(number++) + ".element, data = " + std::to_string(value));
    }
}

static void addGot(std::vector<std::string> *out, const char *task, std::initializer_list<int> data)
{
    for (int value : data) {
        out->push_back(std::string(task) + ": got buffer, data = " + std::to_string(value));
    }
}

/* Everything demo_lists prints up to the start of list2_task, time stamps taken off. */
static std::vector<std::string> listsFirstPart()
{
    std::vector<std::string> e = {"", "", "Vandrel real-time kernel, version 1.0.0",
                                  "Demonstration on how to use lists", "", "List 1:"};
    addListing(&e, {15, 0, 1, 2, 13, 14});
    e.insert(e.end(), {"Length of list 1 = 6", "", "List 2:"});
    addListing(&e, {20, 21, 22, 23});
    e.insert(e.end(), {"Length of list 2 = 4", "", "Remove first element from list1:",
                       "element.data = 15", "", "New list 1: <key>"});
    addListing(&e, {0, 1, 2, 13, 14});
    e.insert(e.end(), {"", "Move list2 to top of list1:"});
    addListing(&e, {20, 21, 22, 23, 0, 1, 2, 13, 14});
    e.insert(e.end(), {"", "Add element to list 2, list 2 now:"});
    addListing(&e, {15});
    e.insert(e.end(), {"", "Move all elements with data < 10 from list 1 to list 2: <key>",
                       "List 1 now:"});
    addListing(&e, {20, 21, 22, 23, 13, 14});
    e.insert(e.end(), {"", "List 2 now:"});
    addListing(&e, {15, 0, 1, 2});
    e.insert(e.end(), {"", "Starting a task that waits for and consumes buffers on list 1: <key>"});
    addGot(&e, "list1_task", {20, 21, 22, 23, 13, 14});
    e.insert(e.end(), {"", "Add two elements to list 1: <key>"});
    addGot(&e, "list1_task", {33, 34});
    e.insert(e.end(), {"", "Starting a task that waits for buffers on list 2",
                       " and forwards them to list 1: <key>"});
    return e;
}

/* A line of a list task begins with the tick count in five digits; -1 when it has none. */
static int takeStamp(std::string *text)
{
    if (text->size() < 6 || (*text)[5] != ' ') {
        return -1;
    }
    for (int i = 0; i < 5; ++i) {
        if ((*text)[i] < '0' || (*text)[i] > '9') {
            return -1;
        }
    }
    int stamp = std::atoi(text->substr(0, 5).c_str());
    text->erase(0, 6);
    return stamp;
}

static void expectTicksBetween(int from, int to, int least, int most, const std::string &what)
{
    EXPECT_GE(to - from, least) << what;
    EXPECT_LE(to - from, most) << what;
}

/* The five keys come piped from the start (they wait in the key ring through the
   start-up) or with the first prompt, as a user at a terminal types them. The run then
   takes 40 + 40 + 520 ticks from list1_task's start to the end of list2_task. */
class ListsTable : public testing::TestWithParam<const char *> {};

TEST_P(ListsTable, PrintsTheWholeListingTable)
{
    VtResult r = runProgram("demo_lists", 640, "xxxxx", GetParam());
    std::vector<std::string> lines = linesOf(r);
    std::vector<int> stamps;
    for (std::string &line : lines) {
        stamps.push_back(takeStamp(&line));
    }

    std::vector<std::string> first = listsFirstPart();
    ASSERT_GE(lines.size(), first.size()) << r.out;
    for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(lines[i], first[i]) << "line " << i << "\n" << r.out;
    }

    /* From here list1_task and list2_task share priority 1 and may interleave; each one's
       lines keep their order. */
    std::vector<std::string> list1, list2, others;
    std::vector<int> list2Stamps;
    size_t putAt = 0, got44At = 0;
    for (size_t i = first.size(); i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.compare(0, 12, "list1_task: ") == 0) {
            list1.push_back(line);
        } else if (line.compare(0, 12, "list2_task: ") == 0) {
            list2.push_back(line);
            list2Stamps.push_back(stamps[i]);
            if (line == "list2_task: got buffer, data = 44") {
                got44At = i;
            }
        } else {
            others.push_back(line);
            if (line == "Putting a new buffer to list 2...") {
                putAt = i;
            }
        }
    }
    std::vector<std::string> expect1, expect2;
    addGot(&expect1, "list1_task", {15, 0, 1, 2, 44});
    addGot(&expect2, "list2_task", {15, 0, 1, 2});
    expect2.insert(expect2.end(), 4, "list2_task: timeout");
    addGot(&expect2, "list2_task", {44});
    expect2.insert(expect2.end(), 2, "list2_task: timeout");
    EXPECT_EQ(list1, expect1) << r.out;
    ASSERT_EQ(list2, expect2) << r.out;
    EXPECT_EQ(others, (std::vector<std::string>{"Putting a new buffer to list 2...",
                                                "list2_task terminated.",
                                                "-- end of demonstration --"}))
        << r.out;
    EXPECT_LT(putAt, got44At) << r.out;
    EXPECT_EQ(lines.back(), "-- end of demonstration --") << r.out;

    /* list2_task takes 15, 0, 1, 2 at once, times out every 80 ticks, gets 44 from the
       first task 360 ticks after its start and times out twice more, 80 ticks apart. */
    const std::vector<int> &s = list2Stamps;
    for (int i = 1; i < 4; ++i) {
        expectTicksBetween(s[0], s[i], 0, 1, "records forwarded at once");
    }
    for (int i : {4, 5, 6, 7, 9, 10}) {
        expectTicksBetween(s[i - 1], s[i], 80, 81, "time-out " + std::to_string(i));
    }
    expectTicksBetween(s[0], s[8], 359, 361, "record 44");
}

INSTANTIATE_TEST_SUITE_P(ExamplePrograms, ListsTable, testing::Values(nullptr, "<key>"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param == nullptr ? "KeysPipedFromTheStart" : "KeysAtThePrompt");
                         });

/* The demonstration holds at each key wait until a key comes. */
struct KeyCase {
    const char *keys;
    const char *lastLine;
};

static void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << '"' << c.keys << '"';
}

class ListsKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ListsKeys, WaitForEveryKey)
{
    const KeyCase &c = GetParam();
    VtResult r = runProgram("demo_lists", 80, c.keys, "<key>");
    std::vector<std::string> lines = linesOf(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine) << "keys \"" << c.keys << "\"\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    ExamplePrograms, ListsKeys,
    ::testing::Values(
        KeyCase{"", "New list 1: <key>"},
        KeyCase{"xx", "Starting a task that waits for and consumes buffers on list 1: <key>"}),
    [](const ::testing::TestParamInfo<KeyCase> &info) {
        return "keys" + std::to_string(std::string(info.param.keys).size());
    });

/* ---- demo_two_tasks ---------------------------------------------------------------------- */

TEST(ExamplePrograms, TwoTasksPrintOnePeriodAndTwo)
{
    VtResult r = runProgram("demo_two_tasks", 200);
    std::vector<VtTimedLine> lines = shownLines(r);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].text, "First task started");
    /* Task 2 comes right after the first "Task 1", or before it when a tick fell between. */
    EXPECT_EQ((std::set<std::string>{lines[1].text, lines[2].text}),
              (std::set<std::string>{"Task 1", "Task 2"}))
        << joined(lines);

    /* Two "Task 1" lines between two "Task 2" lines. On a tick that wakes both tasks, task 2
       prints first; only the very first "Task 1" may come before task 2 ran, so the first
       gap may hold one line only. */
    std::vector<int> gaps;
    int task1Lines = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].text == "Task 2") {
            if (task1Lines >= 0) {
                gaps.push_back(task1Lines);
            }
            task1Lines = 0;
        } else {
            ASSERT_EQ(lines[i].text, "Task 1") << joined(lines);
            if (task1Lines >= 0) {
                ++task1Lines;
            }
        }
    }
    ASSERT_GE(gaps.size(), 2u) << joined(lines);
    EXPECT_TRUE(gaps[0] == 1 || gaps[0] == 2) << joined(lines);
    for (size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i], 2) << "gap " << i << "\n" << joined(lines);
    }
    expectPeriod(timesOf(lines, "Task 1"), 40, 5, "Task 1");
    expectPeriod(timesOf(lines, "Task 2"), 80, 3, "Task 2");
}

/* ---- Shared-counter demos ---------------------------------------------------------------- */

/* Parses "task<n>: counter = <value>". */
static bool counterLine(const std::string &text, long *task, long *value)
{
    size_t colon = text.find(": counter = ");
    return colon != std::string::npos && numberAfter(text.substr(0, colon), "task", task) &&
           numberAfter(text.substr(colon), ": counter = ", value);
}

TEST(ExamplePrograms, CountingSemaphoreLetsTwoTasksIn)
{
    VtResult r = runProgram("demo_counting_semaphore", 200);
    std::vector<VtTimedLine> lines = shownLines(r);
    ASSERT_GE(lines.size(), 6u) << r.out;
    std::set<long> tasks;
    bool sawTwo = false;
    for (const VtTimedLine &line : lines) {
        long task = 0, value = 0;
        ASSERT_TRUE(counterLine(line.text, &task, &value)) << line.text;
        EXPECT_TRUE(task >= 1 && task <= 3) << line.text;
        EXPECT_TRUE(value == 1 || value == 2) << line.text;
        tasks.insert(task);
        sawTwo = sawTwo || value == 2;
    }
    EXPECT_EQ(tasks, (std::set<long>{1, 2, 3})) << r.out;
    EXPECT_TRUE(sawTwo) << "two tasks never inside together\n" << r.out;
}

static std::string programName(const ::testing::TestParamInfo<const char *> &info)
{
    return info.param;
}

/* The lock passes on every release: counters 1, 2, 3 ... from alternating tasks, 32
   ticks apart. */
class LockedCounter : public ::testing::TestWithParam<const char *> {};

TEST_P(LockedCounter, RisesByOneInTurns)
{
    const char *program = GetParam();
    VtResult r = runProgram(program, 200);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> times;
    for (size_t i = 0; i < lines.size(); ++i) {
        long task = 0, value = 0;
        ASSERT_TRUE(counterLine(lines[i].text, &task, &value)) << lines[i].text;
        EXPECT_EQ(value, static_cast<long>(i + 1)) << joined(lines);
        if (i > 0) {
            long previous = 0, ignored = 0;
            counterLine(lines[i - 1].text, &previous, &ignored);
            EXPECT_EQ(task, 3 - previous) << joined(lines);
        }
        times.push_back(lines[i].ms);
    }
    expectPeriod(times, 32, 5, program);
}

INSTANTIATE_TEST_SUITE_P(ExamplePrograms, LockedCounter,
                         ::testing::Values("demo_mutex", "demo_semaphore_lock"), programName);

/* ---- demo_nested_mutex ------------------------------------------------------------------- */

TEST(ExamplePrograms, NestedMutexPassesAfterTheLastLevel)
{
    VtResult r = runProgram("demo_nested_mutex", 200);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> times;
    long passTask = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &text = lines[i].text;
        size_t open = text.find('('), close = text.find("): counter = ");
        long task = 0, depth = 0, value = 0;
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos &&
                    numberAfter(text.substr(0, open), "task", &task) &&
                    numberAfter(text.substr(open, close - open), "(", &depth) &&
                    numberAfter(text.substr(close), "): counter = ", &value))
            << text;
        /* Line i is level i % 3 of pass i / 3 and shows the counter i. */
        EXPECT_EQ(depth, static_cast<long>(i % 3)) << "line " << i << "\n" << r.out;
        EXPECT_EQ(value, static_cast<long>(i)) << "line " << i << "\n" << r.out;
        if (i % 3 == 0) {
            if (i > 0) {
                EXPECT_EQ(task, 3 - passTask) << "passes alternate, line " << i << "\n" << r.out;
            }
            passTask = task;
        } else {
            EXPECT_EQ(task, passTask) << "one task per pass, line " << i << "\n" << r.out;
        }
        times.push_back(lines[i].ms);
    }
    expectPeriod(times, 16, 9, "nested levels");
}

/* ---- Message demos ----------------------------------------------------------------------- */

TEST(ExamplePrograms, MessagePipelineConvertsBothTexts)
{
    VtResult r = runProgram("demo_message_pipeline", 40);
    EXPECT_EQ(linesOf(r), (std::vector<std::string>{"printer task: HELLO WORLD!",
                                                         "printer task: this are small letters"}))
        << r.out;
}

/* The receiver's deadlines lie on a 40-tick grid from its start; the first task sends the
   numbers after sleeps of 80, 93 and 106 ticks and the stop request after the tenth. */
TEST(ExamplePrograms, MessageTimeoutKeepsItsGrid)
{
    std::vector<int> sentAt = {0};
    for (int i = 0; i < 10; ++i) {
        sentAt.push_back(sentAt.back() + 80 + 13 * (i % 3));
    }
    /* 917 ticks of numbers, then the acknowledgement at once. */
    VtResult r = runProgram("demo_message_timeout", sentAt.back() + 40);
    std::vector<VtTimedLine> lines = shownLines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "receiver task successfully stopped") << r.out;

    /* Deadlines passed before a message sent at tick t: t / 40 (a deadline at t itself comes
       first), give or take what a tick of drift on either side changes. */
    auto expectTimeouts = [&](int count, int t, const std::string &what) {
        EXPECT_GE(count, std::max(0, (t - 2) / 40)) << what << "\n" << r.out;
        EXPECT_LE(count, (t + 2) / 40) << what << "\n" << r.out;
    };
    std::vector<int> timeoutTimes;
    long expected = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &text = lines[i].text;
        long number = 0;
        if (text == "timeout") {
            timeoutTimes.push_back(lines[i].ms);
        } else if (numberAfter(text, "number: ", &number)) {
            ASSERT_EQ(number, expected) << r.out;
            expectTimeouts(static_cast<int>(timeoutTimes.size()), sentAt[expected],
                           "time-outs before number " + std::to_string(expected));
            ++expected;
        } else {
            ASSERT_EQ(i + 1, lines.size()) << "unexpected line " << text << "\n" << r.out;
        }
    }
    EXPECT_EQ(expected, 10) << r.out;
    expectTimeouts(static_cast<int>(timeoutTimes.size()), sentAt.back(), "time-outs before the stop");
    expectPeriod(timeoutTimes, 40, 20, "time-outs");
}

/* ---- Timer demos ------------------------------------------------------------------------- */

TEST(ExamplePrograms, PeriodicTimerSignalsEvery80Ticks)
{
    VtResult r = runProgram("demo_periodic_timer", 340);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> times;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, std::to_string(i + 1) + ". timertask: got the semaphore");
        times.push_back(lines[i].ms);
    }
    expectPeriod(times, 80, 4, "signals");
}

TEST(ExamplePrograms, OneShotTimerSignalsOncePerStart)
{
    const std::string start = "firsttask: start the timer... done.";
    const std::string got = "timertask: got the semaphore";
    VtResult r = runProgram("demo_oneshot_timer", 330);
    std::vector<VtTimedLine> lines = shownLines(r);
    ASSERT_GE(lines.size(), 4u) << r.out;
    std::vector<int> firing;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, i % 2 == 0 ? start : got) << "line " << i << "\n" << joined(lines);
        if (i % 2 == 1) {
            firing.push_back(lines[i].ms - lines[i - 1].ms);
        }
    }
    expectGaps(firing, 80, "start to expiry");
    expectPeriod(timesOf(lines, start), 240, 2, "starts");
}

/* ---- Flag demos -------------------------------------------------------------------------- */

TEST(ExamplePrograms, FlagMaskGathersTheFlagsOfEachPause)
{
    /* Flags every 20 ticks, a report every 68: flag 0 alone, then what came in between. */
    const std::vector<std::string> reports = {
        "eventtask: got flags: 0x01 - 0",
        "eventtask: got flags: 0x0e - 1 2 3",
        "eventtask: got flags: 0x70 - 4 5 6",
        "eventtask: got flags: 0x780 - 7 8 9 10",
    };
    VtResult r = runProgram("demo_flag_mask", 220);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> signalTimes, reportTimes;
    long nextFlag = 0;
    for (const VtTimedLine &line : lines) {
        long flag = 0;
        if (numberAfter(line.text, "firsttask: going to signal flag ", &flag)) {
            EXPECT_EQ(flag, nextFlag++) << joined(lines);
            signalTimes.push_back(line.ms);
        } else {
            ASSERT_LT(reportTimes.size(), reports.size()) << joined(lines);
            EXPECT_EQ(line.text, reports[reportTimes.size()]) << joined(lines);
            reportTimes.push_back(line.ms);
        }
    }
    expectPeriod(signalTimes, 20, 10, "flags");
    expectPeriod(reportTimes, 68, reports.size(), "reports");
}

TEST(ExamplePrograms, FlagSingleReportsEachFlagInOrder)
{
    VtResult r = runProgram("demo_flag_single", 260);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> times;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string number = std::to_string(i / 2);
        ASSERT_EQ(lines[i].text, i % 2 == 0 ? "firsttask: going to signal flag " + number
                                            : "eventtask: got flag " + number)
            << joined(lines);
        if (i % 2 == 1) {
            times.push_back(lines[i].ms);
        }
    }
    expectPeriod(times, 80, 4, "flags");
}

/* ---- Event demos ------------------------------------------------------------------------- */

static const char SIGNAL_LINE[] = "firsttask: going to signal the event";
static const char EVENT_LINE[] = "eventtask: got the event";

/* Each signal is reported at once; between two signals time-outs come every 20 ticks,
   three or four of them (the fourth falls on the tick of the next signal). */
TEST(ExamplePrograms, EventTimeoutReportsTimeoutsBetweenSignals)
{
    VtResult r = runProgram("demo_event_timeout", 260);
    std::vector<VtTimedLine> lines = shownLines(r);
    ASSERT_GE(lines.size(), 2u) << r.out;
    ASSERT_EQ(lines[0].text, SIGNAL_LINE) << joined(lines);
    int timeouts = 0;
    std::vector<int> timeoutGaps;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &text = lines[i].text;
        const std::string &before = lines[i - 1].text;
        if (text == SIGNAL_LINE) {
            EXPECT_TRUE(timeouts == 3 || timeouts == 4) << "line " << i << "\n" << joined(lines);
        } else if (text == EVENT_LINE) {
            EXPECT_EQ(before, SIGNAL_LINE) << "line " << i << "\n" << joined(lines);
            timeouts = 0;
        } else {
            ASSERT_EQ(text, "eventtask: timeout") << joined(lines);
            timeoutGaps.push_back(lines[i].ms - lines[i - 1].ms);
            ++timeouts;
        }
    }
    expectGaps(timeoutGaps, 20, "time-outs");
    expectPeriod(timesOf(lines, SIGNAL_LINE), 80, 4, "signals");
}

TEST(ExamplePrograms, EventFollowsEverySignal)
{
    VtResult r = runProgram("demo_event", 260);
    std::vector<VtTimedLine> lines = shownLines(r);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, i % 2 == 0 ? SIGNAL_LINE : EVENT_LINE) << joined(lines);
    }
    expectPeriod(timesOf(lines, EVENT_LINE), 80, 4, "events");
}

/* ---- Software-interrupt demos ------------------------------------------------------------ */

/* The first line shows 1; one line a second. */
struct CountCase {
    const char *program;
    const char *prefix;
};

static void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.program;
}

class SoftwareInterrupt : public ::testing::TestWithParam<CountCase> {};

TEST_P(SoftwareInterrupt, CountsFromOneEverySecond)
{
    const CountCase &c = GetParam();
    VtResult r = runProgram(c.program, 200);
    std::vector<VtTimedLine> lines = shownLines(r);
    std::vector<int> times;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, c.prefix + std::to_string(i + 1)) << joined(lines);
        times.push_back(lines[i].ms);
    }
    expectPeriod(times, 40, 5, c.program);
}

INSTANTIATE_TEST_SUITE_P(
    ExamplePrograms, SoftwareInterrupt,
    ::testing::Values(CountCase{"demo_soft_interrupt", "interrupt signalled, counter = "},
                      CountCase{"demo_bottom_half", "bottom half 2 running, counter = "}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.program); });

/* ---- Programs without the service layer ------------------------------------------------- */

/* They print with the host's run-time library: bare line feeds, no carriage return. Run
   each for a second: its start-up lines and first periodic lines. */
struct PlainCase {
    const char *program;
    size_t minLines;
};

static void PrintTo(const PlainCase &c, std::ostream *os)
{
    *os << c.program;
}

class PlainLineFeeds : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainLineFeeds, EndEveryLineWithALineFeedOnly)
{
    const PlainCase &c = GetParam();
    VtOptions options;
    options.timeoutMs = 1000;
    VtResult r = vt_runProgram(c.program, options);
    EXPECT_TRUE(r.timedOut) << c.program << " ended by itself\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.program;
    EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(c.minLines)) << r.out;
    EXPECT_EQ(vt_lineEndFault(r.out, VtLineEnd::Lf), "") << c.program << "'s line ends";
}

INSTANTIATE_TEST_SUITE_P(
    ExamplePrograms, PlainLineFeeds,
    /* demo_kernel_test: the banner's three line feeds and "HELLO WORLD!"; demo_two_tasks_bare:
       the start line and the first lines of both tasks. */
    ::testing::Values(PlainCase{"demo_kernel_test", 4}, PlainCase{"demo_two_tasks_bare", 3}),
    [](const ::testing::TestParamInfo<PlainCase> &info) { return std::string(info.param.program); });
