/* The real build/bin/zorv-sip with the real engine, driven through its
 * standard streams. No "start" reaches an exchange, so no network is
 * involved. */
#include "engine_process.h"
#include "process_runner.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>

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

TEST(Process, LongLineIsDroppedWhole) {
    /* An unknown word, then "state" past the 4095th byte: one complaint about
     * the long line, no snapshot, and "quit" on the next line still ends it. */
    std::string line = std::string(4095, 'x') + "state\t" + std::string(899, 'y');
    process_result run = run_engine(line + "\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "1 regel te lang, genegeerd: xxxxxxxxxxxxxxxx\n");
    EXPECT_EQ(run.out, ready + "\n" + bye + "\n");
}

/* Bad bytes in every field of every command, and lines too long: whatever
 * the engine makes of them, standard output holds only JSON events in
 * well-formed UTF-8, and standard error only "level text" lines. */
TEST(Process, HostileLinesLeaveOnlyJsonAndLogLines) {
    const std::string bad = "\xff\xc3\x28\xed\xa0\x80\x1b[31m\"\\";
    std::string input;
    for (const char *word : {"stop", "dnd", "call", "mute", "hold", "digit", "xfer", "use",
                             "devices", "state", "answer", "decline", "hangup", bad.c_str()}) {
        input += std::string(word) + "\t" + bad + "\t" + bad + "\n";
    }
    input += "state\t" + std::string(5000, '\xff') + "\n";
    input += "start\t7\t" + bad + "\t" + bad + "\t" + bad + ".invalid\t5061\t-\t0\n";
    input += "state\n";
    engine_process engine(ZORV_SIP_BINARY);
    engine.send(input);
    json_event done;
    EXPECT_TRUE(engine.next("done", &done, 30000)) << engine.err();
    engine.send("quit");
    EXPECT_EQ(engine.finish(30000), 0);
    /* The stack's plain start-up lines come before its first event. */
    std::string events;
    for (const std::string &line : split_lines(engine.out())) {
        if (line.rfind("{", 0) == 0 || line.find(" stack ") == std::string::npos) {
            events += line + "\n";
        }
    }
    std::string why;
    EXPECT_TRUE(all_lines_are_json_events(events, &why)) << why << engine.out();
    for (const std::string &line : split_lines(engine.err())) {
        EXPECT_TRUE(!line.empty() && isdigit((unsigned char)line[0]) &&
                    line.find(' ') == line.find_first_not_of("0123456789"))
            << line;
    }
}

TEST(Process, StopSignalsEndItLikeQuit) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        engine_process engine(ZORV_SIP_BINARY);
        json_event ev;
        ASSERT_TRUE(engine.next("ready", &ev));
        engine.signal(sig);
        EXPECT_TRUE(engine.next("bye", &ev)) << "signal " << sig;
        EXPECT_EQ(engine.wait_exit(), 0) << "signal " << sig;
    }
}

TEST(Process, AReaderGoneEndsItLikeQuit) {
    engine_process engine(ZORV_SIP_BINARY);
    json_event ev;
    ASSERT_TRUE(engine.next("ready", &ev));
    engine.stop_reading_events();
    /* Its answer cannot be written: the process ends with status 0 instead
     * of dying of SIGPIPE or running on for nobody. */
    engine.send("state");
    EXPECT_EQ(engine.wait_exit(), 0);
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
