/*
 * Shared test scaffolding: recorder turns each engine callback into a reported event kept under a
 * mutex, with a condition variable that wakes waiters, and engine_test gives each test the initial
 * engine and a clean fake stack and shuts the call thread down at the end. on_call_thread runs
 * code on the call thread by handing it to the fake stack's poll only once the command queue is
 * empty, so it also acts as a barrier behind queued commands. new_call builds zeroed call records
 * as the commands do.
 */
#include "engine_harness.h"

#include <chrono>
#include <future>
#include <memory>

zorv_sip_callbacks recorder::callbacks() {
    // The recorder passes itself as the user pointer, and each static handler casts it back.
    return zorv_sip_callbacks{this, on_state, on_call_ended, on_done, on_log};
}

std::vector<reported> recorder::events() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy so callers read events without holding the lock.
    return events_;
}

std::vector<reported> recorder::of(const std::string &kind) {
    std::vector<reported> out;
    for (const reported &r : events())
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

bool recorder::wait(const std::function<bool(const std::vector<reported> &)> &pred,
                    int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is checked under the lock first and on each notify, so an event recorded
    // before the wait is not missed; false means the timeout passed.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [&] { return pred(events_); });
}

bool recorder::wait_count(const std::string &kind, size_t n, int timeout_ms) {
    return wait(
        [&](const std::vector<reported> &events) {
            size_t seen = 0;
            for (const reported &r : events)
                seen += r.kind == kind;
            return seen >= n;
        },
        timeout_ms);
}

void recorder::add(reported r) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(r);
        changed_.notify_all();
    }
    // after runs outside the lock, so it may call the engine or block, as the quit test does,
    // without stopping readers.
    if (after)
        after(r);
}

void recorder::on_state(void *self) {
    reported r{"state"};
    // on_state carries no data; the state is read back through the public getter.
    zorv_sip_get_state(&r.state);
    static_cast<recorder *>(self)->add(r);
}

void recorder::on_call_ended(void *self, const char *id, const char *reason, const char *detail) {
    reported r{"ended"};
    r.id = id;
    r.reason = reason;
    r.detail = detail;
    static_cast<recorder *>(self)->add(r);
}

void recorder::on_done(void *self, int64_t token, int32_t result, const char *detail) {
    reported r{"done"};
    r.token = token;
    r.result = result;
    r.detail = detail;
    static_cast<recorder *>(self)->add(r);
}

void recorder::on_log(void *self, int32_t level, const char *text) {
    reported r{"log"};
    r.level = level;
    r.text = text;
    static_cast<recorder *>(self)->add(r);
}

void engine_test::SetUp() {
    sip_engine = initial_engine;
    fake_stack::reset_all();
}

void engine_test::TearDown() {
    // Shutdown comes first so the call thread no longer touches current_call when it is freed.
    zorv_sip_shutdown();
    free(sip_engine.current_call);
    sip_engine = initial_engine;
}

void engine_test::start_engine(int64_t token, int verbose) {
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "Quillane (pc)");
    zorv_sip_start(token, "1001", "secret", "pbx.test", 5061, nullptr, 0, verbose);
    // set_no_snd_dev is the first stack call after the stack's start.
    ASSERT_TRUE(fake_stack::wait_for("set_no_snd_dev"));
    // The creation is done once the first poll has run.
    on_call_thread([] {});
}

namespace {

// Runs fn inside a poll once every command queued before has run: a poll
// that still finds commands in the queue hands fn on to the next poll.
void run_after_queue(std::function<void()> fn) {
    fake_stack::run_in_poll([fn] {
        pthread_mutex_lock(&sip_engine.queue_lock);
        bool pending = sip_engine.queue_head != nullptr;
        pthread_mutex_unlock(&sip_engine.queue_lock);
        // Posting again instead of waiting keeps the poll from blocking the call thread while
        // commands remain.
        if (pending)
            run_after_queue(fn);
        else
            fn();
    });
}

} // namespace

void engine_test::on_call_thread(const std::function<void()> &fn) {
    // Held by shared pointer so the poll's copy stays valid even after a timed-out wait has
    // returned.
    auto done = std::make_shared<std::promise<void>>();
    run_after_queue([&fn, done] {
        fn();
        done->set_value();
    });
    // Wakes the call thread so the posted poll work runs now.
    stack_wakeup();
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

call_record *new_call(int phase, int outgoing, int call_id, const char *id) {
    // calloc leaves every other field zero; snprintf cuts id to its field's size.
    call_record *call = static_cast<call_record *>(calloc(1, sizeof(call_record)));
    call->call_id = call_id;
    call->phase = phase;
    call->outgoing = outgoing;
    snprintf(call->id, sizeof call->id, "%s", id);
    return call;
}
