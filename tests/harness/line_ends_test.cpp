/*
 * line_ends_test.cpp - the harness's line-end rule and its strict line splitting, on
 * which the program tests rely to see CR LF and bare line feeds.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

struct FaultCase {
    const char *name;
    std::string text;
    VtLineEnd end;
    const char *fault;   /* the start of the report; null when the text keeps the rule */
};

static void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineEndFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LineEndFault, ReportsTheFirstBreakOfTheRule)
{
    const FaultCase &c = GetParam();
    std::string fault = vt_lineEndFault(c.text, c.end);
    if (c.fault == nullptr) {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_EQ(fault.compare(0, std::string(c.fault).size(), c.fault), 0) << fault;
    }
}

static const FaultCase FAULT_CASES[] = {
    {"CrLfLines", "a\r\n\r\nb\r\n", VtLineEnd::CrLf, nullptr},
    {"CrLfCutBetweenTheTwo", "a\r\nb\r", VtLineEnd::CrLf, nullptr},
    {"CrLfUnendedLastLine", "a\r\nb", VtLineEnd::CrLf, nullptr},
    {"BareLineFeed", "a\r\nb\nc\r\n", VtLineEnd::CrLf,
     "a line feed without a carriage return before it at byte 4, in \"b\\n\""},
    {"LineFeedFirst", "\na\r\n", VtLineEnd::CrLf, "a line feed without a carriage return before it at byte 0"},
    {"LineFeedThenReturn", "a\n\r", VtLineEnd::CrLf, "a line feed without a carriage return before it at byte 1"},
    {"ReturnInALine", "a\rb\r\n", VtLineEnd::CrLf,
     "a carriage return without a line feed after it at byte 1, in \"a\\rb\\r\\n\""},
    {"DoubledReturn", "a\r\r\n", VtLineEnd::CrLf, "a carriage return without a line feed after it at byte 1"},
    {"LfLines", "\na\n\nb\n", VtLineEnd::Lf, nullptr},
    {"LfWithCrLf", "a\nb\r\n", VtLineEnd::Lf, "a carriage return at byte 3, in \"b\\r\\n\""},
    {"LfWithReturnAtTheEnd", "a\n\r", VtLineEnd::Lf, "a carriage return at byte 2"},
};

INSTANTIATE_TEST_SUITE_P(Harness, LineEndFault, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(info.param.name);
                         });

/* Split at the given line end only: a line with another end keeps it in its text. */
TEST(HarnessLines, SplitAtTheirOwnLineEndOnly)
{
    const std::string text = "a\r\nb\nc\r\n\r\nd";
    EXPECT_EQ(vt_lines(text, VtLineEnd::CrLf), (std::vector<std::string>{"a", "b\nc", "", "d"}));
    EXPECT_EQ(vt_lines(text, VtLineEnd::Lf), (std::vector<std::string>{"a\r", "b", "c\r", "\r", "d"}));
    EXPECT_EQ(vt_lines(text), (std::vector<std::string>{"a", "b", "c", "", "d"})) << "lenient";
}

/* Each complete line gets the time of the read that brought its line feed. */
TEST(HarnessLines, TimedLinesTakeTheTimeOfTheirLineFeed)
{
    VtResult r;
    r.out = "ab\r\ncd\r\nef\nx";
    r.outArrivals = {{3, 10}, {4, 20}, {12, 30}, {13, 40}};
    r.elapsedMs = 50;
    std::vector<VtTimedLine> lines = vt_timedLines(r, VtLineEnd::CrLf);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ab");
    EXPECT_EQ(lines[0].ms, 20) << "the line feed came with the second read";
    EXPECT_EQ(lines[1].text, "cd");
    EXPECT_EQ(lines[1].ms, 30);
}
