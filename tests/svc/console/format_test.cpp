/*
 * format_test.cpp - the format engine, driven directly into a buffer (no kernel runs).
 *
 * One table holds the engine's own rules; a differential test compares generated formats
 * with the host's snprintf for the directives whose meaning is the same.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "svc_int.h"

uint8_t *heapFirst_g;
uint8_t *heapLast_g;

/* Runs the engine into a buffer; the result keeps NUL characters that %c wrote. */
static std::string format(const char *fmt, const std::vector<std::uintptr_t> &words)
{
    static char buf[4096];
    std::vector<std::uintptr_t> args = words;
    args.resize(words.size() + 4, 0xBADBADu);  /* what an engine reading too far would print */
    sprintfPtr_g = buf;
    formatOut_g = svc_bufferPutChar;
    svc_format(fmt, args.data());
    return std::string(buf, static_cast<std::size_t>(sprintfPtr_g - buf));
}

static std::uintptr_t w(const char *s)
{
    return reinterpret_cast<std::uintptr_t>(s);
}

static std::uintptr_t neg(std::int32_t v)
{
    return static_cast<std::uint32_t>(v);
}

/* ---- The engine's rules as one table --------------------------------------------------------- */

struct FormatCase {
    const char *fmt;
    std::vector<std::uintptr_t> words;
    std::string expect;
};

static const FormatCase FORMAT_CASES[] = {
    /* widths and fills */
    {"%5d", {neg(-42)}, "-   42"},
    {"%05d", {neg(-42)}, "-00042"},
    {"%05u", {42}, "00042"},
    {"%02x", {255}, "ff"},
    {"%02X", {10}, "0A"},
    {"%.3d", {7}, "007"},
    {"% 4i", {7}, "   7"},
    {"%x", {0}, "0"},
    {"%o", {8}, "10"},
    {"%9u", {0xFFFFFFFFu}, "4294967295"},
    {"%o", {0xFFFFFFFFu}, "37777777777"},
    {"%X", {0xDEADBEEFu}, "DEADBEEF"},
    /* '*' takes the value first, then the width's low 8 bits */
    {"%*d", {7, 3}, "  7"},
    {"%0*d", {7, 3}, "007"},
    {"%*d", {7, 0x105}, "    7"},
    {"%.*x", {255, 4}, "00ff"},
    {"%*d|%d", {7, 0, 9}, "7|9"},
    /* a single width digit; anything else is the conversion letter */
    {"%10d", {5}, "d"},
    {"%-5d", {5}, "5d"},
    {"%lu", {42}, "42"},
    {"%hd", {5}, "5"},
    {"%lld", {5}, "d"},
    {"%0%d", {1, 2}, "d"},
    /* doubled percent, unknown letters */
    {"%%%i", {3}, "%3"},
    {"%q%d", {1, 2}, "2"},
    {"100%%", {}, "100%"},
    /* the words' widths: low 32 bits, low byte, whole address */
    {"%d", {neg(INT_MIN)}, "-2147483648"},
    {"%i", {~std::uintptr_t{0}}, "-1"},
    {"%x", {static_cast<std::uintptr_t>(0x1000000ABull)}, "ab"},
    {"%u", {static_cast<std::uintptr_t>(0x700000005ull)}, "5"},
    {"%c", {0x141}, "A"},
    {"%c", {0}, std::string(1, '\0')},
    {"%s", {w("abc")}, "abc"},
    {"%s", {0}, "(null)"},
    {"%5s|%05c", {w("ab"), 'x'}, "ab|x"},
    /* line feeds */
    {"a\nb", {}, "a\r\nb"},
    {"%s", {w("x\ny\n")}, "x\r\ny\r\n"},
    {"%c", {10}, "\n"},
    {"number: %i\n", {12}, "number: 12\r\n"},
    {"%s", {w("50% off %d")}, "50% off %d"},
    /* the format ends inside a directive: the output ends there */
    {"ab%", {}, "ab"},
    {"a%5", {1}, "a"},
    {"a%0", {1}, "a"},
    {"a%l", {1}, "a"},
    {"a%05l", {1}, "a"},
    {"a%*", {1, 2}, "a"},
    {"", {}, ""},
    /* several directives take their words in order */
    {"%d %s %c %x", {neg(-1), w("two"), '3', 0x44}, "-1 two 3 44"},
};

static void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << '"' << c.fmt << '"';
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, Output)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(format(c.fmt, c.words), c.expect) << "format \"" << c.fmt << "\"";
}

