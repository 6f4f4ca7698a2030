// The snapshot, the end of a call and the ringback tone, run directly on the
// test's thread with no call thread (these functions belong to whichever
// thread runs the engine's commands).
#include <string.h>

#include "engine_harness.h"

namespace {

stack_port *const some_port = reinterpret_cast<stack_port *>(0x1000);

class call_state_test : public engine_test {
  protected:
    // Wires the recorder's callbacks straight into the engine without starting it and gives it a
    // tone generator on conference slot 3, which is why the expected tone strings below name slot
    // 3.
    void SetUp() override {
        engine_test::SetUp();
        sip_engine.callbacks = rec.callbacks();
        sip_engine.tonegen = some_port;
        sip_engine.tone_slot = 3;
    }
    void TearDown() override {
        // finish_call keeps an ended record in last_call, and engine_test::TearDown frees only
        // current_call, so the kept record is freed here.
        free(sip_engine.last_call);
        engine_test::TearDown();
    }
    // The tone operations recorded so far, in order.
    std::vector<std::string> tone_calls() {
        std::vector<std::string> out;
        for (const std::string &c : fake_stack::calls())
            if (c.rfind("tonegen", 0) == 0 || c.rfind("conf_", 0) == 0)
                out.push_back(c.substr(0, c.find(" vol")));
        return out;
    }
};

// The three stack calls that start ringback and the two that stop it, in order; tests append
// tone_off to tone_on to expect exactly one start followed by one stop.
const std::vector<std::string> tone_on = {"tonegen_rewind", "tonegen_play 1 425/0 1000/4000",
                                          "conf_connect 3 0"};
const std::vector<std::string> tone_off = {"conf_disconnect 3 0", "tonegen_stop"};

} // namespace

TEST_F(call_state_test, the_snapshot_shows_the_current_call) {
    sip_engine.registered = 1;
    // An incoming call (outgoing 0) in phase 2 on stack call 4; every text field is filled so the
    // snapshot must copy each of them.
    call_record *call = new_call(2, 0, 4, "c1f");
    strcpy(call->number, "0201234567");
    strcpy(call->name, "Anna de Vries");
    strcpy(call->sent, "12#");
    call->muted = call->speaker = call->held = 1;
    sip_engine.current_call = call;
    // publish_state calls on_state once, and the recorder reads the snapshot back through
    // zorv_sip_get_state, so what is checked is what the getter returns.
    publish_state();

    ASSERT_EQ(rec.of("state").size(), 1u);
    zorv_sip_state s = rec.of("state")[0].state;
    EXPECT_EQ(s.registered, 1);
    EXPECT_EQ(s.phase, 2);
    EXPECT_EQ(s.outgoing, 0);
    EXPECT_STREQ(s.id, "c1f");
    EXPECT_STREQ(s.number, "0201234567");
    EXPECT_STREQ(s.name, "Anna de Vries");
    EXPECT_STREQ(s.sent, "12#");
    EXPECT_EQ(s.muted + s.speaker + s.held, 3);
    EXPECT_EQ(s.ringback, 0) << "an incoming call has no ringback";
    EXPECT_TRUE(tone_calls().empty());
    // Cleared before the free so that TearDown's free of current_call does not free the same
    // record again.
    sip_engine.current_call = nullptr;
    free(call);
}

TEST_F(call_state_test, ringback_starts_once_while_due_and_stops_on_early_media) {
    // An outgoing call in phase 1, the case in which ringback is due.
    call_record *call = new_call(1, 1);
    sip_engine.current_call = call;
    publish_state(); // due, but the sound device is closed
    // The snapshot reports ringback as due although no tone plays, so the flag follows the call
    // and not the tone.
    EXPECT_EQ(rec.of("state").back().state.ringback, 1);
    EXPECT_TRUE(tone_calls().empty());

    sip_engine.audio_on = 1;
    publish_state();
    publish_state(); // still due: not started again, not rewound
    EXPECT_EQ(tone_calls(), tone_on);
    // Checked apart because tone_calls strips the volume.
    EXPECT_EQ(fake_stack::tone_volume(), 9000);

    // Setting early_media makes the next publish both stop the tone and clear the ringback flag.
    call->early_media = 1;
    publish_state();
    EXPECT_EQ(rec.of("state").back().state.ringback, 0);
    std::vector<std::string> want = tone_on;
    want.insert(want.end(), tone_off.begin(), tone_off.end());
    EXPECT_EQ(tone_calls(), want);
    sip_engine.current_call = nullptr;
    free(call);
}

