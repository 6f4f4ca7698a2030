// What the call tests share: a started engine with its account, a way to put
// a call in place as the stack would know it, and short views of what the
// engine reported and asked of the stack.
#pragma once

#include <string>
#include <vector>

#include "engine_harness.h"

class call_test : public engine_test {
  protected:
    void SetUp() override {
        engine_test::SetUp();
        start_engine(1);
    }

    // Makes a call record the current call and the user data of the stack's
    // call_id, as the call command or the incoming-call handler leaves it.
    call_record *put_call(int phase, int outgoing, int call_id = 5) {
        call_record *call = nullptr;
        on_call_thread([&] {
            call = new_call(phase, outgoing, call_id);
            stack_call_set_user_data(call_id, call);
            sip_engine.current_call = call;
        });
        return call;
    }
    // Places an outgoing call to 0201234567 through the command; the fake
    // stack gives it the call id 0.
    call_record *place(const char *id = "out") {
        zorv_sip_call(id, "0201234567");
        on_call_thread([] {});
        return sip_engine.current_call;
    }
    // Waits until every queued command has run.
    void settle() {
        on_call_thread([] {});
    }
    // The stack calls so far that start with prefix.
    static std::vector<std::string> stack_calls(const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &c : fake_stack::calls())
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }
    // The ends reported so far, as "id|reason|detail".
    std::vector<std::string> ends() {
        std::vector<std::string> out;
        for (const reported &r : rec.of("ended"))
            out.push_back(r.id + "|" + r.reason + "|" + r.detail);
        return out;
    }
    size_t states() { return rec.of("state").size(); }
    // The engine's own log lines so far, as "level text".
    std::vector<std::string> engine_lines() {
        std::vector<std::string> out;
        for (const reported &r : rec.of("log"))
            if (r.text.rfind("ZorvSip ", 0) == 0)
                out.push_back(std::to_string(r.level) + " " + r.text.substr(8));
        return out;
    }
};
