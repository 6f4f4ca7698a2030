/* What the call tests of the stack share: a suite exchange of their own
 * (exchange.h), a registered stack with the call callbacks recorded in
 * order, and waits on the stack's loop. The far ends are baresip phones
 * (tests/support/phone.h) registered at the same exchange. */
#ifndef ZORV_TESTS_STACK_CALL_PEERS_H
#define ZORV_TESTS_STACK_CALL_PEERS_H

#include "exchange.h"
#include "helpers.h"
#include "phone.h"
#include "stack.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorv_test {

/* One callback of the stack, as the call tests see it. */
struct CallEvent {
    std::string what; /* "state", "media", "incoming", "tsx", "xfer" */
    int call_id = -1;
    int state = -1;        /* state: the call's state */
    int status = 0;        /* state: last_status; xfer: the code */
    std::string text;      /* state: last_status_text; tsx: the method; xfer: text */
    int media_status = -1; /* media: the stream's status */
    int slot = -1;         /* media: its bridge slot; state DISCONNECTED: the slot seen */
    bool final = false;    /* xfer */
    std::string remote;    /* incoming: remote_info */
    std::vector<std::string> reasons; /* tsx: the CANCEL's Reason values */
};

class CallTest : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    /* Starts a phone. The stack's sockets are not handed down to it: the
     * phone's process would keep our listening port bound after we close
     * it, and a transport restart could not take it again. */
    static bool start_phone(phone &p);
    /* Registers `user` at the suite's exchange; the account's id. */
    int add_account(const std::string &user);
    std::string uri_of(const std::string &user) const;
    test_env env() const;

    /* Runs the loop until done() or ms passed. */
    static bool wait(const std::function<bool()> &done, int ms = 15000);
    /* The first recorded event from index `from` that matches; -1 after ms. */
    static int wait_for(const std::function<bool(const CallEvent &)> &match, size_t from = 0,
                        int ms = 15000);
    static int wait_state(int call_id, int state, size_t from = 0, int ms = 15000);
    /* Waits for the phone's event of that type while the stack's loop runs
     * (the phone may wait for the stack meanwhile). */
    static bool wait_phone(phone &p, const std::string &type, phone_event *ev = nullptr,
                           int ms = 15000);
    /* The events so far, as "state:EARLY media:1 ..." for failure texts. */
    static std::string trace();

  public:
    /* What the engine would do in on_incoming_call: answer with this code
     * (0: nothing) inside the callback. */
    static unsigned incoming_answer;

    static std::vector<CallEvent> events;

  protected:
    int acc_ = -1;
};

const char *state_name(int state);

} // namespace zorv_test

#endif