TEST_F(call_state_test, ringback_stops_on_confirmation_end_and_audio_off) {
    enum stop_by { confirmed, ended, audio_off };
    for (stop_by how : {confirmed, ended, audio_off}) {
        // Each round clears the fake stack's record and the ringback flag, so one round's tone
        // calls do not show up in the next.
        fake_stack::reset();
        sip_engine.ringback_on = 0;
        sip_engine.audio_on = 1;
        call_record *call = new_call(1, 1);
        sip_engine.current_call = call;
        publish_state();
        if (how == confirmed) {
            // A call in phase 3 no longer needs ringback.
            call->phase = 3;
            publish_state();
        } else if (how == ended) {
            // With no stack call (call_id -1) the call ends at once, the tone stops and the record
            // moves to last_call, which TearDown frees; that is why this round skips the free
            // below.
            end_call(call, 0, "hangup");
        } else {
            set_ringback(0);
        }
        std::vector<std::string> want = tone_on;
        want.insert(want.end(), tone_off.begin(), tone_off.end());
        EXPECT_EQ(tone_calls(), want) << how;
        EXPECT_EQ(sip_engine.ringback_on, 0);
        if (how != ended) {
            sip_engine.current_call = nullptr;
            free(call);
        }
    }
}

TEST_F(call_state_test, without_a_tone_generator_the_call_rings_silently) {
    // tone_slot -1 alone, with tonegen still set, keeps the tone off while the snapshot still
    // reports ringback.
    sip_engine.tone_slot = -1;
    sip_engine.audio_on = 1;
    call_record *call = new_call(1, 1);
    sip_engine.current_call = call;
    publish_state();
    EXPECT_EQ(rec.of("state").back().state.ringback, 1);
    EXPECT_TRUE(tone_calls().empty());
    sip_engine.current_call = nullptr;
    free(call);
}

TEST_F(call_state_test, finish_call_publishes_phase_0_before_reporting_the_end) {
    sip_engine.registered = 1;
    call_record *first = new_call(3, 1, -1, "first");
    sip_engine.current_call = first;
    end_call(first, 0, "hangup"); // no stack call: ends at once, empty detail

    // Exactly two events in this order: the phase 0 snapshot first, so a receiver of the end
    // already sees the idle state, then the end itself.
    std::vector<reported> events = rec.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "state");
    EXPECT_EQ(events[0].state.phase, 0);
    EXPECT_EQ(events[0].state.registered, 1);
    // The snapshot's id is empty once no call is current.
    EXPECT_STREQ(events[0].state.id, "");
    EXPECT_EQ(events[1].kind, "ended");
    EXPECT_EQ(events[1].id, "first");
    EXPECT_EQ(events[1].reason, "hangup");
    EXPECT_EQ(events[1].detail, "");
    // The ended record is kept rather than freed.
    EXPECT_EQ(sip_engine.last_call, first);

    // The next end frees the record before and keeps the new one.
    call_record *second = new_call(3, 1, -1, "second");
    sip_engine.current_call = second;
    // Ending a second call frees first, which was held in last_call, and keeps second in its
    // place.
    finish_call(second, "remote", "200 Normal call clearing");
    EXPECT_EQ(sip_engine.last_call, second);
    EXPECT_EQ(rec.of("ended").back().detail, "200 Normal call clearing");

    // A record that is not current is not reported again.
    finish_call(second, "remote", "again");
    // finish_call cleared current_call, so this third call is not reported.
    EXPECT_EQ(rec.of("ended").size(), 2u);
}

TEST_F(call_state_test, end_call_waits_for_the_stack_or_reports_its_refusal) {
    call_record *call = new_call(2, 0, 8, "in1");
    sip_engine.current_call = call;
    // With a stack call id (8) end_call only asks the stack to hang up with the given code and
    // stores the reason for the end the stack reports later.
    end_call(call, 486, "declined");
    EXPECT_EQ(fake_stack::count("call_hangup 8 486"), 1);
    EXPECT_TRUE(rec.events().empty()) << "the stack reports the end later";
    EXPECT_STREQ(call->local_reason, "declined");

    // When the hang-up fails, end_call reports the end at once, with the stack's error text as its
    // detail.
    fake_stack::fail("call_hangup", STACK_ENOTFOUND);
    end_call(call, 0, "hangup");
    ASSERT_EQ(rec.of("ended").size(), 1u);
    EXPECT_EQ(rec.of("ended")[0].reason, "hangup");
    EXPECT_EQ(rec.of("ended")[0].detail, "fake error " + std::to_string(STACK_ENOTFOUND));
}
