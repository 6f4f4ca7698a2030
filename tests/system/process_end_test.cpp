// The engine process ended from outside while registered: a stop signal, or
// a desktop application that goes away, ends it as "quit" does, and the
// exchange sees the phone sign off.
#include <gtest/gtest.h>

#include "engine_process.h"
#include "process_runner.h"
#include "test_env.h"

#include <signal.h>

namespace {

class process_end : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // Each test has a user that no other test registers, since tests run at
    // the same time.
    std::string user;

    // Whether the exchange's location table holds a binding for user.
    bool bound_at_exchange() {
        process_result dump =
            run_process({"/usr/sbin/kamcmd", "-s", env["EXCHANGE_CTL"], "ul.dump"}, "");
        EXPECT_EQ(dump.exit_status, 0) << dump.err;
        return dump.out.find("AoR: " + user + "\n") != std::string::npos;
    }

    void register_engine(engine_process &engine) {
        engine.send("start\t1\t" + user + "\t" + env["EXCHANGE_PASSWORD_" + user] + "\t" +
                    env["EXCHANGE_DOMAIN"] + "\t" + env["EXCHANGE_TLS_PORT"] + "\t" +
                    env["CA_FILE"] + "\t0");
        json_event ev;
        ASSERT_TRUE(engine.next("done", &ev, 20000)) << engine.err();
        ASSERT_EQ(ev["result"], "0") << ev.line;
        ASSERT_TRUE(bound_at_exchange());
    }

    test_env env;
};

} // namespace

TEST_F(process_end, stop_signals_sign_off_and_end_with_bye) {
    user = "1006";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        engine_process engine(ZORV_SIP_BINARY);
        register_engine(engine);
        engine.signal(sig);
        json_event ev;
        EXPECT_TRUE(engine.next("bye", &ev)) << "signal " << sig << "\n" << engine.err();
        EXPECT_EQ(engine.wait_exit(), 0) << "signal " << sig;
        EXPECT_FALSE(bound_at_exchange()) << "signal " << sig;
    }
}

TEST_F(process_end, a_reader_gone_signs_off_at_the_next_event) {
    user = "1007";
    engine_process engine(ZORV_SIP_BINARY);
    register_engine(engine);
    engine.stop_reading_events();
    // The snapshot that answers this cannot be written any more; the engine
    // ends as if told "quit", with its input still open.
    engine.send("state");
    EXPECT_EQ(engine.wait_exit(), 0) << engine.err();
    EXPECT_FALSE(bound_at_exchange());
}
