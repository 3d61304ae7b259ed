/*
 * format_fuzz.cpp - the service layer's format engine against a model of its rules.
 *
 * The input is a format (up to the first NUL byte) followed by argument words, 8 bytes
 * each; words beyond the input take values from a table of edge values. The model below
 * is written from the engine's rules, not from its code: it walks the format once, says
 * which words each directive takes, and what the output must be. Words that the model
 * gives to a string directive are replaced by the address of one of a few test strings
 * (or by null, which prints "(null)"), so the engine never reads a wild address unless it
 * disagrees with the model about which word is a string.
 *
 * The argument array is allocated with exactly as many words as the model says the
 * format takes, so an engine that reads one word too many trips AddressSanitizer.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svc_int.h"

/* The service layer's heap bounds belong to the program; this one has no heap. */
uint8_t *heapFirst_g;
uint8_t *heapLast_g;

/* ---- Local definitions ----------------------------------------------------------------- */

/** Longest format taken from one input. */
static const std::size_t MAX_FORMAT = 256;

/** Word values used when the input has no bytes left for a word. */
static const std::uintptr_t EDGE_WORDS[] = {
    0,          1,          7,          10,          42,          255,
    0x105,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,  0xFFFFFFD6,  0x1234ABCD,
    0x100000000ull, 0xFFFFFFFF00000005ull, 0x8000000000000000ull, 9,
};

/** The strings that a string directive's word selects (index = word mod count; 0 is null). */
static const char *const TEST_STRINGS[] = {
    nullptr, "", "a", "line\nfeed", "%d%s%%", "\n", "\r\n", "tab\tand\x80\xff high",
    "twenty-five characters!!",
};
static const std::size_t TEST_STRING_COUNT = sizeof TEST_STRINGS / sizeof TEST_STRINGS[0];

/* ---- The model ------------------------------------------------------------------------- */

struct ModelResult {
    std::string out;
    std::size_t words = 0;            /* words the format takes */
    std::vector<std::size_t> strings; /* indices of the words taken by a string directive */
};

static void modelText(std::string &out, const char *s)
{
    if (s == nullptr) {
        out += "(null)";
        return;
    }
    for (; *s != '\0'; ++s) {
        if (*s == '\n') {
            out += '\r';
        }
        out += *s;
    }
}

static void modelNumber(std::string &out, std::uint32_t v, unsigned base, bool upper, unsigned width,
                        char fill)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string d;
    do {
        d.insert(d.begin(), digits[v % base]);
        v /= base;
    } while (v != 0);
    if (width > d.size()) {
        out.append(width - d.size(), fill);
    }
    out += d;
}

/*
 * Runs the rules over fmt. With words null it only finds out which words the format
 * takes (that does not depend on their values); otherwise it also builds the output.
 */
