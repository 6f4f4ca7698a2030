// The account on the fake stack: start and stop answers, registration
// outcomes, the engine's quick retries, the start deadline and the commands
// that switch or renew registration.
#include <string.h>

#include "engine_harness.h"

namespace {

// Fixture for account tests. Its helpers feed registration outcomes in on the call thread, then
// read back the engine's answers from rec and the stack calls from fake_stack.
class account_test : public engine_test {
  protected:
    // The stack is created and the first start (token 1) is pending.
    void SetUp() override {
        engine_test::SetUp();
        start_engine(1);
    }

    // Delivers an outcome the way the stack would: on the call thread and for the engine's own
    // account id. Outcomes for other ids are covered in outcomes_of_another_account_are_ignored.
    void outcome(int code, const char *reason, unsigned expiration) {
        on_call_thread([&] {
            stack_reg_info info{code, reason, expiration};
            on_reg_state2(sip_engine.acc_id, &info);
        });
    }
    // The defaults repeat the fixture's first start ("secret", port 5061), so passing only a token
    // gives an identical start. The empty call-thread task makes the start finish being handled
    // before the test reads any results.
    void start(int64_t token, const char *password = "secret", int port = 5061) {
        zorv_sip_start(token, "1001", password, "pbx.test", port, nullptr, 0, 0);
        on_call_thread([] {});
    }
    // The answers so far, as "token result detail".
    std::vector<std::string> answers() {
        // A success for token 1 has an empty detail, so it reads "1 0 " with a trailing space.
        std::vector<std::string> out;
        for (const reported &r : rec.of("done"))
            out.push_back(std::to_string(r.token) + " " + std::to_string(r.result) + " " +
                          r.detail);
        return out;
    }
    // rfind(prefix, 0) == 0 is a starts-with test. For example, "acc" matches both "acc_add ..."
    // and "acc_set_registration 0 1".
    std::vector<std::string> stack_calls(const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &c : fake_stack::calls())
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }
    // Counts state publications, so a test can tell whether a command published a new state.
    size_t states() { return rec.of("state").size(); }
};

} // namespace

// Port 5061 goes into both the registrar and the single loose-routed TLS proxy. There is one
// digest credential for any realm, with SRTP mandatory (2) and only over TLS. The account gets id
// 0 and the start stays pending with no answer yet.
TEST_F(account_test, the_account_asks_for_tls_digest_any_realm_and_mandatory_srtp) {
    EXPECT_EQ(stack_calls("acc_add"),
              std::vector<std::string>{
                  "acc_add sip:1001@pbx.test reg=sip:pbx.test:5061;transport=tls proxies=1 "
                  "sip:pbx.test:5061;transport=tls;lr timeout=300 retry=30 first=5 drop=0 "
                  "creds=1 */digest/1001/0 srtp=2 secure=1 timer=1 default=1"});
    EXPECT_EQ(fake_stack::account_password(), "secret");
    EXPECT_EQ(sip_engine.acc_id, 0);
    EXPECT_EQ(sip_engine.start_pending, 1);
    EXPECT_TRUE(answers().empty());
}

TEST_F(account_test, each_outcome_gives_its_answer) {
    // The answer is "result detail": 0 for a success, 1 for 401/403/404 and 2 for the other final
    // failures. An empty answer means the start stays pending.
    struct {
        int code;
        const char *reason;
        unsigned expiration;
        std::string answer; // empty: no answer
        int registered;
    } cases[] = {
        {200, "OK", 300, "0 ", 1},
        {401, "Unauthorized", 300, "1 401 Unauthorized", 0},
        {403, "Forbidden", 0, "1 403 Forbidden", 0},
        {404, "Not Found", 0, "1 404 Not Found", 0},
        {402, "Payment Required", 0, "2 402 Payment Required", 0},
        {500, "Server Error", 0, "2 500 Server Error", 0},
        {302, "Moved", 0, "2 302 Moved", 0},
        {603, "", 0, "2 603 ", 0},
        {200, "OK", 0, "", 0}, // a 2xx without expiry is no registration
        {180, "Ringing", 300, "", 0},
    };
    // The token is raised before each start, so case k answers with token k+1. Odd tokens use
    // "secret" and even ones "other", so each start differs from the one before and is never
    // answered at once.
    int64_t token = 1;
    for (const auto &c : cases) {
        // Each case begins from registered = 1, so the expected registered value shows whether the
        // outcome cleared it.
        outcome(200, "OK", 300); // registered before each case
        size_t before = answers().size();
        ++token;
        start(token, token % 2 ? "secret" : "other"); // a changed account: pending again
        outcome(c.code, c.reason, c.expiration);
        std::vector<std::string> got = answers();
        // A 2xx with expiration 0 and a provisional 180 must not answer or register.
        if (c.answer.empty()) {
            EXPECT_EQ(got.size(), before) << c.code;
        } else {
            ASSERT_EQ(got.size(), before + 1) << c.code;
            EXPECT_EQ(got.back(), std::to_string(token) + " " + c.answer);
        }
        EXPECT_EQ(sip_engine.registered, c.registered) << c.code;
        EXPECT_EQ(rec.of("state").back().state.registered, c.registered) << c.code;
        // Clear a start left pending by a silent outcome.
        zorv_sip_stop(1000 + token);
        on_call_thread([] {});
    }
    EXPECT_EQ(sip_engine.retry_at, 0) << "none of these outcomes is retried";
}