INSTANTIATE_TEST_SUITE_P(Rules, FormatTable, ::testing::ValuesIn(FORMAT_CASES));

/* ---- Differential test against the host's snprintf --------------------------------------------- */

static std::string hostFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string hostFormat(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, static_cast<std::size_t>(n));
}

/*
 * One generated directive: the engine's text and words, and what the host prints for
 * the same meaning. The engine's ' ' flag is the host's default space fill, '*' takes
 * the value before the width, and a negative number's sign never counts towards the
 * width, so the host formats its magnitude behind a '-'.
 */
struct Directive {
    std::string fmt;
    std::vector<std::uintptr_t> words;
    std::string expect;
};

static Directive makeDirective(std::mt19937_64 &rng)
{
    static const char CONVERSIONS[] = "diuxXocs";
    static const char *const STRINGS[] = {"", "a", "hello", "tab\there", "x%dy", "0123456789abcdef"};
    Directive d;
    char conv = CONVERSIONS[rng() % 8];
    std::uint64_t raw = rng();
    /* values near the edges as often as anywhere */
    switch (rng() % 4) {
    case 0: raw = (raw & ~0xFFFFFFFFull) | (rng() % 20); break;
    case 1: raw = (raw & ~0xFFFFFFFFull) | (0x80000000u - 10 + rng() % 20); break;
    case 2: raw = (raw & ~0xFFFFFFFFull) | (0xFFFFFFFFu - rng() % 20); break;
    default: break;
    }
    auto word = static_cast<std::uintptr_t>(raw);
    auto low = static_cast<std::uint32_t>(raw);

    if (conv == 'c') {
        d.fmt = "%c";
        d.words = {word};
        d.expect = std::string(1, static_cast<char>(low & 0xFF));
        return d;
    }
    if (conv == 's') {
        const char *s = STRINGS[rng() % 6];
        d.fmt = "%s";
        d.words = {reinterpret_cast<std::uintptr_t>(s)};
        d.expect = hostFormat("%s", s);
        return d;
    }

    std::string flag;
    std::string hostFlag;
    switch (rng() % 3) {
    case 0: break;
    case 1: flag = " "; break;
    default: flag = "0"; hostFlag = "0"; break;
    }
    int width = 0;
    bool star = false;
    switch (rng() % 3) {
    case 0: break;
    case 1: width = 1 + static_cast<int>(rng() % 9); break;
    default: star = true; width = static_cast<int>(rng() % 16); break;
    }
    std::string length = rng() % 4 == 0 ? (rng() % 2 ? "l" : "h") : "";

    d.fmt = "%" + flag;
    if (star) {
        d.fmt += "*";
    } else if (width > 0) {
        d.fmt += std::to_string(width);
    }
    d.fmt += length + conv;
    d.words = {word};
    if (star) {
        /* high garbage above the low 8 bits of the width word */
        d.words.push_back(static_cast<std::uintptr_t>((rng() & ~std::uint64_t{0xFF}) | static_cast<unsigned>(width)));
    }

    std::string hostFmt = "%" + hostFlag + "*" + (conv == 'd' || conv == 'i' ? "u" : std::string(1, conv));
    if ((conv == 'd' || conv == 'i') && static_cast<std::int32_t>(low) < 0) {
        d.expect = "-" + hostFormat(hostFmt.c_str(), width, 0u - low);
    } else {
        d.expect = hostFormat(hostFmt.c_str(), width, low);
    }
    return d;
}

TEST(FormatDifferential, GeneratedFormatsMatchTheHost)
{
    std::mt19937_64 rng(0x5eed2026);
    static const char *const TEXTS[] = {"", " ", "a", ": ", "[x]", "--", "\n"};
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string fmt;
        std::vector<std::uintptr_t> words;
        std::string expect;
        int count = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < count; ++k) {
            const char *text = TEXTS[rng() % 7];
            fmt += text;
            expect += std::string(text) == "\n" ? "\r\n" : text;
            if (rng() % 8 == 0) {
                fmt += "%%";
                expect += "%";
            }
            Directive d = makeDirective(rng);
            fmt += d.fmt;
            words.insert(words.end(), d.words.begin(), d.words.end());
            expect += d.expect;
        }
        ASSERT_EQ(format(fmt.c_str(), words), expect) << "format \"" << fmt << "\"";
        ++compared;
    }
    EXPECT_EQ(compared, 20000);
}