static ModelResult model(const std::string &fmt, const std::uintptr_t *words)
{
    ModelResult r;
    std::size_t p = 0;
    auto at = [&](std::size_t k) { return k < fmt.size() ? fmt[k] : '\0'; };
    auto word = [&](std::size_t k) { return words != nullptr ? words[k] : 0; };
    while (at(p) != '\0') {
        char c = at(p++);
        if (c != '%') {
            if (c == '\n') {
                r.out += '\r';
            }
            r.out += c;
            continue;
        }
        if (at(p) == '\0') {
            break;                        /* a final percent sign takes no word */
        }
        if (at(p) == '%') {
            r.out += '%';
            ++p;
            continue;
        }
        std::size_t valueIndex = r.words++;
        unsigned width = 0;
        char fill = ' ';
        char cur = at(p);
        if (cur >= '1' && cur <= '9') {
            width = static_cast<unsigned>(cur - '0');
            cur = at(++p);
        } else {
            if (cur == ' ' || cur == '0' || cur == '.') {
                fill = cur == ' ' ? ' ' : '0';
                cur = at(++p);
            }
            if (cur >= '1' && cur <= '9') {
                width = static_cast<unsigned>(cur - '0');
                cur = at(++p);
            } else if (cur == '*') {
                width = static_cast<unsigned>(word(r.words++) % 256);
                cur = at(++p);
            }
        }
        if (cur == 'h' || cur == 'l') {
            cur = at(++p);
        }
        if (cur == '\0') {
            break;                        /* cut short inside the directive */
        }
        ++p;
        std::uint32_t low = static_cast<std::uint32_t>(word(valueIndex) & 0xFFFFFFFFu);
        switch (cur) {
        case 'd':
        case 'i': {
            std::int64_t v = static_cast<std::int32_t>(low);
            if (v < 0) {
                r.out += '-';
                v = -v;
            }
            modelNumber(r.out, static_cast<std::uint32_t>(v), 10, false, width, fill);
            break;
        }
        case 'u': modelNumber(r.out, low, 10, false, width, fill); break;
        case 'o': modelNumber(r.out, low, 8, false, width, fill); break;
        case 'x': modelNumber(r.out, low, 16, false, width, fill); break;
        case 'X': modelNumber(r.out, low, 16, true, width, fill); break;
        case 'c': r.out += static_cast<char>(low & 0xFF); break;
        case 's':
            r.strings.push_back(valueIndex);
            modelText(r.out, reinterpret_cast<const char *>(word(valueIndex)));
            break;
        default: break;                   /* unknown letter: nothing, the word stays taken */
        }
    }
    return r;
}

/* ---- The engine's output ------------------------------------------------------------- */

static std::string engineOut_g;

static int capture(int ch)
{
    engineOut_g += static_cast<char>(ch);
    return 1;
}

static std::string printable(const std::string &s)
{
    std::string r;
    char hex[8];
    for (unsigned char ch : s) {
        if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
            r += static_cast<char>(ch);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            r += hex;
        }
    }
    return r;
}

/* ---- Entry ------------------------------------------------------------------------------ */

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t fmtLen = 0;
    while (fmtLen < size && fmtLen < MAX_FORMAT && data[fmtLen] != 0) {
        ++fmtLen;
    }
    std::string fmt(reinterpret_cast<const char *>(data), fmtLen);
    std::size_t wordStart = fmtLen < size ? fmtLen + 1 : size;

    ModelResult shape = model(fmt, nullptr);
    std::uintptr_t *words =
        static_cast<std::uintptr_t *>(std::malloc(shape.words * sizeof(std::uintptr_t)));
    for (std::size_t k = 0; k < shape.words; ++k) {
        std::size_t at = wordStart + 8 * k;
        if (at + 8 <= size) {
            std::uint64_t v = 0;
            std::memcpy(&v, data + at, 8);
            words[k] = static_cast<std::uintptr_t>(v);
        } else {
            words[k] = EDGE_WORDS[k % (sizeof EDGE_WORDS / sizeof EDGE_WORDS[0])];
        }
    }
    for (std::size_t k : shape.strings) {
        words[k] = reinterpret_cast<std::uintptr_t>(TEST_STRINGS[words[k] % TEST_STRING_COUNT]);
    }

    ModelResult expect = model(fmt, words);
    engineOut_g.clear();
    formatOut_g = capture;
    std::string fmtZ = fmt;  /* a NUL-terminated copy of its own */
    svc_format(fmtZ.c_str(), words);

    if (engineOut_g != expect.out) {
        std::fprintf(stderr, "format engine differs from its rules\n  format: \"%s\"\n",
                     printable(fmt).c_str());
        for (std::size_t k = 0; k < shape.words; ++k) {
            std::fprintf(stderr, "  word %zu: 0x%llx\n", k, static_cast<unsigned long long>(words[k]));
        }
        std::fprintf(stderr, "  expected: \"%s\"\n  engine:   \"%s\"\n", printable(expect.out).c_str(),
                     printable(engineOut_g).c_str());
        std::abort();
    }
    std::free(words);
    return 0;
}
