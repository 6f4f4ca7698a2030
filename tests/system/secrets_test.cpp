// No copy of a password stays in the engine process's memory once it is no
// longer needed: not after a start with another password, not after a stop.
#include <gtest/gtest.h>

#include <random>

#include "engine_process.h"
#include "memory_scan.h"
#include "test_env.h"

namespace {

// A password that nothing else in the process can hold by chance.
std::string random_password(size_t length) {
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += letters[pick(gen)];
    return out;
}

// Every stretch of 12 bytes of the password (the whole of a shorter one):
// what is left of a longer password behind a shorter one is found too.
std::vector<std::string> pieces_of(const std::string &password) {
    constexpr size_t piece = 12;
    if (password.size() <= piece)
        return {password};
    std::vector<std::string> out;
    for (size_t i = 0; i + piece <= password.size(); ++i)
        out.push_back(password.substr(i, piece));
    return out;
}

std::string start_line(const test_env &env, int token, const std::string &user,
                       const std::string &password) {
    return "start\t" + std::to_string(token) + "\t" + user + "\t" + password + "\t" +
           env["EXCHANGE_DOMAIN"] + "\t" + env["EXCHANGE_TLS_PORT"] + "\t" + env["CA_FILE"] +
           "\t0";
}

json_event done(engine_process &engine, int token) {
    json_event ev;
    bool seen = engine.next_event(
        [&](const json_event &e) { return e["ev"] == "done" && e.number("token") == token; }, &ev,
        20000);
    EXPECT_TRUE(seen) << "no answer for " << token << "\n" << engine.err();
    return ev;
}

void expect_nowhere(engine_process &engine, const std::vector<std::string> &needles,
                    const std::string &when) {
    memory_scan scan = scan_memory(engine.pid(), needles);
    ASSERT_TRUE(scan.ok) << "cannot read the memory of process " << engine.pid();
    EXPECT_GT(scan.bytes_read, 0u);
    std::string skipped;
    for (const std::string &s : scan.skipped)
        skipped += "  " + s + "\n";
    EXPECT_TRUE(scan.hits.empty()) << when << ": " << scan.hits.size()
                                   << " copies of the password (shown as *):\n"
                                   << describe(scan) << "mappings left out:\n"
                                   << skipped;
}

} // namespace

TEST(secrets, no_password_stays_in_memory_after_a_new_start_or_a_stop) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    const std::string user = "1005";
    // A long password the exchange refuses, then the user's own shorter
    // one: the account is replaced and the first password must be gone.
    const std::string refused = random_password(32);
    const std::string right = env["EXCHANGE_PASSWORD_" + user];
    ASSERT_GE(right.size(), 8u);
    ASSERT_LT(right.size(), refused.size());

    engine_process engine(ZORV_SIP_BINARY);
    ASSERT_GT(engine.pid(), 0);
    engine.send(start_line(env, 1, user, refused));
    EXPECT_EQ(done(engine, 1)["result"], "1");
    engine.send(start_line(env, 2, user, right));
    EXPECT_EQ(done(engine, 2)["result"], "0");
    expect_nowhere(engine, pieces_of(refused), "after a start with another password");

    engine.send("stop\t3");
    EXPECT_EQ(done(engine, 3)["result"], "0");
    std::vector<std::string> both = pieces_of(refused);
    both.push_back(right);
    expect_nowhere(engine, both, "after the stop");

    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}