TEST_F(account_test, no_answer_is_retried_twice_after_1000_ms_then_fails) {
    // Code 0 (no response) and 408 both schedule a retry instead of answering. The 900 ms bound
    // leaves scheduling slack on the 1000 ms delay.
    for (int code : {0, 408}) {
        outcome(code, code ? "Request Timeout" : "", 300);
        EXPECT_TRUE(answers().empty()) << code;
        int64_t due = sip_engine.retry_at;
        ASSERT_NE(due, 0);
        EXPECT_GE(due - monotonic_ms(), 900);
        // Clears the recorded calls, so only the retry's REGISTER is seen.
        fake_stack::reset();
        // One millisecond before due, nothing is sent. At due, account 0 gets exactly one renew,
        // retry_at clears and the transports stay open.
        on_call_thread([due] {
            check_registration_retry(due - 1);
            EXPECT_EQ(fake_stack::count("acc_set_registration"), 0);
            check_registration_retry(due);
        });
        EXPECT_EQ(stack_calls("acc_set_registration"),
                  std::vector<std::string>{"acc_set_registration 0 1"});
        EXPECT_EQ(sip_engine.retry_at, 0);
        EXPECT_EQ(stack_calls("transports_shutdown").size(), 0u);
    }
    // Both retries are spent, so this failure gives the still-pending start of token 1 its first
    // answer.
    outcome(503, "Service Unavailable", 300);
    EXPECT_EQ(answers(), std::vector<std::string>{"1 2 503 Service Unavailable"});

    // Two retries are spent until a registration succeeds, also across starts.
    start(2, "other");
    // With no retries left, start 2's 408 is answered at once.
    outcome(408, "Request Timeout", 300);
    EXPECT_EQ(answers().back(), "2 2 408 Request Timeout");
    start(3, "third");
    // A success resets retry_count, so the following 408 schedules a retry again.
    outcome(200, "OK", 300);
    EXPECT_EQ(sip_engine.retry_count, 0);
    outcome(408, "Request Timeout", 300);
    EXPECT_NE(sip_engine.retry_at, 0);
}

// Same credentials while registered: the engine answers "2 0 " without any stack call or new
// state, and leaves the deadline as it was.
TEST_F(account_test, an_identical_start_while_registered_is_answered_at_once) {
    outcome(200, "OK", 300);
    ASSERT_EQ(answers(), std::vector<std::string>{"1 0 "});
    size_t published = states();
    int64_t deadline = sip_engine.start_deadline;
    fake_stack::reset();
    start(2);
    EXPECT_EQ(answers(), (std::vector<std::string>{"1 0 ", "2 0 "}));
    EXPECT_TRUE(stack_calls("acc").empty()) << "no REGISTER";
    EXPECT_EQ(states(), published);
    EXPECT_EQ(sip_engine.start_deadline, deadline);
    EXPECT_EQ(sip_engine.start_pending, 0);
}

// A different port deletes account 0 and adds it again with registrar port 5062. The engine
// publishes one unregistered state and takes token 2 as the current start.
TEST_F(account_test, a_changed_port_replaces_the_registered_account) {
    outcome(200, "OK", 300);
    size_t published = states();
    fake_stack::reset();
    start(2, "secret", 5062);
    EXPECT_EQ(stack_calls("acc_del"), std::vector<std::string>{"acc_del 0"});
    ASSERT_EQ(stack_calls("acc_add").size(), 1u);
    EXPECT_NE(stack_calls("acc_add")[0].find("reg=sip:pbx.test:5062;transport=tls"),
              std::string::npos);
    ASSERT_EQ(states(), published + 1);
    EXPECT_EQ(rec.of("state").back().state.registered, 0);
    EXPECT_EQ(sip_engine.start_token, 2);
}

