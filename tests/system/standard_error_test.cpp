// Standard error holds only log lines ("level text"), also when the libraries
// under the stack have something to say by themselves: alsa-lib and JACK
// when no sound server can be reached, libre when a TLS handshake fails.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "engine_process.h"
#include "test_env.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// "5 " and the like: a level, a blank.
bool is_log_line(const std::string &line) {
    size_t digits = line.find_first_not_of("0123456789");
    return digits != std::string::npos && digits > 0 && line[digits] == ' ';
}

} // namespace

TEST(standard_error, holds_only_log_lines_when_the_libraries_complain) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    // No sound server: nothing inherited points at one, and the one named
    // does not exist.
    for (const char *name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "ALSA_CONFIG_PATH"})
        unsetenv(name);
    // In the AddressSanitizer build, LeakSanitizer would list the suppressions
    // it used (alsa-lib's) on standard error at exit: not the engine's output.
    const char *lsan = getenv("LSAN_OPTIONS");
    setenv("LSAN_OPTIONS", ((lsan ? std::string(lsan) + ":" : "") + "print_suppressions=0").c_str(),
           1);
    engine_process engine(ZORV_SIP_BINARY, {"PULSE_SERVER=unix:" + env.dir() + "/no-such-server",
                                            "JACK_NO_START_SERVER=1"});
    // A server whose certificate comes from another CA: the handshake fails.
    engine.send("start\t1\t1003\t" + env["EXCHANGE_PASSWORD_1003"] + "\t" + env["EXCHANGE_DOMAIN"] +
                "\t" + env["FOREIGN_PORT"] + "\t" + env["CA_FILE"] + "\t1");
    json_event ev;
    ASSERT_TRUE(engine.next("done", &ev, 20000)) << engine.err();
    EXPECT_EQ(ev["result"], "2") << ev.line;
    engine.send("devices");
    ASSERT_TRUE(engine.next("devices", &ev, 20000)) << engine.err();
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);

    std::string err = engine.err();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no terminal codes:\n" << err;
    bool in_sip_message = false;
    bool libre_warning = false, alsa_complaint = false;
    for (const std::string &line : lines_of(err)) {
        // A logged SIP message keeps its own lines up to its end marker.
        if (in_sip_message) {
            in_sip_message = line != "--end msg--";
            continue;
        }
        EXPECT_TRUE(is_log_line(line)) << "not a log line: " << line;
        in_sip_message =
            (line.find(" TX ") != std::string::npos || line.find(" RX ") != std::string::npos) &&
            line.back() == ':';
        libre_warning |= line.rfind("2 ", 0) == 0 && line.find(" libre ") != std::string::npos &&
                         line.find("tls: connect: error") != std::string::npos;
        alsa_complaint |= line.rfind("4 ", 0) == 0 && line.find(" alsa ") != std::string::npos;
    }
    EXPECT_TRUE(libre_warning) << err;
    EXPECT_TRUE(alsa_complaint) << err;
    // The stack's first lines still reach standard output as plain text.
    EXPECT_NE(engine.out().find(" starting\n"), std::string::npos) << engine.out();
}
