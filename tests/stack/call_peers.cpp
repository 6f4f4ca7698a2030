/* The call tests' fixture: see call_peers.h. */
#include "call_peers.h"

#include "sip/transport.h"

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>

namespace zorv_test {
namespace {

// Shared by every test of the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
// The fixture reads the domain, ports, passwords and CA path from it.
Exchange *g_exchange = nullptr;
// Set by on_reg_state2, cleared in SetUp and polled by add_account.
bool g_registered = false;

// Only a 200 with a positive expiration counts as registered, so a later failure or an unregister
// (expiration 0) clears the flag again; the account id is ignored, so a report from any account
// sets it.
void on_reg_state2(int, const stack_reg_info *info) {
    g_registered = info->code == 200 && info->expiration > 0;
}

// The event is recorded even when stack_call_get_info fails, and then keeps its defaults (state
// -1, status 0, slot -1); the slot comes from the first media stream, or STACK_INVALID_ID when the
// call has none.
void on_call_state(int call_id, const stack_event *) {
    CallEvent e;
    e.what = "state";
    e.call_id = call_id;
    stack_call_info info;
    if (stack_call_get_info(call_id, &info) == STACK_SUCCESS) {
        e.state = info.state;
        e.status = info.last_status;
        e.text = info.last_status_text;
        e.slot = info.media_cnt ? info.media[0].conf_slot : STACK_INVALID_ID;
    }
    CallTest::events.push_back(e);
}

void on_call_media_state(int call_id) {
    CallEvent e;
    e.what = "media";
    e.call_id = call_id;
    stack_call_info info;
    // Without info or without any media stream, media_status and slot keep their defaults of -1.
    if (stack_call_get_info(call_id, &info) == STACK_SUCCESS && info.media_cnt) {
        e.media_status = info.media[0].status;
        e.slot = info.media[0].conf_slot;
    }
    CallTest::events.push_back(e);
}

// Records the caller and the request's method before answering, so the "incoming" event sits in
// events ahead of anything the answer itself records; an incoming_answer of 0 leaves the call
// unanswered.
void on_incoming_call(int, int call_id, const stack_msg *invite) {
    CallEvent e;
    e.what = "incoming";
    e.call_id = call_id;
    stack_call_info info;
    if (stack_call_get_info(call_id, &info) == STACK_SUCCESS) {
        e.remote = info.remote_info;
        e.state = info.state;
    }
    const char *method = stack_msg_method(invite);
    e.text = method ? method : "";
    CallTest::events.push_back(e);
    if (CallTest::incoming_answer)
        stack_call_answer(call_id, CallTest::incoming_answer, nullptr);
}

void on_call_tsx_state(int call_id, const stack_transaction *, const stack_event *ev) {
    CallEvent e;
    e.what = "tsx";
    e.call_id = call_id;
    // Only a received message has a method and Reason headers; otherwise the event carries just
    // the call id.
    if (ev && ev->rx_msg) {
        const char *method = stack_msg_method(ev->rx_msg);
        e.text = method ? method : "";
        const stack_hdr *h = nullptr;
        // Passing the previous header as the start makes each call find the next Reason header, so
        // every one is collected; the loop ends when the search returns null.
        while ((h = stack_msg_find_hdr_by_name(ev->rx_msg, "reason", h))) {
            char value[256];
            e.reasons.push_back(stack_hdr_value(h, value, sizeof value));
        }
    }
    CallTest::events.push_back(e);
}

// The final flag is turned into a bool; the last out parameter is left untouched.
void on_call_transfer_status(int call_id, int code, const char *text, int final, int *) {
    CallEvent e;
    e.what = "xfer";
    e.call_id = call_id;
    e.status = code;
    e.text = text ? text : "";
    e.final = final != 0;
    CallTest::events.push_back(e);
}

} // namespace

std::vector<CallEvent> CallTest::events;
// Reset to 180 in SetUp, so a change made by one test does not carry over to the next.
unsigned CallTest::incoming_answer = 180;

const char *state_name(int state) {
    static const char *const names[] = {"NULL",       "CALLING",   "INCOMING",    "EARLY",
                                        "CONNECTING", "CONFIRMED", "DISCONNECTED"};
    // Indexes 0 to 6 map to names and anything else gives "?": state_name(5) is "CONFIRMED",
    // state_name(7) is "?".
    return state >= 0 && state <= 6 ? names[state] : "?";
}

void CallTest::SetUpTestSuite() {
    g_exchange = new Exchange();
    // The result of start is not checked here; SetUp instead asserts that EXCHANGE_DOMAIN is
    // non-empty, which holds only after read_env ran.
    g_exchange->start();
}

void CallTest::TearDownTestSuite() {
    g_exchange->stop();
    delete g_exchange;
    g_exchange = nullptr;
}

void CallTest::SetUp() {
    ASSERT_TRUE(g_exchange && !g_exchange->get("EXCHANGE_DOMAIN").empty())
        << "the test exchange did not start (tests/env/exchange.sh)";
    events.clear();
    incoming_answer = 180;
    g_registered = false;
    // Set before the stack is created, so its transports bind to loopback.
    zorv::transport_set_bind_address("127.0.0.1");
    stack_config cfg;
    stack_config_default(&cfg);
    cfg.cb.on_reg_state2 = on_reg_state2;
    cfg.cb.on_call_state = on_call_state;
    cfg.cb.on_call_media_state = on_call_media_state;
    cfg.cb.on_incoming_call = on_incoming_call;
    cfg.cb.on_call_tsx_state = on_call_tsx_state;
    cfg.cb.on_call_transfer_status = on_call_transfer_status;
    stack_log_config lc;
    stack_log_config_default(&lc);
    lc.level = 5;
    lc.console_level = 5;
    lc.msg_logging = 1;
    ASSERT_TRUE(start_stack(&lc, true, &cfg));
    std::string ca = read_file(g_exchange->get("CA_FILE"));
    stack_transport_config tc;
    stack_transport_config_default(&tc);
    tc.tls_setting.verify_server = 1;
    tc.tls_setting.ca_buf = ca.data();
    tc.tls_setting.ca_len = ca.size();
    int tid = -1;
    // The TLS transport verifies the exchange's certificate against the CA that the exchange's run
    // directory provides.
    ASSERT_EQ(stack_transport_create_tls(&tc, &tid), STACK_SUCCESS);
}

void CallTest::TearDown() {
    // The stack is destroyed first, then the bind address is reset; take empties the capture, and
    // clear drops anything logged after it.
    stack_destroy();
    zorv::transport_set_bind_address(nullptr);
    /* ZORV_TEST_SHOW_LOG=1 shows what the stack logged, for debugging. */
    auto lines = LogCapture::take();
    // With ZORV_TEST_SHOW_LOG set every line is printed; on a failure only the lines at level 4 or
    // lower are printed.
    if (getenv("ZORV_TEST_SHOW_LOG") || HasFailure())
        for (const auto &l : lines)
            if (getenv("ZORV_TEST_SHOW_LOG") || l.first <= 4)
                fputs(l.second.c_str(), stdout);
    LogCapture::clear();
}

bool CallTest::start_phone(phone &p) {
    // Marks every open descriptor above 2 as close-on-exec, so the phone process gets none of
    // them. The entries "." and ".." parse to 0 and are skipped, and so is the directory's own
    // descriptor.
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *ent = readdir(d)) {
            int fd = atoi(ent->d_name);
            if (fd > 2 && fd != dirfd(d))
                fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        closedir(d);
    }
    return p.start();
}

