/* What libre, alsa-lib and JACK print by themselves reaches the stack's log,
 * one entry per message, whatever the message holds; nothing of it goes to
 * standard error, and after stack_destroy nothing to standard output. */
#include "helpers.h"
#include "log.h"
#include "stack.h"

#include <re.h>
#define DEBUG_MODULE "test"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

/* Runs fn with standard error redirected to a file; returns what it wrote. */
std::string capture_stderr(const std::function<void()> &fn) {
    fflush(stderr);
    char path[] = "/tmp/zorv-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

/* The text of a decorated line: after the time, the sender column and the
 * thread mark. */
std::string text_of(const std::string &line) {
    return line.size() > 37 ? line.substr(37) : line;
}

} // namespace

TEST(LibraryOutput, CleaningDropsEscapesAndLineBreaks) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x1b[31mtls: connect: error (r=-1, ssl_err=1)\n\x1b[;m",
         "tls: connect: error (r=-1, ssl_err=1)"},
        {"first\r\n3 12:00:00.000 forged line\n\n", "first  3 12:00:00.000 forged line"},
        {"bell\x07 and\ttab\x7f", "bell? and tab?"},
        {"\x1b"
         "7saved\x1b[2J\x1b[1;31;40mcleared",
         "savedcleared"},
        {"cut escape \x1b[", "cut escape"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto &c : cases) {
        char out[256];
        size_t n = zorv::log_clean_foreign(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out);
    }
    char small[6];
    EXPECT_EQ(zorv::log_clean_foreign("0123456789", 10, small, sizeof small), 5u);
    EXPECT_STREQ(small, "01234");
}

TEST(LibraryOutput, EachMessageIsOneLogEntryFromAnyThread) {
    stack_log_config log;
    stack_log_config_default(&log);
    log.level = log.console_level = 5;
    std::string err;
    std::vector<std::pair<int, std::string>> lines;
    {
        ScopedStack stack(&log);
        ASSERT_TRUE(stack.ok());
        LogCapture::clear();
        err = capture_stderr([] {
            dbg_printf(DBG_WARNING, "tls: connect: error\r\n1 forged line\n");
            /* alsa-lib and JACK speak up on PortAudio's threads. */
            std::thread([] {
                snd_lib_error("pcm.c", 12, "snd_pcm_open", -ENOENT, "Unknown PCM %s\n",
                              "x\x1b[31m");
                jack_error_callback("Cannot connect to server socket\n2 forged");
                jack_info_callback("info");
            }).join();
        });
        lines = LogCapture::take();
    }
    EXPECT_EQ(err, "");
    ASSERT_EQ(lines.size(), 4u);
    const struct {
        int level;
        std::string sender, text;
    } want[] = {
        {2, "libre", "tls: connect: error  1 forged line"},
        {4, "alsa", "pcm.c:12:(snd_pcm_open) Unknown PCM x: No such file or directory"},
        {4, "jack", "Cannot connect to server socket 2 forged"},
        {5, "jack", "info"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i].second;
        EXPECT_EQ(lines[i].first, want[i].level) << line;
        EXPECT_EQ(text_of(line), want[i].text + "\n") << line;
        EXPECT_NE(line.find(" " + want[i].sender + " "), std::string::npos) << line;
    }

    /* The stack is gone: the log would write to standard output now, so the
     * libraries' messages are dropped. */
    std::string out;
    err = capture_stderr([&] {
        out = capture_stdout([] {
            dbg_printf(DBG_WARNING, "after the stack\n");
            snd_lib_error("pcm.c", 1, "f", 0, "after the stack");
        });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}
