// Texts that a registrar sends reach the application in event lines that a
// strict JSON reader accepts: a reason phrase cut in the middle of a
// character, or one with bytes that are not UTF-8, comes out with U+FFFD in
// their place and the rest unchanged.
#include <gtest/gtest.h>

#include "engine_process.h"
#include "process_runner.h"
#include "test_env.h"

#include <chrono>
#include <thread>

namespace {

const std::string fffd = "\xef\xbf\xbd";

// "é" 43 times after a ten-byte start: the engine keeps 95 bytes of a
// reason, which ends inside the 43rd.
std::string accents(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\xc3\xa9";
    return out;
}

} // namespace

TEST(peer_texts, reason_phrases_reach_the_done_event_as_valid_utf8) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    struct {
        const char *name;
        std::string code, reason;
        std::string result, detail;
    } cases[] = {
        {"cut inside a character", "403", "Geweigerd " + accents(43), "1",
         "403 Geweigerd " + accents(42) + fffd},
        {"bytes that are not UTF-8", "503", "Kapot \xff\xfe\xc0\xaf eind", "2",
         "503 Kapot " + fffd + fffd + fffd + fffd + " eind"},
        {"valid text passes", "403", "Verboden \xe2\x82\xac \xf0\x9f\x98\x80", "1",
         "403 Verboden \xe2\x82\xac \xf0\x9f\x98\x80"},
    };
    for (const auto &c : cases) {
        engine_process registrar("/usr/bin/python3", {},
                                 {std::string(ZORV_TEST_ENV_SOURCE_DIR) + "/scripted_registrar.py",
                                  env["SERVER_CERT_FILE"], env["SERVER_KEY_FILE"], c.code,
                                  hex_of(c.reason)});
        std::string port;
        for (int i = 0; i < 500 && port.empty(); ++i) {
            std::string out = registrar.out();
            if (out.find('\n') != std::string::npos)
                port = out.substr(0, out.find('\n'));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(port.empty()) << c.name << ": " << registrar.err();

        engine_process engine(ZORV_SIP_BINARY);
        engine.send("start\t5\t1008\tx\t" + env["EXCHANGE_DOMAIN"] + "\t" + port + "\t" +
                    env["CA_FILE"] + "\t0");
        json_event done;
        ASSERT_TRUE(engine.next("done", &done, 20000)) << c.name << "\n" << engine.err();
        EXPECT_EQ(done["result"], c.result) << c.name << ": " << done.line;
        EXPECT_EQ(done["detail"], c.detail) << c.name << ": " << done.line;
        EXPECT_TRUE(all_lines_are_json_events(done.line + "\n", nullptr)) << c.name;
        engine.send("quit");
        EXPECT_EQ(engine.finish(), 0) << c.name;
    }
}