// A second start with token 1 while token 1 is pending answers the old start with result 2. The
// new one becomes pending with a deadline no earlier than before. The unchanged account then gets
// fresh connections and a REGISTER.
TEST_F(account_test, a_newer_start_replaces_the_pending_one_even_with_the_same_token) {
    int64_t first_deadline = sip_engine.start_deadline;
    fake_stack::reset();
    start(1);
    EXPECT_EQ(answers(), std::vector<std::string>{"1 2 vervangen door een nieuwe aanmelding"});
    EXPECT_EQ(sip_engine.start_pending, 1);
    EXPECT_GE(sip_engine.start_deadline, first_deadline);
    // The same, unregistered account: a new connection and a new REGISTER.
    EXPECT_EQ(fake_stack::calls(),
              (std::vector<std::string>{"transports_shutdown", "acc_set_registration 0 1"}));
}

TEST_F(account_test, during_a_call_the_connection_is_kept) {
    // new_call(3, 1, 4) makes a current call with stack call id 4, the id that the stop test later
    // hangs up.
    on_call_thread([] { sip_engine.current_call = new_call(3, 1, 4); });
    fake_stack::reset();
    start(2);
    zorv_sip_refresh();
    zorv_sip_set_registration(1);
    on_call_thread([] {});
    EXPECT_EQ(stack_calls("transports_shutdown").size(), 0u);
    // Start, refresh and set_registration(1) each send one REGISTER, three in all, but none closes
    // the transports.
    EXPECT_EQ(stack_calls("acc_set_registration").size(), 3u);
}

TEST_F(account_test, a_stop_answers_the_pending_start_then_itself_and_wipes) {
    on_call_thread([] { sip_engine.current_call = new_call(3, 1, 4); });
    fake_stack::reset();
    // Makes the fake finish the call during hangup, as the stack would, so the stop can go on to
    // delete the account.
    fake_stack::on_hangup(
        [] { finish_call(sip_engine.current_call, sip_engine.current_call->local_reason, ""); });
    zorv_sip_set_dnd(1);
    zorv_sip_stop(9);
    on_call_thread([] {});
    // The pending start is answered before the stop's own answer, and the call is hung up with 603
    // before acc_del.
    EXPECT_EQ(answers(), (std::vector<std::string>{"1 2 afgemeld", "9 0 "}));
    EXPECT_EQ(fake_stack::calls(), (std::vector<std::string>{"call_hangup 4 603", "acc_del 0"}));
    EXPECT_EQ(rec.of("ended").back().reason, "hangup");
    // Compares the whole 256-byte buffer, so the wipe must cover more than the password's text.
    char zero[256] = {};
    EXPECT_EQ(memcmp(sip_engine.password, zero, sizeof zero), 0);
    EXPECT_STREQ(sip_engine.user, "");
    EXPECT_STREQ(sip_engine.domain, "");
    EXPECT_EQ(sip_engine.acc_id, -1);
    EXPECT_EQ(sip_engine.dnd, 1) << "do-not-disturb survives a stop";

    // A second stop, with no account, is still answered.
    zorv_sip_stop(10);
    on_call_thread([] {});
    EXPECT_EQ(answers().back(), "10 0 ");
    // A retry that falls due after the stop sends nothing.
    on_call_thread([] {
        // The retry falls due with no account: it sends nothing and retry_at is cleared.
        sip_engine.retry_at = 5;
        check_registration_retry(5);
    });
    EXPECT_EQ(sip_engine.retry_at, 0);
    EXPECT_EQ(stack_calls("acc_set_registration").size(), 0u);
}

// The deadline is at least 11000 ms ahead. It answers token 1 exactly once, and a later 200 still
// marks registered without a second answer.
TEST_F(account_test, the_start_deadline_answers_once) {
    int64_t deadline = sip_engine.start_deadline;
    EXPECT_GE(deadline - monotonic_ms(), 11000);
    on_call_thread([deadline] { check_start_deadline(deadline - 1); });
    EXPECT_TRUE(answers().empty());
    on_call_thread([deadline] { check_start_deadline(deadline); });
    EXPECT_EQ(answers(), std::vector<std::string>{"1 2 geen antwoord van de centrale"});
    outcome(200, "OK", 300);
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(sip_engine.registered, 1);
}

TEST_F(account_test, switching_registration_off) {
    outcome(200, "OK", 300);
    // During a call only the wish changes.
    on_call_thread([] { sip_engine.current_call = new_call(3, 1, 4); });
    fake_stack::reset();
    zorv_sip_set_registration(0);
    on_call_thread([] {});
    EXPECT_EQ(sip_engine.reg_wanted, 0);
    EXPECT_EQ(sip_engine.registered, 1);
    EXPECT_TRUE(fake_stack::calls().empty());
    on_call_thread([] {
        free(sip_engine.current_call);
        sip_engine.current_call = nullptr;
    });

    // Otherwise it unregisters and clears the flag, even when the stack fails.
    fake_stack::fail("acc_set_registration", STACK_EINVALIDOP);
    size_t published = states();
    zorv_sip_set_registration(0);
    on_call_thread([] {});
    EXPECT_EQ(stack_calls("acc_set_registration"),
              std::vector<std::string>{"acc_set_registration 0 0"});
    EXPECT_EQ(states(), published + 1);
    EXPECT_EQ(sip_engine.registered, 0);
    std::vector<reported> logs = rec.of("log");
    EXPECT_EQ(logs.back().level, 2);
    EXPECT_EQ(logs.back().text, "ZorvSip registratie uit mislukt");

    // A success that is no longer wanted leaves registered at 0.
    outcome(200, "OK", 300);
    EXPECT_EQ(sip_engine.registered, 0);
}

