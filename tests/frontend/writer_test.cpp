/* The event writer on its own, linked against the recording engine: exact
 * bytes of each event shape, the escaping table, number formats, the sound
 * device switched by phase, and the log line on standard error. */
#include "event_writer.h"
#include "process_runner.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

/* Runs `write` with file descriptor `fd` (1 or 2) sent to a temporary file
 * and returns what was written there. */
std::string capture(int fd, FILE *stream, const std::function<void()> &write) {
    // Flushing before the redirect sends anything already buffered for this stream to the real
    // descriptor, so it does not end up in the captured text.
    fflush(stream);
    char path[] = "/tmp/zorv-writer-XXXXXX";
    // mkstemp fills in the six X's with a unique name and opens that file for reading and writing.
    // The same descriptor is the target of the redirect and is later read back.
    int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // A duplicate of the original descriptor keeps the real standard output or error open, so it
    // can be put back once `write` has run.
    int saved = dup(fd);
    dup2(file, fd);
    write();
    // This second flush must happen while `fd` still points at the file. Otherwise text the
    // callback left in the stdio buffer would reach the restored stream instead of the capture.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    char buffer[4096];
    // The writes through `fd` moved the shared file offset to the end. Without this rewind, read
    // would return nothing.
    lseek(file, 0, SEEK_SET);
    ssize_t n;
    // Reading in 4096-byte chunks until end of file keeps output longer than the buffer whole.
    while ((n = read(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, (size_t)n);
    }
    close(file);
    // `path` now holds the name mkstemp chose, so the unlink removes exactly the file that was
    // created.
    unlink(path);
    return text;
}

std::string capture_stdout(const std::function<void()> &write) {
    return capture(1, stdout, write);
}

/* The line with its "t" value replaced by T, after checking that the value
 * has exactly three decimals. */
std::string timeless(const std::string &line) {
    // `ok` reports whether the time check passed. On failure the whole line is shown, but the
    // replaced text is still returned so the caller's equality check also shows the difference.
    bool ok = false;
    std::string out = without_time(line, &ok);
    EXPECT_TRUE(ok) << line;
    return out;
}

class WriterTest : public ::testing::Test {
  protected:
    // The recorded state and call list are globals shared by every test. Each test therefore
    // starts from an all-zero state and an empty call list.
    void SetUp() override {
        recording_state = zorv_sip_state{};
        recorded_calls.clear();
    }
};

struct escape_case {
    const char *name;
    std::string text;
    std::string written;
};

TEST_F(WriterTest, PutJsonStringFollowsTheEscapingTable) {
    const escape_case cases[] = {
        {"empty", "", "\"\""},
        {"plain", "abc 123", "\"abc 123\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"tab", "a\tb", "\"a\\u0009b\""},
        {"line feed", "a\nb", "\"a\\u000ab\""},
        {"carriage return", "a\rb", "\"a\\u000db\""},
        {"escape", "\x1b[0m", "\"\\u001b[0m\""},
        {"byte 01", "\x01", "\"\\u0001\""},
        {"byte 1f", "\x1f", "\"\\u001f\""},
        {"delete", "\x7f", "\"\x7f\""},
        {"solidus", "a/b", "\"a/b\""},
        {"utf-8", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"all together", "\"\\\t\n/", "\"\\\"\\\\\\u0009\\u000a/\""},
    };
    for (const escape_case &c : cases) {
        std::string out = capture_stdout([&] { put_json_string(c.text.c_str()); });
        EXPECT_EQ(out, c.written) << c.name;
    }
}

/* Every text comes out as well-formed UTF-8: what is not becomes U+FFFD, one
 * for each longest broken start of a character, and what is passes as it
 * stands. */
TEST_F(WriterTest, PutJsonStringReplacesWhatIsNotUtf8) {
    // These three bytes are the UTF-8 encoding of U+FFFD, the replacement character.
    const std::string fffd = "\xef\xbf\xbd";
    // The cases follow the UTF-8 rules. In "\xe0\x80\xaf", 0x80 cannot follow 0xe0, so the start
    // byte is broken on its own and each continuation byte counts alone: three replacements. In
    // "\xc3\n", the cut start becomes one replacement and the line feed still goes through the
    // escaping table.
    const escape_case cases[] = {
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        {"U+FFFD itself", fffd, "\"" + fffd + "\""},
        {"cut at the end", "caf\xc3", "\"caf" + fffd + "\""},
        {"cut three-byte start, then text",
         "\xe2\x82"
         "a",
         "\"" + fffd + "a\""},
        {"cut four-byte start before a quote", "\xf0\x9f\x98\"", "\"" + fffd + "\\\"\""},
        {"lone continuation bytes", "\x80\xbf", "\"" + fffd + fffd + "\""},
        {"bytes never in UTF-8", "\xff\xfe\xc0\xc1\xf5",
         "\"" + fffd + fffd + fffd + fffd + fffd + "\""},
        {"overlong slash", "\xc0\xaf", "\"" + fffd + fffd + "\""},
        {"overlong three bytes", "\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\""},
        {"surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"control byte after a cut", "\xc3\n", "\"" + fffd + "\\u000a\""},
    };
    for (const escape_case &c : cases) {
        std::string out = capture_stdout([&] { put_json_string(c.text.c_str()); });
        EXPECT_EQ(out, c.written) << c.name;
        std::string why;
        // Wrapping the output as the value of an event line also checks that it is acceptable
        // JSON, not only equal to the expected bytes.
        EXPECT_TRUE(all_lines_are_json_events("{\"ev\":\"x\",\"v\":" + out + "}\n", &why))
            << c.name << ": " << why;
    }
}

TEST_F(WriterTest, DoneLineHasExactShapeAndKeepsNegativeToken) {
    // The tokens include INT64_MIN and INT64_MAX, so the token must be written as a full signed
    // 64-bit decimal with its sign.
    struct {
        int64_t token;
        int32_t result;
        const char *detail;
        const char *line;
    } cases[] = {
        {7, 0, "", "{\"ev\":\"done\",\"t\":T,\"token\":7,\"result\":0,\"detail\":\"\"}\n"},
        {-42, 2, "geen antwoord van de centrale",
         "{\"ev\":\"done\",\"t\":T,\"token\":-42,\"result\":2,"
         "\"detail\":\"geen antwoord van de centrale\"}\n"},
        {INT64_MIN, 1, "403 \"Forbidden\"",
         "{\"ev\":\"done\",\"t\":T,\"token\":-9223372036854775808,\"result\":1,"
         "\"detail\":\"403 \\\"Forbidden\\\"\"}\n"},
        {INT64_MAX, 3, "x",
         "{\"ev\":\"done\",\"t\":T,\"token\":9223372036854775807,\"result\":3,"
         "\"detail\":\"x\"}\n"},
    };
    for (const auto &c : cases) {
        std::string out =
            capture_stdout([&] { bridge_on_done(nullptr, c.token, c.result, c.detail); });
        // The time differs on every run, so the line is compared only after `timeless` has put T
        // in its place.
        EXPECT_EQ(timeless(out), c.line);
    }
}

TEST_F(WriterTest, EndedLineHasExactShape) {
    std::string out = capture_stdout(
        [] { bridge_on_call_ended(nullptr, "c1a2b", "failed", "er loopt al een gesprek"); });
    EXPECT_EQ(timeless(out), "{\"ev\":\"ended\",\"t\":T,\"id\":\"c1a2b\",\"reason\":\"failed\","
                             "\"detail\":\"er loopt al een gesprek\"}\n");
}

TEST_F(WriterTest, TimeIsTheWallClockWithThreeDecimals) {
    time_t before = time(nullptr);
    std::string out = capture_stdout([] { bridge_on_call_ended(nullptr, "", "hangup", ""); });
    time_t after = time(nullptr);
    timeless(out);
    size_t at = out.find("\"t\":");
    ASSERT_NE(at, std::string::npos) << out;
    // stoll reads the integer part and stops at the decimal point, giving whole seconds.
    long long seconds = std::stoll(out.substr(at + 4));
    /* Rounding to three decimals can carry into the next second. */
    EXPECT_GE(seconds, (long long)before);
    // Example: if `after` is 100 and the clock reads 100.9996 at writing, the value rounds to
    // 101.000, which this bound still accepts.
    EXPECT_LE(seconds, (long long)after + 1);
}

// `speaker` is set to 1 here, but the expected line has no speaker key. The tab in the name comes
// out escaped, and answered_at comes out as an integer.
TEST_F(WriterTest, StateLineShowsTheSnapshotWithoutSpeaker) {
    recording_state.registered = 1;
    recording_state.phase = 3;
    recording_state.outgoing = 1;
    strcpy(recording_state.id, "c7\"x");
    strcpy(recording_state.number, "+31201234567");
    strcpy(recording_state.name, "Jan\tde Vries");
    recording_state.answered_at = 1718000000123.0;
    recording_state.muted = 1;
    recording_state.speaker = 1;
    recording_state.held = 0;
    recording_state.ringback = 0;
    strcpy(recording_state.sent, "12#*");
    std::string out = capture_stdout([] { bridge_emit_state("snapshot"); });
    EXPECT_EQ(timeless(out),
              "{\"ev\":\"snapshot\",\"t\":T,\"registered\":1,\"phase\":3,\"outgoing\":1,"
              "\"id\":\"c7\\\"x\",\"number\":\"+31201234567\",\"name\":\"Jan\\u0009de Vries\","
              "\"answered_at\":1718000000123,\"muted\":1,\"held\":0,\"ringback\":0,"
              "\"sent\":\"12#*\"}\n");
}

// Each value must be written with all its digits. For example, 1e15 must come out as sixteen
// digits, not in exponent form.
TEST_F(WriterTest, AnsweredAtIsAWholeNumberWithoutPointOrExponent) {
    const struct {
        double value;
        const char *written;
    } cases[] = {
        {0.0, "\"answered_at\":0,"},
        {1718000000123.0, "\"answered_at\":1718000000123,"},
        {4102444800000.0, "\"answered_at\":4102444800000,"},
        {1e15, "\"answered_at\":1000000000000000,"},
    };
    for (const auto &c : cases) {
        recording_state.answered_at = c.value;
        std::string out = capture_stdout([] { bridge_emit_state("snapshot"); });
        // Searching with the trailing comma confirms the number ends there, with no decimal point
        // or fraction after it.
        EXPECT_NE(out.find(c.written), std::string::npos) << out;
    }
}

TEST_F(WriterTest, EmptySnapshotHasZeroesAndEmptyTexts) {
    // SetUp zeroed the recorded state, so every number is 0 and every text is empty.
    std::string out = capture_stdout([] { bridge_emit_state("snapshot"); });
    EXPECT_EQ(timeless(out),
              "{\"ev\":\"snapshot\",\"t\":T,\"registered\":0,\"phase\":0,\"outgoing\":0,"
              "\"id\":\"\",\"number\":\"\",\"name\":\"\",\"answered_at\":0,\"muted\":0,"
              "\"held\":0,\"ringback\":0,\"sent\":\"\"}\n");
    EXPECT_TRUE(recorded_calls.empty()) << "a snapshot must not switch the sound device";
}

// The cases expect phases 1 and 3 to switch the sound device on, and phases 0 and 2 to switch it
// off.
TEST_F(WriterTest, OnStateSwitchesSoundByPhaseBeforeWritingState) {
    const struct {
        int phase;
        const char *audio;
    } cases[] = {{0, "set_audio 0"}, {1, "set_audio 1"}, {2, "set_audio 0"}, {3, "set_audio 1"}};
    for (const auto &c : cases) {
        recorded_calls.clear();
        recording_state.phase = c.phase;
        // The phase is set before the call because the state line is built from what
        // zorv_sip_get_state copies out of recording_state.
        std::string out = capture_stdout([] { bridge_on_state(nullptr); });
        EXPECT_EQ(recorded_calls, std::vector<std::string>{c.audio}) << "phase " << c.phase;
        // rfind starting at position 0 serves as a starts-with check, so the line must begin with
        // the state event.
        EXPECT_EQ(out.rfind("{\"ev\":\"state\",", 0), 0u) << out;
        EXPECT_NE(out.find("\"phase\":" + std::to_string(c.phase) + ","), std::string::npos);
    }
}

TEST_F(WriterTest, OnStateAsksAgainWhenThePhaseIsUnchanged) {
    recording_state.phase = 1;
    capture_stdout([] {
        bridge_on_state(nullptr);
        bridge_on_state(nullptr);
    });
    // Two identical phases give two set_audio calls, so the writer does not skip the call when the
    // phase has not changed.
    EXPECT_EQ(recorded_calls, (std::vector<std::string>{"set_audio 1", "set_audio 1"}));
}

TEST_F(WriterTest, DeviceListShapes) {
    // Each device is given as name, number of inputs, number of outputs. The second name holds a
    // quote and a slash to test escaping inside the list.
    zorv_sip_device two[2] = {{"Ingebouwde microfoon", 2, 0}, {"USB \"Headset\"/1", 1, 2}};
    const struct {
        int32_t count;
        const char *line;
    } cases[] = {
        {0, "{\"ev\":\"devices\",\"list\":[]}\n"},
        {-1, "{\"ev\":\"devices\",\"list\":[]}\n"},
        {1, "{\"ev\":\"devices\",\"list\":[{\"name\":\"Ingebouwde microfoon\",\"inputs\":2,"
            "\"outputs\":0}]}\n"},
        {2, "{\"ev\":\"devices\",\"list\":[{\"name\":\"Ingebouwde microfoon\",\"inputs\":2,"
            "\"outputs\":0},{\"name\":\"USB \\\"Headset\\\"/1\",\"inputs\":1,\"outputs\":2}]}\n"},
    };
    for (const auto &c : cases) {
        std::string out = capture_stdout([&] { bridge_on_devices(nullptr, two, c.count); });
        EXPECT_EQ(out, c.line);
    }
}

// The log line is the level, one blank, then the text as it stands. The text's CR LF and quotes
// are not escaped, and a line end is added after the text's own.
TEST_F(WriterTest, LogLineIsLevelBlankTextUnescaped) {
    std::string err = capture(2, stderr, [] {
        bridge_on_log(nullptr, 1, "de belthread start niet");
        bridge_on_log(nullptr, 5, "INVITE sip:1@x SIP/2.0\r\nVia: \"a\"\r\n");
    });
    EXPECT_EQ(err, "1 de belthread start niet\n5 INVITE sip:1@x SIP/2.0\r\nVia: \"a\"\r\n\n");
}

TEST_F(WriterTest, OutputLockIsFreeAfterEachLine) {
    capture_stdout([] {
        bridge_on_done(nullptr, 1, 0, "");
        bridge_emit_state("snapshot");
    });
    // trylock returns 0 only if the lock is free. Unlocking afterwards leaves it free for the
    // tests that follow.
    ASSERT_EQ(pthread_mutex_trylock(&output_lock), 0);
    pthread_mutex_unlock(&output_lock);
}

} // namespace

