/*
 * chargen_line_test.cpp - the character generator's lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "chargen_line.h"

// Checks the generator's text lines by their start character: the exact first two lines, the wrap
// at the end of the printable range, and the period after which lines repeat. The tests get each
// line through this helper and step from one start to the next with chargen_next, so both
// functions are checked against each other. The string is built up to the null character, which
// chargen_fill_line has to write into the extra byte of the buffer.
static std::string lineFrom(char start)
{
    char line[CHARGEN_LINE_CHARS + 1];
    chargen_fill_line(line, start);
    return std::string(line);
}

TEST(ChargenLine, FirstAndSecondLine)
{
    std::string first = lineFrom('!');
    ASSERT_EQ(first.size(), 59u);
    EXPECT_EQ(first.front(), '!');
    EXPECT_EQ(first.back(), '[');   /* 33 + 58 = 91 */
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(first[k], static_cast<char>(33 + k)) << k;
    }
    std::string second = lineFrom(chargen_next('!'));
    EXPECT_EQ(second.front(), static_cast<char>(34));
    EXPECT_EQ(second.back(), static_cast<char>(92));
}

TEST(ChargenLine, WrapsFromTildeToBang)
{
    struct Case {
        char c;
        char next;
    };
    const Case cases[] = {{'!', '"'}, {'}', '~'}, {'~', '!'}};
    for (const Case &c : cases) {
        EXPECT_EQ(chargen_next(c.c), c.next) << c.c;
    }
    std::string line = lineFrom('~');
    EXPECT_EQ(line.substr(0, 3), "~!\"");
    /* Every character is printable and follows its predecessor in the cycle. */
    for (char start = '!';; start = chargen_next(start)) {
        std::string l = lineFrom(start);
        for (size_t k = 1; k < l.size(); ++k) {
            ASSERT_EQ(l[k], chargen_next(l[k - 1])) << "line from " << start << " at " << k;
            ASSERT_TRUE(l[k] >= '!' && l[k] <= '~');
        }
        // The test stands after the checks so that the line from '~' is covered too; chargen_next
        // then wraps to '!', so a plain upper bound on start would never end the loop.
        if (start == '~') {
            break;
        }
    }
}

TEST(ChargenLine, PeriodIs94Lines)
{
    char start = '!';
    std::string first = lineFrom(start);
    for (int n = 1; n <= 94; ++n) {
        start = chargen_next(start);
        // The characters 33 to 126 are 94 starts, so steps 1 to 93 must each give a different line
        // and only step 94 comes back to '!'.
        if (n < 94) {
            EXPECT_NE(lineFrom(start), first) << n;
        }
    }
    EXPECT_EQ(lineFrom(start), first);
}
