/* The log: level filters, decoration, standard output before init, threads. */
#include "helpers.h"
#include "log.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

using namespace zorv_test;

namespace {

/* "HH:MM:SS.mmm", sender right-aligned in 22 columns, a blank, '!' or ' ',
 * the text, a line end. */
const std::regex kLine(R"(^\d\d:\d\d:\d\d\.\d\d\d [ -~]{22} [! ](.*)\n$)");

// getline strips the line end, so it is added back. Each piece then matches kLine, which requires
// a trailing newline.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line + "\n");
    return out;
}

struct FilterCase {
    unsigned level;
    unsigned console_level;
    int line_level;
    bool reaches_writer;
};

// A line reaches the writer only when its level is at most both level and console_level. For
// example, {5, 4, 5} fails because 5 is above the console level of 4, and {3, 5, 4} fails because
// 4 is above the level of 3.
TEST(Log, LevelAndConsoleLevelFilter) {
    const FilterCase cases[] = {
        {5, 5, 5, true}, {5, 4, 5, false}, {5, 4, 4, true},  {3, 5, 4, false},
        {3, 5, 3, true}, {1, 1, 1, true},  {1, 1, 2, false}, {4, 2, 3, false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.level << "/" << c.console_level << " line " << c.line_level);
        stack_log_config lc;
        stack_log_config_default(&lc);
        lc.level = c.level;
        lc.console_level = c.console_level;
        // Levels are fixed at init, so each case needs its own stack. stack_log_get_level must
        // report level, not console_level.
        ScopedStack s(&lc);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(stack_log_get_level(), static_cast<int>(c.level));
        // Clearing after init drops the start-up lines, so only the test line is counted.
        LogCapture::clear();
        stack_log(c.line_level, "filter", "line %d", 42);
        auto lines = LogCapture::take();
        if (!c.reaches_writer) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, c.line_level);
        EXPECT_NE(lines[0].second.find("line 42\n"), std::string::npos);
    }
}

TEST(Log, DecorationFormat) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    LogCapture::clear();
    stack_log(3, "short", "hello %s", "world");
    stack_log(3, "a-sender-name-longer-than-22-columns", "cut");
    auto lines = LogCapture::take();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0].second, m, kLine)) << lines[0].second;
    EXPECT_EQ(m[1].str(), "hello world");
    // Offset 13 skips "HH:MM:SS.mmm" and its blank. The 22-column sender field holds "short"
    // right-aligned after 17 blanks, while a longer sender keeps only its first 22 characters.
    // Offset 36 (13 + 22 + 1) is the thread marker.
    EXPECT_EQ(lines[0].second.substr(13, 22), std::string(17, ' ') + "short");
    ASSERT_TRUE(std::regex_match(lines[1].second, m, kLine)) << lines[1].second;
    EXPECT_EQ(lines[1].second.substr(13, 22), "a-sender-name-longer-t");
    /* Same thread as the line before: no marker. */
    EXPECT_EQ(lines[1].second[36], ' ');
}

TEST(Log, ThreadChangeIsMarked) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    // This line is logged before the clear so that the last thread seen is the main thread. The
    // other thread's line then gets '!', the main thread's return gets '!' again, and only the
    // repeat on the same thread gets a blank.
    stack_log(3, "main", "one");
    LogCapture::clear();
    std::thread([] { stack_log(3, "other", "two"); }).join();
    stack_log(3, "main", "three");
    stack_log(3, "main", "four");
    auto lines = LogCapture::take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second[36], '!');
    EXPECT_EQ(lines[1].second[36], '!');
    EXPECT_EQ(lines[2].second[36], ' ');
}

TEST(Log, LinesFromTwoThreadsStayWhole) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    LogCapture::clear();
    // Two threads each log 200 lines of over 100 characters. Exactly 400 captured lines, each
    // matching kLine whole, show that no line was lost or mixed with another.
    auto writer = [](const char *who) {
        for (int i = 0; i < 200; ++i)
            stack_log(3, who, "%s line %d %s", who, i, std::string(100, 'x').c_str());
    };
    std::thread a(writer, "thread-a"), b(writer, "thread-b");
    a.join();
    b.join();
    auto lines = LogCapture::take();
    ASSERT_EQ(lines.size(), 400u);
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_match(l.second, kLine)) << l.second;
}

