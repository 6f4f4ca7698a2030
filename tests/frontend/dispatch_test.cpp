/* The real command reader (frontend/main.cpp) built against the recording
 * engine and run as a process: each case feeds command lines and compares
 * the engine calls and complaints, which both arrive on standard error in
 * the order they happened. */
#include "process_runner.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every run's standard error opens with the init record and closes with the shutdown record. The
// recording engine's zorv_sip_init writes the first one and also turns on the echo, so no engine
// call can show up before it.
const std::string head = "engine init user_agent=\"Quillane (pc)\"\n";
const std::string tail = "engine shutdown\n";

// Holds one case: name labels its failures, input is fed whole to standard input, and calls must
// match standard error exactly.
struct dispatch_case {
    const char *name;
    std::string input;
    std::string calls; /* standard error between init and shutdown */
};

// Standard output must hold exactly the ready and bye events, so no case may write another event.
// An ASSERT inside this void helper returns only from the helper, so the callers' loops still run
// their later cases.
void expect_dispatch(const dispatch_case &c) {
    process_result run = run_process({ZORV_SIP_RECORDING_BINARY}, c.input);
    ASSERT_FALSE(run.timed_out) << c.name;
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(run.err, head + c.calls + tail) << c.name;
    EXPECT_EQ(run.out, "{\"ev\":\"ready\"}\n{\"ev\":\"bye\"}\n") << c.name;
}

