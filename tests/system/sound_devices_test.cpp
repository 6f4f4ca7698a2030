// The engine process listing the sound devices of the private sound server.
#include <gtest/gtest.h>

#include "engine_process.h"
#include "test_env.h"

TEST(sound_devices, the_list_is_empty_before_the_stack_and_then_shows_the_server) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    engine_process engine(ZORV_SIP_BINARY, env.sound_server_env());
    json_event ev;
    engine.send("devices");
    ASSERT_TRUE(engine.next("devices", &ev));
    EXPECT_EQ(ev["list"], "[]");

    // Any start creates the stack, whatever becomes of the registration.
    engine.send("start\t1\t1004\t" + env["EXCHANGE_PASSWORD_1004"] + "\t" + env["EXCHANGE_DOMAIN"] +
                "\t" + env["EXCHANGE_TLS_PORT"] + "\t" + env["CA_FILE"] + "\t0");
    ASSERT_TRUE(engine.wait_err("gestart"));
    engine.send("devices");
    ASSERT_TRUE(engine.next("devices", &ev));
    EXPECT_NE(ev["list"].find("{\"name\":\"pulse\",\"inputs\":32,\"outputs\":32}"),
              std::string::npos)
        << ev.line;
    EXPECT_NE(ev["list"].find("{\"name\":\"default\","), std::string::npos) << ev.line;
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}