TEST(Log, StandardOutputBeforeInitAndAfterDestroy) {
    std::string out = capture_stdout([] {
        stack_log(5, "before", "no stack yet");
        ASSERT_EQ(stack_create(), STACK_SUCCESS);
        stack_log(5, "created", "level five goes out");
        EXPECT_EQ(stack_log_get_level(), 5);
        ASSERT_EQ(stack_destroy(), STACK_SUCCESS);
        stack_log(5, "after", "gone again");
    });
    // At least five lines: the three test lines plus start-up lines from stack_create. Every line,
    // including those printed with no stack, uses the same decoration as the writer path.
    auto lines = split_lines(out);
    ASSERT_GE(lines.size(), 5u) << out;
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    EXPECT_NE(lines.front().find("no stack yet"), std::string::npos);
    EXPECT_NE(out.find("level five goes out"), std::string::npos);
    EXPECT_NE(lines.back().find("gone again"), std::string::npos);
    /* stack_create wrote its own start-up lines in between. */
    EXPECT_NE(out.find("libre"), std::string::npos);
}

// With level 4 and console level 3, only the level-3 line may reach standard output. The level-4
// line is dropped by the console level and the level-5 line by the level, so no "filtered" text
// may appear.
TEST(Log, WithoutWriterConsoleLinesGoToStandardOutput) {
    stack_log_config lc;
    stack_log_config_default(&lc);
    lc.level = 4;
    lc.console_level = 3;
    std::string out = capture_stdout([&] {
        ScopedStack s(&lc, false);
        ASSERT_TRUE(s.ok());
        stack_log(3, "console", "shown");
        stack_log(4, "console", "filtered by console level");
        stack_log(5, "console", "filtered by level");
    });
    EXPECT_NE(out.find("shown\n"), std::string::npos);
    EXPECT_EQ(out.find("filtered"), std::string::npos);
}

TEST(Log, SipMessagesAtLevelFourWhenSwitchedOn) {
    for (int msg_logging : {1, 0}) {
        stack_log_config lc;
        stack_log_config_default(&lc);
        lc.msg_logging = msg_logging;
        ScopedStack s(&lc);
        ASSERT_TRUE(s.ok());
        LogCapture::clear();
        const char msg[] = "OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n";
        // The message is 42 bytes, sizeof minus the terminator: 23 for the request line, 17 for
        // the CSeq line and 2 for the blank line. The traced header must report exactly that
        // count.
        zorv::log_sip_msg(true, "Request msg OPTIONS/cseq=1", "TLS 127.0.0.1:5061", msg,
                          sizeof msg - 1);
        auto lines = LogCapture::take();
        // With msg_logging off, log_sip_msg must write nothing at all. With it on, it writes one
        // level-4 line holding the header, the raw message and an end marker.
        if (!msg_logging) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 4);
        EXPECT_NE(lines[0].second.find("TX 42 bytes Request msg OPTIONS/cseq=1 to TLS "
                                       "127.0.0.1:5061:\nOPTIONS sip:x"),
                  std::string::npos)
            << lines[0].second;
        EXPECT_NE(lines[0].second.find("--end msg--\n"), std::string::npos);
    }
}

TEST(Log, SdesKeysInSipMessagesAreHidden) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    LogCapture::clear();
    const char key80[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const char key32[] = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
    std::string msg = std::string("INVITE sip:x SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n"
                                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") +
                      key80 + "|2^31\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + key32 +
                      "\r\na=sendrecv\r\n";
    // Both SDES inline keys must be absent from the logged text. The 80-bit suite's key is
    // replaced by a run of asterisks of the same length, 40 here, and the "|2^31" suffix and later
    // attributes are kept as they were.
    zorv::log_sip_msg(true, "Request msg INVITE/cseq=1", "TLS 127.0.0.1:5061", msg.data(),
                      msg.size());
    auto lines = LogCapture::take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0].second;
    EXPECT_EQ(line.find(key80), std::string::npos) << line;
    EXPECT_EQ(line.find(key32), std::string::npos) << line;
    EXPECT_NE(line.find("AES_CM_128_HMAC_SHA1_80 inline:" + std::string(40, '*') + "|2^31\r\n"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("a=sendrecv"), std::string::npos);
}

TEST(Log, LongTextIsCutButEndsTheLine) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    LogCapture::clear();
    // The text is three times the line limit. The result must be cut below kLogMaxLine and still
    // end in a newline, so no line runs into the next.
    std::string big(3 * zorv::kLogMaxLine, 'y');
    stack_log(3, "big", "%s", big.c_str());
    auto lines = LogCapture::take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].second.size(), zorv::kLogMaxLine);
    EXPECT_EQ(lines[0].second.back(), '\n');
}

} // namespace
