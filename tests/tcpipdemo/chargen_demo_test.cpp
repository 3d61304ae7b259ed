/*
 * chargen_demo_test.cpp - demo_tcpip_chargen end to end, and two clients of one server.
 */
#include <gtest/gtest.h>

#include <string>

#include "chargen_stream.h"
#include "harness.h"
#include "two_clients.h"

/* ---- Tests ---------------------------------------------------------------------------------- */

/* Start-up text: the banner line between empty lines, then the start line and an empty line. */
static const char START_LINE[] = "starting chargen sink in a few seconds...\n\n";

TEST(ChargenDemo, BannerStartLineThenTheStreamFromBang)
{
    VtOptions options;
    options.timeoutMs = 9000;   /* 5 s pause, then the stream */
    VtResult r = vt_runProgram("demo_tcpip_chargen", options);
    EXPECT_TRUE(r.timedOut) << "the program never ends by itself: " << r.out;
    EXPECT_EQ(r.err.find("ASSERTION FAILED"), std::string::npos) << r.err;

    // An empty output must stop the test here, since r.out[0] and the search from index 1 both
    // need at least one character.
    ASSERT_GE(r.out.size(), 1u);
    EXPECT_EQ(r.out[0], '\n') << "an empty line before the banner";
    std::string::size_type bannerEnd = r.out.find('\n', 1);
    ASSERT_NE(bannerEnd, std::string::npos) << r.out;
    std::string banner = r.out.substr(1, bannerEnd - 1);
    EXPECT_NE(banner.find("Vandrel"), std::string::npos) << banner;
    EXPECT_NE(banner.find("1.0.0"), std::string::npos) << banner;
    // bannerEnd is the index of the banner's own line feed, so the two characters compared are
    // that one and the empty line's. A match also proves that startAt lies within the text, which
    // the next compare needs because it throws for a position past the end.
    ASSERT_EQ(r.out.compare(bannerEnd, 2, "\n\n"), 0) << "an empty line after the banner: " << r.out;
    std::string::size_type startAt = bannerEnd + 2;
    // sizeof counts the terminating null, hence the - 1 here and in the substr below.
    ASSERT_EQ(r.out.compare(startAt, sizeof START_LINE - 1, START_LINE), 0) << r.out.substr(0, 200);

    std::string stream = r.out.substr(startAt + sizeof START_LINE - 1);
    // A line is 59 characters, a line feed and a carriage return, so ten lines are 610 bytes.
    // Without this floor an empty stream would pass the loop below.
    EXPECT_GE(stream.size(), 10u * 61) << "at least ten lines within the time";
    for (std::string::size_type i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(stream[i], chargen_stream_byte(i)) << "at byte " << i << " of the stream";
    }
    RecordProperty("stream_bytes", static_cast<int>(stream.size()));
}

TEST(ChargenDemo, TwoClientsEachStartAtBang)
{
    VtOptions options;
    options.timeoutMs = 20000;
    options.stopOnStderr = "ASSERTION FAILED";
    VtResult r = vt_runKernel(tcpt_twoClients, nullptr, 1, options);
    // tcpt_fail ends the child with code 1 after writing its reason, so a mismatch prints both
    // outputs.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("done: "), std::string::npos) << r.out;
}