// After a stop there is no account. Setting registration and refreshing send nothing but keep
// reg_wanted at 1. A network change still reaches the stack through handle_ip_change.
TEST_F(account_test, commands_that_need_an_account_do_nothing_without_one) {
    zorv_sip_stop(5);
    on_call_thread([] {});
    fake_stack::reset();
    zorv_sip_set_registration(1);
    zorv_sip_refresh();
    on_call_thread([] {});
    EXPECT_TRUE(fake_stack::calls().empty());
    EXPECT_EQ(sip_engine.reg_wanted, 1);
    zorv_sip_network_changed();
    on_call_thread([] {});
    EXPECT_EQ(fake_stack::calls(), std::vector<std::string>{"handle_ip_change"});
}

TEST_F(account_test, the_reason_is_cut_to_95_bytes_in_the_log_and_the_detail) {
    // The 120-byte reason shows up cut to its first 95 bytes, both in the answer's detail and in
    // the level-3 log line that adds the expiration.
    std::string reason(120, 'r');
    outcome(486, reason.c_str(), 300);
    EXPECT_EQ(answers(), std::vector<std::string>{"1 2 486 " + reason.substr(0, 95)});
    bool logged = false;
    for (const reported &r : rec.of("log"))
        logged |= r.level == 3 && r.text == "ZorvSip registratie 486 " + reason.substr(0, 95) +
                                                " (verloopt over 300 s)";
    EXPECT_TRUE(logged);
}

TEST_F(account_test, outcomes_of_another_account_are_ignored) {
    on_call_thread([] {
        stack_reg_info info{200, "OK", 300};
        // An outcome for another account id is ignored entirely.
        on_reg_state2(sip_engine.acc_id + 1, &info);
        on_reg_state2(sip_engine.acc_id, nullptr); // no record: code 0, retried
    });
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(sip_engine.registered, 0);
    // The null record counted as code 0 and scheduled the first retry.
    EXPECT_EQ(sip_engine.retry_count, 1);
}

TEST_F(account_test, an_account_the_stack_refuses_fails_the_start_with_the_stacks_text) {
    fake_stack::fail("acc_add", STACK_EINVALIDPORT);
    start(2, "secret", 70000); // a changed port: the old account goes, the new one is refused
    char text[120];
    stack_strerror(STACK_EINVALIDPORT, text, sizeof text);
    EXPECT_EQ(answers(), (std::vector<std::string>{"1 2 vervangen door een nieuwe aanmelding",
                                                   "2 2 " + std::string(text)}));
    EXPECT_EQ(sip_engine.acc_id, -1);
    EXPECT_EQ(sip_engine.start_pending, 0);
    // The credentials stay; the next start tries to add the account again.
    EXPECT_EQ(sip_engine.port, 70000);
    EXPECT_EQ(sip_engine.reg_wanted, 1);
    fake_stack::fail("acc_add", STACK_SUCCESS);
    start(3);
    // fake_stack was never reset in this test, so the three adds are the fixture's, the refused
    // one and this one.
    EXPECT_EQ(stack_calls("acc_add").size(), 3u);
    EXPECT_NE(sip_engine.acc_id, -1);
    EXPECT_EQ(sip_engine.start_pending, 1);
}

TEST(account_before_stack, stop_and_dnd_work_before_the_stack_exists) {
    // Starts without the fixture or start_engine, so no stack exists. The answer arrives only
    // through the callback, which wait_count waits for.
    sip_engine = initial_engine;
    fake_stack::reset();
    recorder rec;
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "ua");
    zorv_sip_set_dnd(1);
    zorv_sip_network_changed();
    zorv_sip_stop(3);
    ASSERT_TRUE(rec.wait_count("done", 1));
    EXPECT_EQ(rec.of("done")[0].token, 3);
    EXPECT_EQ(rec.of("done")[0].result, 0);
    zorv_sip_shutdown();
    EXPECT_EQ(sip_engine.dnd, 1);
    EXPECT_TRUE(fake_stack::calls().empty());
    // Restores the engine so later tests do not see this test's do-not-disturb.
    sip_engine = initial_engine;
}