// Fields are split on tabs and passed through without trimming. In the last case the third field
// "extra" is dropped and the spaces around 12 are kept. The é in "use" reaches the engine as the
// two bytes c3 a9, shown as \xNN by the recording engine's quoting.
TEST(Dispatch, EachWordMakesItsOneEngineCall) {
    const dispatch_case cases[] = {
        {"refresh", "refresh\n", "engine refresh\n"},
        {"net", "net\n", "engine network_changed\n"},
        {"answer", "answer\n", "engine answer\n"},
        {"decline", "decline\n", "engine decline\n"},
        {"hangup", "hangup\n", "engine hangup\n"},
        {"call", "call\tapp-7\t06 123\n", "engine call id=\"app-7\" number=\"06 123\"\n"},
        {"call without id", "call\t\t0612345678\n", "engine call id=\"\" number=\"0612345678\"\n"},
        {"call alone", "call\n", "engine call id=\"\" number=\"\"\n"},
        {"xfer", "xfer\t0201234567\n", "engine transfer \"0201234567\"\n"},
        {"use", "use\tMic \xc3\xa9\tLuidspreker\n",
         "engine set_devices input=\"Mic \\xc3\\xa9\" output=\"Luidspreker\"\n"},
        {"use alone", "use\n", "engine set_devices input=\"\" output=\"\"\n"},
        {"fields pass untrimmed", "xfer\t 12 \textra\n", "engine transfer \" 12 \"\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// The stop token clamps at the 64-bit limits and dnd at the 32-bit limits. The parsing skips
// leading spaces, takes a sign, and stops at the first non-digit, so "  +12abc" gives 12. No value
// is turned into 0 or 1: hold 3 reaches the engine as 3.
TEST(Dispatch, NumbersReadLikeAtoiAndClampAtTheTypeLimits) {
    const dispatch_case cases[] = {
        {"stop without token", "stop\n", "engine stop token=0\n"},
        {"stop ignores further fields", "stop\t-17\t99\n", "engine stop token=-17\n"},
        {"stop spaces, sign, trailing text", "stop\t  +12abc\n", "engine stop token=12\n"},
        {"stop no digits", "stop\tabc\n", "engine stop token=0\n"},
        {"stop 64-bit", "stop\t1234567890123\n", "engine stop token=1234567890123\n"},
        {"stop too big", "stop\t99999999999999999999\n", "engine stop token=9223372036854775807\n"},
        {"stop too small", "stop\t-99999999999999999999\n",
         "engine stop token=-9223372036854775808\n"},
        {"mute without field", "mute\n", "engine set_muted 0\n"},
        {"mute without digits", "mute\tja\n", "engine set_muted 0\n"},
        {"mute on", "mute\t1\n", "engine set_muted 1\n"},
        {"hold value as read", "hold\t 3\n", "engine set_held 3\n"},
        {"dnd negative", "dnd\t-1\n", "engine set_dnd -1\n"},
        {"dnd too big", "dnd\t99999999999\n", "engine set_dnd 2147483647\n"},
        {"dnd too small", "dnd\t-99999999999\n", "engine set_dnd -2147483648\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// The engine gets the byte value of the field's first character, so '5' gives 53 and '*' gives 42.
// An empty or missing field gives 0.
TEST(Dispatch, DigitSendsOnlyItsFirstCharacter) {
    const dispatch_case cases[] = {
        {"several characters", "digit\t5#9\n", "engine send_digit 53\n"},
        {"star", "digit\t*\n", "engine send_digit 42\n"},
        {"empty field", "digit\t\n", "engine send_digit 0\n"},
        {"no field", "digit\n", "engine send_digit 0\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// The word must match exactly, case and length included. "start" needs its seven tabs (see below),
// so with six it counts as unknown. In the complaint, valid UTF-8 is kept, while 0xff, 0xfe, ESC
// and a lone trailing 0xc3 each become "?".
TEST(Dispatch, UnknownWordsGiveTheComplaintAndNothingElse) {
    const dispatch_case cases[] = {
        {"unknown", "hello\tworld\n", "1 onbekende opdracht: hello\n"},
        {"wrong case", "Stop\t5\n", "1 onbekende opdracht: Stop\n"},
        {"trailing blank", "stop \n", "1 onbekende opdracht: stop \n"},
        {"cut short", "sto\n", "1 onbekende opdracht: sto\n"},
        {"longer", "stopp\n", "1 onbekende opdracht: stopp\n"},
        {"start with six fields", "start\t1\tu\tp\td\t5061\t-\n", "1 onbekende opdracht: start\n"},
        {"start alone", "start\n", "1 onbekende opdracht: start\n"},
        {"goes on after it", "QUIT\nrefresh\n", "1 onbekende opdracht: QUIT\nengine refresh\n"},
        {"UTF-8 word kept", "stöp\n", "1 onbekende opdracht: stöp\n"},
        {"raw bytes and control characters shown as ?", "\xff\xfe\x1b[2Jx\xc3\n",
         "1 onbekende opdracht: ???[2Jx?\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// A leading tab makes the first word empty, so the whole line is skipped even though "stop"
// follows it. A CR ends the line, and the rest up to the line feed is dropped.
TEST(Dispatch, EmptyWordsAreSkippedAndLineEndsAreCut) {
    const dispatch_case cases[] = {
        {"empty line", "\n", ""},
        {"lone CR", "\r", ""},
        {"CR LF only", "\r\n", ""},
        {"leading tab", "\tstop\t1\n", ""},
        {"anything after a CR is dropped", "\rstop\n", ""},
        {"CR LF acts like LF", "stop\t5\r\ncall\tx\t06\r\n",
         "engine stop token=5\nengine call id=\"x\" number=\"06\"\n"},
        {"CR inside a line ends it", "xfer\t12\r34\n", "engine transfer \"12\"\n"},
        {"NUL ends a line",
         std::string("xfer\t12\0"
                     "34\n",
                     9),
         "engine transfer \"12\"\n"},
        {"last line without line end", "hangup", "engine hangup\n"},
        {"mixed", "\n\r\n\tx\nanswer\n\n", "engine answer\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// "xfer\t" is 5 bytes, so with 4090 more the line is exactly 4095 bytes. One more byte makes it
// too long. The complaint names only the first word, cut to 16 bytes.
TEST(Dispatch, LongLinesAreDroppedWholeWithOneComplaint) {
    const std::string complaint = "1 regel te lang, genegeerd: ";
    /* Exactly 4095 bytes before the line end are handled whole, also with a
     * CR LF ending. */
    std::string whole = "xfer\t" + std::string(4090, '2');
    /* A field that runs past 4095 bytes into something that reads like a
     * command: none of it may run. */
    std::string quit_tail = "xfer\t" + std::string(4090, '1') + "quit\n";
    // The tail here is 4100 bytes long, so it spills past the limit. The hangup on the next line
    // still runs, which shows that dropping resumes at the line feed and not at byte 4096.
    std::string line_tail = "xfer\t" + std::string(4095, '1') + "\nhangup\n";
    /* A start line whose password ends past 4095 bytes: nothing of it is
     * started or shown. */
    std::string long_start =
        "start\t1\tjan\t" + std::string(4090, 'p') + "GEHEIM\tsip.example.nl\t5061\t-\t0\n";
    const dispatch_case cases[] = {
        {"4095 bytes", whole + "\nhangup\n",
         "engine transfer \"" + std::string(4090, '2') + "\"\nengine hangup\n"},
        {"4095 bytes and CR LF", whole + "\r\nhangup\n",
         "engine transfer \"" + std::string(4090, '2') + "\"\nengine hangup\n"},
        {"4096 bytes", whole + "2\nhangup\n", complaint + "xfer\nengine hangup\n"},
        {"quit in the tail", quit_tail + "refresh\n", complaint + "xfer\nengine refresh\n"},
        {"a whole line in the tail", line_tail, complaint + "xfer\nengine hangup\n"},
        {"long start line", long_start + "net\n", complaint + "start\nengine network_changed\n"},
        {"long word is cut in the complaint", std::string(5000, 'w') + "\nnet\n",
         complaint + std::string(16, 'w') + "\nengine network_changed\n"},
        {"two long lines, two complaints", whole + "22\n" + whole + "33\n",
         complaint + "xfer\n" + complaint + "xfer\n"},
        {"long last line without line end", whole + "quit", complaint + "xfer\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

TEST(Dispatch, HundredMegabytesWithoutLineFeedGiveOneComplaint) {
    // 100 << 20 is 104857600 bytes of 0xff, and the longer 60-second timeout covers that. One
    // complaint, naming "use", followed by the refresh shows the whole overlong line was skipped
    // up to its line feed.
    std::string input = "use\t" + std::string(100 << 20, '\xff') + "\nrefresh\n";
    process_result run = run_process({ZORV_SIP_RECORDING_BINARY}, input, 60000);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, head + "1 regel te lang, genegeerd: use\nengine refresh\n" + tail);
}

// The recording engine shows each of these bytes as \xNN. The expected text proves the front end
// passes them on untouched, without replacing invalid UTF-8.
TEST(Dispatch, FieldsOfAnyBytesPassUnchanged) {
    const dispatch_case cases[] = {
        {"invalid UTF-8", "call\t\xff\xc3\t\xed\xa0\x80\x01\n",
         "engine call id=\"\\xff\\xc3\" number=\"\\xed\\xa0\\x80\\x01\"\n"},
        {"escape sequences", "xfer\t\x1b[2J\x7f\n", "engine transfer \"\\x1b[2J\\x7f\"\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

// Quit still leads to the shutdown record (tail) and the bye event, but the refresh after it is
// never recorded.
TEST(Dispatch, QuitEndsTheLoopAndLaterLinesAreNotRead) {
    expect_dispatch({"quit", "quit\nrefresh\n", ""});
    expect_dispatch({"quit with fields", "quit\tnu\nrefresh\n", ""});
}

// The recording engine's get_state records nothing, so standard error holds only head and tail.
// The three output lines are ready, the snapshot and bye. rfind with position 0 tests for a
// prefix.
TEST(Dispatch, StateWritesOneSnapshotAndCallsNothing) {
    process_result run = run_process({ZORV_SIP_RECORDING_BINARY}, "state\nquit\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, head + tail);
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1].rfind("{\"ev\":\"snapshot\",\"t\":", 0), 0u) << lines[1];
}

// The recording engine calls back at once with two fixed devices. The expected output shows the
// event writer escaping the quote in "Mic \"A\"" and leaving the slash as it is.
TEST(Dispatch, DevicesHandsTheEventWriterAsTheListCallback) {
    process_result run = run_process({ZORV_SIP_RECORDING_BINARY}, "devices\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, head + "engine list_devices\n" + tail);
    EXPECT_EQ(run.out, "{\"ev\":\"ready\"}\n"
                       "{\"ev\":\"devices\",\"list\":[{\"name\":\"Mic \\\"A\\\"\",\"inputs\":1,"
                       "\"outputs\":0},{\"name\":\"Speaker/B\",\"inputs\":0,\"outputs\":2}]}\n"
                       "{\"ev\":\"bye\"}\n");
    std::string why;
    EXPECT_TRUE(all_lines_are_json_events(run.out, &why)) << why;
}

// Each line must be exactly one JSON object ending in a line feed. The bad cases show a final line
// with no line feed, two objects on one line, a raw tab inside a string, NaN, plain text and a
// top-level array all being refused. The reason pointer may be nullptr.
TEST(JsonCheck, RefusesWhatIsNotOneJsonEventPerLine) {
    const struct {
        std::string text;
        bool good;
    } cases[] = {
        {"{\"ev\":\"ready\"}\n{\"ev\":\"x\",\"t\":1.000}\n", true},
        {"{\"ev\":\"ready\"}", false},             /* no line end */
        {"{\"ev\":\"a\"}{\"ev\":\"b\"}\n", false}, /* two objects */
        {"{\"ev\":\"a\",\"x\":\"\t\"}\n", false},  /* raw tab */
        {"{\"ev\":\"a\",\"x\":NaN}\n", false},
        {"plain text\n", false},
        {"[1]\n", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(all_lines_are_json_events(c.text, nullptr), c.good) << c.text;
    }
}

// SetUp makes a fresh directory from the mkdtemp template, which fills in the XXXXXX in place.
// TearDown unlinks every path listed in files, then removes the directory. rmdir works only if
// nothing unlisted is left inside.
class StartDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorv-fe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (const std::string &file : files) {
            unlink(file.c_str());
        }
        rmdir(dir.c_str());
    }
    std::string make_file(const char *name, const std::string &content) {
        std::string path = dir + "/" + name;
        // Opens in binary mode so the bytes land exactly as given, NUL and 0xff included.
        FILE *file = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(StartDispatch, CaFileIsReadWholeOrLeftOut) {
    // The explicit length 13 keeps the NUL and the bytes after it.
    std::string bundle = make_file("ca.pem", std::string("-----BEGIN\0\xff\n", 13));
    std::string empty = make_file("empty.pem", "");
    /* A FIFO that no one writes to: opening it for reading would wait for
     * a writer for ever. */
    std::string fifo = dir + "/fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files.push_back(fifo);
    // The token field "-3" parses as negative.
    const std::string start_head = "engine start token=-3 user=\"jan\" password=\"pw\" "
                                   "domain=\"sip.example.nl\" port=5061 ";
    const struct {
        const char *name;
        std::string ca_field;
        std::string ca;
    } cases[] = {
        {"dash means none", "-", "ca=null ca_len=0"},
        {"missing file", dir + "/missing.pem", "ca=null ca_len=0"},
        {"empty file", empty, "ca=null ca_len=0"},
        {"directory", dir, "ca=null ca_len=0"},
        {"fifo", fifo, "ca=null ca_len=0"},
        {"device", "/dev/zero", "ca=null ca_len=0"},
        {"empty name", "", "ca=null ca_len=0"},
        {"file read whole", bundle, "ca=\"-----BEGIN\\x00\\xff\\x0a\" ca_len=13"},
    };
    for (const auto &c : cases) {
        // Seven tabs separate eight fields: token, user, password, domain, port, CA file, verbose.
        std::string line = "start\t-3\tjan\tpw\tsip.example.nl\t5061\t" + c.ca_field + "\t1\n";
        expect_dispatch(
            {c.name, line, start_head + c.ca + " verbose=1\nengine password-area zero\n"});
    }
}

// With every field empty, the numbers read as 0 and "-" gives no CA. The eighth tab ends verbose
// at "2", and every field after it is ignored.
TEST_F(StartDispatch, SevenTabsAreEnoughAndAnEighthEndsTheLastField) {
    const dispatch_case cases[] = {
        {"seven tabs, nothing after", "start\t\t\t\t\t\t-\t\n",
         "engine start token=0 user=\"\" password=\"\" domain=\"\" port=0 ca=null ca_len=0 "
         "verbose=0\nengine password-area zero\n"},
        {"eighth tab", "start\t9\tu\tp\td\t443\t-\t2\tmore\tstill more\n",
         "engine start token=9 user=\"u\" password=\"p\" domain=\"d\" port=443 ca=null ca_len=0 "
         "verbose=2\nengine password-area zero\n"},
    };
    for (const dispatch_case &c : cases) {
        expect_dispatch(c);
    }
}

TEST_F(StartDispatch, PasswordBytesAreZeroAfterDispatch) {
    /* The recording engine checks, at the next call, the bytes that held the
     * password when "start" was handed over. "net" is shorter than the
     * offset of the password, so the next read does not reach them. */
    expect_dispatch({"long password",
                     "start\t1\tjan\tp\xc3\xa4ss w0rd\"\\!\tsip.example.nl\t5061\t-\t0\nnet\n",
                     "engine start token=1 user=\"jan\" password=\"p\\xc3\\xa4ss w0rd\\x22\\x5c!\" "
                     "domain=\"sip.example.nl\" port=5061 ca=null ca_len=0 verbose=0\n"
                     "engine password-area zero\nengine network_changed\n"});
}

} // namespace
