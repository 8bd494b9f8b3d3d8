// The library's lines: on standard output by default, each to the caller's
// sink with its level once one is registered, and back to standard output
// when the sink is taken away.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "kesto_com.h"
#include "melvo_com.h"
#include "melvo_log.h"

namespace {

using Lines = std::vector<std::pair<melvo_log_level, std::string>>;

// The context pointer must be the Lines vector given at registration. The text is copied into a
// std::string, so an entry stays valid after the callback returns.
void collect(melvo_log_level level, const char *line, void *context)
{
    static_cast<Lines *>(context)->emplace_back(level, line);
}

class LogSink : public ::testing::Test {
protected:
    void SetUp() override { kesto_com_state_reset(); }
    // The sinks registered here point at locals of the test body, so none may stay registered once
    // that body has returned.
    void TearDown() override { melvo_log_set_sink(nullptr, nullptr); }

    // What a call printed on standard output.
    template <typename F> std::string stdout_of(F call)
    {
        // Text still buffered from before the call is pushed out first, so that it is not taken
        // for the call's own output.
        fflush(stdout);
        testing::internal::CaptureStdout();
        call();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(LogSink, DefaultPrintsEachLineOnStandardOutput)
{
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(kesto_com_close(), -1); }),
              "ERROR: kesto_com_close: kesto not connected\n");
}

TEST_F(LogSink, SinkGetsEachLineWithItsLevelAndNothingReachesStandardOutput)
{
    Lines lines;
    melvo_log_set_sink(collect, &lines);
    std::string out = stdout_of([] {
        EXPECT_EQ(kesto_com_close(), -1);
        EXPECT_EQ(kesto_com_open(CNX_COM_SPI, "/nonexistent/melvo-spidev"), -1);
    });
    EXPECT_EQ(out, "");
    // At least three lines: the close error, something from the open attempt and its final error.
    // The assertion also guards lines[0] and back(), which need a non-empty vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(MELVO_LOG_ERROR, std::string("ERROR: kesto_com_close: kesto not connected")));
    EXPECT_EQ(lines.back(), std::make_pair(MELVO_LOG_ERROR, std::string("ERROR: kesto_com_open: Failed to connect "
                                                                          "to kesto radio on /nonexistent/melvo-spidev")));
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].second.find('\n'), std::string::npos) << lines[i].second;
        EXPECT_EQ(lines[i].first, lines[i].second.rfind("ERROR", 0) == 0 ? MELVO_LOG_ERROR : MELVO_LOG_INFO)
            << lines[i].second;
    }
}

// The text a syslog-like sink logs: the line without its level word.
TEST(LogText, IsTheLineWithoutItsLevelWord)
{
    // A known level word goes together with its colon and space, but "ERROR(" loses just the word
    // and keeps the parenthesis. An unknown prefix such as "KESTO:" is part of the text and stays.
    const struct {
        const char *line;
        const char *text;
    } cases[] = {
        {"ERROR: kesto_com_close: kesto not connected", "kesto_com_close: kesto not connected"},
        {"WARNING: no answer", "no answer"},
        {"INFO: Configuring TTY", "Configuring TTY"},
        {"DEBUG: byte 0x12", "byte 0x12"},
        {"ERROR(cnx_com_w:39): wrong communication type", "(cnx_com_w:39): wrong communication type"},
        {"INFO:", ""},
        {"Opening USB communication interface", "Opening USB communication interface"},
        {"KESTO: PRAM version: 1", "KESTO: PRAM version: 1"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(melvo_log_text(c.line), c.text) << c.line;
}

// A sink that logs the level itself gets each line's text without it, the
// line it is given unchanged.
TEST_F(LogSink, SinkTakesTheTextOfALibraryLine)
{
    std::vector<std::string> texts;
    melvo_log_set_sink(
        [](melvo_log_level level, const char *line, void *context) {
            auto *out = static_cast<std::vector<std::string> *>(context);
            out->push_back(std::to_string(level) + "|" + line + "|" + melvo_log_text(line));
        },
        &texts);
    EXPECT_EQ(kesto_com_close(), -1);
    // The two literals join into one expected entry. Its leading 3 is the numeric value of the
    // error level.
    EXPECT_EQ(texts, std::vector<std::string>{"3|ERROR: kesto_com_close: kesto not connected|"
                                              "kesto_com_close: kesto not connected"});
}

TEST_F(LogSink, NullSinkPutsTheDefaultBack)
{
    Lines lines;
    melvo_log_set_sink(collect, &lines);
    // The context is still the vector here, which shows that a null sink alone ends the
    // collecting.
    melvo_log_set_sink(nullptr, &lines);
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(kesto_com_close(), -1); }),
              "ERROR: kesto_com_close: kesto not connected\n");
    EXPECT_TRUE(lines.empty());
}

} // namespace
