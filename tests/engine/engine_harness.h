// What the engine's tests share: a fresh engine per test and a callbacks
// record that remembers everything the engine reported, in order.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "fake_stack.h"

// One reported event: "state", "ended", "done" or "log", with its values.
struct reported {
    std::string kind;
    zorv_sip_state state{};
    std::string id, reason, detail, text;
    int64_t token = 0;
    int result = 0;
    int level = 0;
};

class recorder {
  public:
    zorv_sip_callbacks callbacks();

    std::vector<reported> events();
    // Events of one kind only.
    std::vector<reported> of(const std::string &kind);
    // Waits until pred holds for the events so far; false after timeout_ms.
    bool wait(const std::function<bool(const std::vector<reported> &)> &pred,
              int timeout_ms = 5000);
    bool wait_count(const std::string &kind, size_t n, int timeout_ms = 5000);

    // Called on the call thread after an event was recorded.
    std::function<void(const reported &)> after;

  private:
    void add(reported r);
    static void on_state(void *self);
    static void on_call_ended(void *self, const char *id, const char *reason, const char *detail);
    static void on_done(void *self, int64_t token, int32_t result, const char *detail);
    static void on_log(void *self, int32_t level, const char *text);

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<reported> events_;
};

// Gives every test an engine as at process start and a clean fake stack, and
// takes the call thread down at the end.
class engine_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the engine and creates the (fake) stack with one start request.
    void start_engine(int64_t token = 1, int verbose = 0);
    // Runs fn on the call thread inside the stack's poll and waits for it.
    void on_call_thread(const std::function<void()> &fn);

    recorder rec;
};

// A zeroed call record as the call commands make one.
call_record *new_call(int phase, int outgoing, int call_id = -1, const char *id = "c1");
