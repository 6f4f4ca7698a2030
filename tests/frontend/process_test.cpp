/* The real build/bin/zorv-sip with the real engine, driven through its
 * standard streams. No "start" is sent, so no SIP stack and no network is
 * involved. */
#include "process_runner.h"

#include <gtest/gtest.h>

namespace {

const std::string ready = "{\"ev\":\"ready\"}";
const std::string bye = "{\"ev\":\"bye\"}";

process_result run_engine(const std::string &input) {
    process_result run = run_process({ZORV_SIP_BINARY}, input);
    EXPECT_FALSE(run.timed_out);
    return run;
}

TEST(Process, ReadyFirstByeLastAndStatusZero) {
    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        {"quit", "quit\n"},
        {"end of input", ""},
        {"end of input after a command", "refresh\n"},
        {"quit with fields, later lines unread", "quit\tnu\nstate\n"},
    };
    for (const auto &c : cases) {
        process_result run = run_engine(c.input);
        EXPECT_EQ(run.exit_status, 0) << c.name;
        EXPECT_EQ(run.out, ready + "\n" + bye + "\n") << c.name;
    }
}

TEST(Process, StateGivesOneSnapshotOfTheExactShape) {
    process_result run = run_engine("state\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], ready);
    bool three_decimals = false;
    EXPECT_EQ(without_time(lines[1], &three_decimals),
              "{\"ev\":\"snapshot\",\"t\":T,\"registered\":0,\"phase\":0,\"outgoing\":0,"
              "\"id\":\"\",\"number\":\"\",\"name\":\"\",\"answered_at\":0,\"muted\":0,"
              "\"held\":0,\"ringback\":0,\"sent\":\"\"}");
    EXPECT_TRUE(three_decimals) << lines[1];
    EXPECT_EQ(lines[2], bye);
}

TEST(Process, UnknownWordsGiveTheComplaintAndNothingElse) {
    process_result run = run_engine("hello\nState\nstate \nstart\t1\tu\tp\td\t5061\t-\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "1 onbekende opdracht: hello\n"
                       "1 onbekende opdracht: State\n"
                       "1 onbekende opdracht: state \n"
                       "1 onbekende opdracht: start\n");
    EXPECT_EQ(run.out, ready + "\n" + bye + "\n");
}

TEST(Process, SkippedLinesWriteNothing) {
    process_result run = run_engine("\n\r\n\r\n\tstate\n\t\t\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, ready + "\n" + bye + "\n");
}

TEST(Process, CrLfLinesActLikeLfLines) {
    process_result run = run_engine("state\r\nquit\r\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1].rfind("{\"ev\":\"snapshot\",", 0), 0u);
    EXPECT_EQ(lines[2], bye);
}

TEST(Process, LongLineIsCutIntoTwoCommandLines) {
    /* 4095 bytes of an unknown word, then "state" and padding fields as the
     * remaining 905 bytes: one complaint and one snapshot. */
    std::string first(4095, 'x');
    std::string second = "state\t" + std::string(899, 'y');
    ASSERT_EQ(first.size() + second.size(), 5000u);
    process_result run = run_engine(first + second + "\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "1 onbekende opdracht: " + first + "\n");
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1].rfind("{\"ev\":\"snapshot\",", 0), 0u);
}

TEST(Process, EveryOutputLineIsJson) {
    process_result run =
        run_engine("state\nmute\t1\nhold\t1\ndigit\t5\nanswer\nhangup\nstate\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    std::string why;
    EXPECT_TRUE(all_lines_are_json_events(run.out, &why)) << why << run.out;
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), ready);
    EXPECT_EQ(lines.back(), bye);
}

} // namespace