namespace {

/* The stack writes its plain start-up lines with one fwrite and fflush while
 * event lines are written from another thread; no plain line may end up
 * inside an event line. */
TEST(WriterThreads, PlainStackLinesNeverFallInsideEventLines) {
    static constexpr int rounds = 2000;
    static const char plain[] = "12:00:00.000 os_core_unix.c !pjlib 2.18 for POSIX initialized\n";
    std::string out = capture(1, stdout, [&] {
        pthread_t other;
        // The lambda captures nothing, so it converts to the function pointer pthread_create
        // needs. It can still use `rounds` and `plain` because both are static.
        pthread_create(
            &other, nullptr,
            [](void *) -> void * {
                for (int i = 0; i < rounds; i++) {
                    fwrite(plain, 1, sizeof plain - 1, stdout);
                    fflush(stdout);
                }
                return nullptr;
            },
            nullptr);
        zorv_sip_device devices[2] = {{"a", 1, 0}, {"b", 0, 2}};
        for (int i = 0; i < rounds; i++) {
            bridge_on_call_ended(nullptr, "c1", "remote", "486 Busy Here");
            bridge_on_devices(nullptr, devices, 2);
        }
        // Joining inside the capture ensures all the other thread's lines are written before
        // standard output is restored.
        pthread_join(other, nullptr);
    });
    const std::string ended_line = "{\"ev\":\"ended\",\"t\":T,\"id\":\"c1\",\"reason\":\"remote\","
                                   "\"detail\":\"486 Busy Here\"}";
    const std::string device_line = "{\"ev\":\"devices\",\"list\":[{\"name\":\"a\",\"inputs\":1,"
                                    "\"outputs\":0},{\"name\":\"b\",\"inputs\":0,\"outputs\":2}]}";
    int plain_lines = 0, event_lines = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // Every line must end in a line feed. A trailing fragment without one means lines were
        // interleaved.
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(start, end - start + 1);
        if (line == plain) {
            plain_lines++;
        } else {
            std::string body = line.substr(0, line.size() - 1);
            // The devices line has no time and is compared as it is. The ended line is compared
            // after its time is replaced by T.
            ASSERT_TRUE(body == device_line || without_time(body) == ended_line) << line;
            event_lines++;
        }
        start = end + 1;
    }
    // The exact counts show that no line was lost or merged into another.
    EXPECT_EQ(plain_lines, rounds);
    EXPECT_EQ(event_lines, 2 * rounds);
}

} // namespace
