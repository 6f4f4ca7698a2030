// Calls through the engine process: an outgoing call to a number the
// exchange does not know is shown ringing, then ends as "failed" with the
// exchange's answer.
#include <gtest/gtest.h>

#include "engine_process.h"
#include "test_env.h"

#include <string>
#include <vector>

namespace {

TEST(calls, an_outgoing_call_to_an_unknown_number_fails_with_the_exchanges_answer) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    // The test sound server, as a desktop gives it: the call opens the sound
    // device, which without a server means a long search through ALSA and
    // JACK on the call thread while the call's answers wait.
    engine_process engine(ZORV_SIP_BINARY, env.sound_server_env());

    // Without an account the engine refuses the call itself.
    engine.send("call\tc1\t0201234567");
    json_event ev;
    ASSERT_TRUE(engine.next("ended", &ev)) << engine.err();
    EXPECT_EQ(ev["id"], "c1");
    EXPECT_EQ(ev["reason"], "failed");
    EXPECT_EQ(ev["detail"], "niet aangemeld");

    engine.send("start\t1\t1001\t" + env["EXCHANGE_PASSWORD_1001"] + "\t" + env["EXCHANGE_DOMAIN"] +
                "\t" + env["EXCHANGE_TLS_PORT"] + "\t" + env["CA_FILE"] + "\t0");
    ASSERT_TRUE(engine.next_event(
        [](const json_event &e) { return e["ev"] == "done" && e.number("token") == 1; }, &ev,
        20000))
        << engine.err();
    EXPECT_EQ(ev["result"], "0") << ev.line;

    // The call opens the sound device on the call thread first, which can
    // take long under a sanitizer on a busy machine.
    engine.send("call\tc2\t020-123 4567");
    ASSERT_TRUE(engine.next_event(
        [](const json_event &e) { return e["ev"] == "state" && e["phase"] == "1"; }, &ev))
        << engine.err();
    EXPECT_EQ(ev["id"], "c2");
    EXPECT_EQ(ev["number"], "0201234567");
    ASSERT_TRUE(engine.next("ended", &ev, 60000)) << engine.err();
    EXPECT_EQ(ev["id"], "c2");
    EXPECT_EQ(ev["reason"], "failed");
    EXPECT_EQ(ev["detail"], "404 Not Found");

    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &ev));
    EXPECT_EQ(ev["phase"], "0");
    engine.send("quit");
    EXPECT_EQ(engine.finish(30000), 0);
}

} // namespace