int CallTest::add_account(const std::string &user, int port, bool wait_registered) {
    // The strings are static, so the pointers placed in cfg stay valid after this returns; each
    // call overwrites them.
    static std::string id, reg, proxy, name, password;
    id = "\"Test " + user + "\" <" + uri_of(user) + ">";
    // For user "1001" with port 0 this gives "sip:<domain>:<EXCHANGE_TLS_PORT>;transport=tls", and
    // the proxy adds ";lr"; the password comes from EXCHANGE_PASSWORD_1001.
    reg = "sip:" + g_exchange->get("EXCHANGE_DOMAIN") + ":" +
          (port ? std::to_string(port) : g_exchange->get("EXCHANGE_TLS_PORT")) + ";transport=tls";
    proxy = reg + ";lr";
    name = user;
    password = g_exchange->get("EXCHANGE_PASSWORD_" + user);
    stack_acc_config cfg;
    stack_acc_config_default(&cfg);
    cfg.id = id.c_str();
    cfg.reg_uri = reg.c_str();
    cfg.proxy_cnt = 1;
    cfg.proxy[0] = proxy.c_str();
    cfg.cred_count = 1;
    cfg.cred_info[0].realm = "*";
    cfg.cred_info[0].scheme = "digest";
    cfg.cred_info[0].username = name.c_str();
    cfg.cred_info[0].data_type = STACK_CRED_DATA_PLAIN_PASSWD;
    cfg.cred_info[0].data = password.c_str();
    cfg.use_srtp = STACK_SRTP_MANDATORY;
    int acc = -1;
    // EXPECT lets the test go on after a failed add, and acc then stays -1.
    EXPECT_EQ(stack_acc_add(&cfg, 1, &acc), STACK_SUCCESS);
    if (wait_registered) {
        // g_registered is not tied to an account, so any account's successful registration ends
        // this wait.
        EXPECT_TRUE(wait([] { return g_registered; }, 10000)) << "not registered";
    }
    acc_ = acc;
    return acc;
}

