/*
 * demo_kernel_test_test.cpp - runs demo_kernel_test for 32 s and reads its tokens.
 *
 * The periodic timer's flag 3 comes every 80 ticks whatever the load on the host, so its
 * token count is the clock the other rates are measured against: after n3 of them the
 * program has run between 80 n3 and 80 (n3 + 1) ticks. Each rate's bounds follow from
 * the period its task keeps plus the lateness the program allows: a task of priority 1
 * shares the processor with three others in turns of one tick, so it sees the tick
 * counter at most 3 ticks late.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

/* ---- The run, shared by the cases -------------------------------------------------------- */

static constexpr int RUN_MS = 32000;
static constexpr double TIMER_PERIOD = 80;
static constexpr double ROUND_ROBIN_LATE = 3;  /* four ready tasks of priority 1 */

struct Tokens {
    std::string banner;
    std::string first;           /* the first text after the banner */
    std::map<std::string, int> count;
    std::string unknown;         /* whatever did not parse as a token */
    int errors = 0;
};

static const VtResult &run()
{
    static const VtResult result = [] {
        VtOptions options;
        options.timeoutMs = RUN_MS;
        return vt_runProgram("demo_kernel_test", options);
    }();
    return result;
}

static const Tokens &tokens()
{
    static Tokens t = [] {
        Tokens t;
        const std::string &out = run().out;
        const std::string hello = "HELLO WORLD!\n";
        size_t bannerEnd = out.find("\n\n", 1);
        if (bannerEnd == std::string::npos) {
            return t;
        }
        t.banner = out.substr(0, bannerEnd + 2);
        size_t pos = bannerEnd + 2;
        t.first = out.substr(pos, hello.size());
        if (t.first != hello) {
            return t;
        }
        pos += hello.size();
        while (pos + 4 <= out.size()) {
            for (const char *error : {"MUTEX-ERROR", "SEMAPHORE-ERROR"}) {
                if (out.compare(pos, std::string(error).size(), error) == 0) {
                    t.errors += 1;
                    t.count[error] += 1;
                    pos += std::string(error).size();
                }
            }
            if (pos + 4 > out.size()) {
                break;
            }
            std::string token = out.substr(pos, 4);
            bool busy = token[0] == ' ' && token[1] == 'P';
            bool flag = token[0] == '>' && token[1] == 'F';
            bool mutex = token[0] == ':' && token[1] == 'M';
            bool counting = token[1] == 'S';
            if (token[3] != ' ' || !(busy || flag || mutex || counting)) {
                t.unknown += token;
                break;
            }
            t.count[token] += 1;
            pos += 4;
        }
        return t;
    }();
    return t;
}

/* The number of tokens whose second character is kind ('M' mutex, 'S' counting). */
static int sumOfKind(char kind)
{
    int n = 0;
    for (const auto &[token, count] : tokens().count) {
        if (token.size() == 4 && token[1] == kind) {
            n += count;
        }
    }
    return n;
}

static int countOf(const char *token)
{
    auto it = tokens().count.find(token);
    return it == tokens().count.end() ? 0 : it->second;
}

/* Bounds of a count for a task with the given period (ticks) and lateness. */
static void expectRate(const char *what, int got, double period, double late, double startTicks)
{
    int n3 = countOf(">F3 ");
    double minTicks = TIMER_PERIOD * n3;
    double maxTicks = TIMER_PERIOD * (n3 + 1);
    double low = (minTicks - startTicks) / (period + late) - 1;
    double high = maxTicks / period + 1;
    EXPECT_GE(got, low) << what << " over " << n3 << " timer periods";
    EXPECT_LE(got, high) << what << " over " << n3 << " timer periods";
}

/* ---- Checks of the one run ------------------------------------------------------------------------------ */

static void bannerThenHelloWorld()
{
    EXPECT_TRUE(run().timedOut) << "the program runs until it is stopped";
    EXPECT_EQ(run().err, "");
    EXPECT_EQ(tokens().banner.substr(0, 1), "\n");
    EXPECT_NE(tokens().banner.find("Vandrel"), std::string::npos) << tokens().banner;
    EXPECT_NE(tokens().banner.find("1.0.0"), std::string::npos) << tokens().banner;
    EXPECT_EQ(tokens().first, "HELLO WORLD!\n") << run().out.substr(0, 200);
}

static void onlyKnownTokensAndNoErrors()
{
    EXPECT_EQ(tokens().errors, 0) << run().out;
    EXPECT_EQ(tokens().unknown, "") << "cannot parse the stream there";
    for (const auto &[token, count] : tokens().count) {
        if (token[1] == 'S') {
            EXPECT_TRUE(token[0] == '1' || token[0] == '2') << "holders of the count-2 semaphore: " << token;
            EXPECT_TRUE(token[2] >= '1' && token[2] <= '3') << token;
        } else if (token[1] == 'F') {
            EXPECT_TRUE(token[2] == '2' || token[2] == '3' || token[2] == '6') << "flag token " << token;
        } else if (token[1] == 'P' || token[1] == 'M') {
            EXPECT_TRUE(token[2] >= '1' && token[2] <= '3') << token;
        }
    }
}

static void everyTaskReports()
{
    for (const char *token : {" P1 ", " P2 ", " P3 ", ":M1 ", ":M2 ", ":M3 ", ">F2 ", ">F3 ", ">F6 "}) {
        EXPECT_GT(tokens().count.count(token), 0u) << token << " never came";
    }
    for (char own : {'1', '2', '3'}) {
        EXPECT_GT(tokens().count.count(std::string("1S") + own + " ") + tokens().count.count(std::string("2S") + own + " "), 0u)
            << "counting task " << own << " never reported";
    }
}

static void tokenRates()
{
    int n3 = countOf(">F3 ");
    ASSERT_GE(n3, 10) << "a 32 s run sees at least ten timer periods";
    /* Busy tasks: 20 ticks from the counter value they saw; they start 0, 5 and 10 ticks in. */
    for (const char *busy : {" P1 ", " P2 ", " P3 "}) {
        expectRate(busy, countOf(busy), 20, ROUND_ROBIN_LATE, 10);
    }
    /* Software interrupt: 66 ticks from the counter value seen, priority 1 as well. */
    expectRate(">F6 ", countOf(">F6 "), 66, ROUND_ROBIN_LATE, 0);
    /* The first task sleeps 120 ticks per flag 2, after about 20 ticks of set-up. */
    expectRate(">F2 ", countOf(">F2 "), 120, 1, 20);
    /* One mutex holder at a time sleeps 40 ticks: a token per 40 ticks. Two counting
       holders at a time, 40 ticks each: a token per 20 ticks; they start 6 to 18 ticks in. */
    expectRate("mutex tokens", sumOfKind('M'), 40, 1, 0);
    expectRate("counting tokens", sumOfKind('S'), 20, 1, 18);
}

/* One run of 32 s serves every check: the program spins a processor all the time. */
TEST(DemoKernelTest, RunsThirtyTwoSeconds)
{
    {
        SCOPED_TRACE("banner, then HELLO WORLD!");
        bannerThenHelloWorld();
    }
    {
        SCOPED_TRACE("only known tokens, no error token");
        onlyKnownTokensAndNoErrors();
    }
    {
        SCOPED_TRACE("every task reports");
        everyTaskReports();
    }
    {
        SCOPED_TRACE("token rates");
        tokenRates();
    }
}