std::string CallTest::uri_of(const std::string &user) const {
    return "sip:" + user + "@" + g_exchange->get("EXCHANGE_DOMAIN");
}

test_env CallTest::env() const {
    return test_env(g_exchange->dir());
}

bool CallTest::wait(const std::function<bool()> &done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end)
        stack_handle_events(20);
    // done is checked once more after the loop, so a condition met during the last pass still
    // counts; with ms 0 the loop never runs.
    return done();
}

// Each pass rescans from `from`. A test can take events.size() before acting and pass it here to
// ignore earlier events.
int CallTest::wait_for(const std::function<bool(const CallEvent &)> &match, size_t from, int ms) {
    int found = -1;
    wait(
        [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (match(events[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        },
        ms);
    return found;
}

int CallTest::wait_state(int call_id, int state, size_t from, int ms) {
    return wait_for(
        [&](const CallEvent &e) {
            return e.what == "state" && e.call_id == call_id && e.state == state;
        },
        from, ms);
}

bool CallTest::wait_phone(phone &p, const std::string &type, phone_event *ev, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Alternates 10 ms waits on the phone with 10 ms runs of the stack's loop, so neither side
    // stalls; the do-while checks at least once, even with ms 0.
    do {
        if (p.wait_event(type, ev, 10))
            return true;
        stack_handle_events(10);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string CallTest::trace() {
    std::string out;
    for (const CallEvent &e : events) {
        out += e.what + "(" + std::to_string(e.call_id);
        // For example "state(3:EARLY 180 Ringing) media(3:1 slot 2) xfer(3:OK 200) tsx(3:CANCEL)".
        // An event with empty text prints only its call id.
        if (e.what == "state")
            out += ":" + std::string(state_name(e.state)) + " " + std::to_string(e.status) + " " +
                   e.text;
        else if (e.what == "media")
            out += ":" + std::to_string(e.media_status) + " slot " + std::to_string(e.slot);
        else if (!e.text.empty())
            out += ":" + e.text + (e.what == "xfer" ? " " + std::to_string(e.status) : "");
        out += ") ";
    }
    return out;
}

} // namespace zorv_test
