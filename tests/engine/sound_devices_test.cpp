// Sound devices on the fake stack: opening and closing on request, choosing
// devices by exact name, the device list, and a call's audio with mute.
#include <string.h>

#include <atomic>

#include "engine_harness.h"

namespace {

const std::vector<fake_stack::device> devices = {
    {"Built-in Microphone", 2, 0}, {"Built-in Output", 0, 2}, {"USB Headset", 1, 2},
    {"Broken", 1, 1, true},        {"pulse", 32, 32},
};

class sound_test : public engine_test {
  protected:
    void SetUp() override {
        engine_test::SetUp();
        start_engine();
        fake_stack::reset();
        fake_stack::set_devices(devices);
    }
    void run() {
        on_call_thread([] {});
    }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (const std::string &c : fake_stack::calls())
            if (c.rfind("set_snd_dev", 0) == 0 || c.rfind("set_no_snd_dev", 0) == 0)
                out.push_back(c);
        return out;
    }
};

stack_call_info call_with(std::vector<stack_call_media_info> media) {
    stack_call_info info{};
    info.media_cnt = static_cast<unsigned>(media.size());
    for (size_t i = 0; i < media.size(); ++i)
        info.media[i] = media[i];
    return info;
}

} // namespace

// Each case opens and then closes the sound, so every case expects one set_snd_dev line and then
// set_no_snd_dev. Exact matches open a device's index in the table: USB Headset opens "2 2", and
// the microphone and output open "0 1". Any name that does not match exactly, or that points at a
// device without the needed direction, gives "-1 -2", the same as two empty names. Broken cannot
// be read and is skipped, so only pulse (index 4) is found, which gives "-1 4".
TEST_F(sound_test, devices_are_chosen_by_exact_name_and_direction) {
    struct {
        std::string input, output;
        std::string opens;
    } cases[] = {
        {"", "", "set_snd_dev -1 -2"},
        {"USB Headset", "USB Headset", "set_snd_dev 2 2"},
        {"Built-in Microphone", "Built-in Output", "set_snd_dev 0 1"},
        {"usb headset", "USB Headset ", "set_snd_dev -1 -2"},            // case, trailing blank
        {"Built-in Output", "Built-in Microphone", "set_snd_dev -1 -2"}, // wrong direction
        {"Broken", "pulse", "set_snd_dev -1 4"},                         // unreadable is skipped
        {std::string(70, 'x'), "", "set_snd_dev -1 -2"},
    };
    for (const auto &c : cases) {
        // Clearing the fake also empties its device list, so the table is loaded again for each
        // case.
        fake_stack::reset();
        fake_stack::set_devices(devices);
        zorv_sip_set_devices(c.input.c_str(), c.output.c_str());
        zorv_sip_set_audio(1);
        zorv_sip_set_audio(0);
        run();
        EXPECT_EQ(opened(), (std::vector<std::string>{c.opens, "set_no_snd_dev"}))
            << c.input << " / " << c.output;
    }
}

// The second set_audio(1) must neither open the devices again nor publish a second state. The one
// publish starts the ringback, which connects slot 1 to slot 0 exactly once. Closing twice
// disconnects once, publishes nothing and stops the tone, so the last published state still shows
// the ringback.
TEST_F(sound_test, opening_twice_publishes_once_and_closing_stops_the_tone) {
    on_call_thread([] { sip_engine.current_call = new_call(1, 1); });
    size_t states = rec.of("state").size();
    zorv_sip_set_audio(1);
    zorv_sip_set_audio(1);
    run();
    EXPECT_EQ(opened(), std::vector<std::string>{"set_snd_dev -1 -2"});
    EXPECT_EQ(rec.of("state").size(), states + 1);
    EXPECT_EQ(sip_engine.ringback_on, 1) << "the publish started the ringback";
    EXPECT_EQ(fake_stack::count("conf_connect 1 0"), 1);

    zorv_sip_set_audio(0);
    zorv_sip_set_audio(0);
    run();
    EXPECT_EQ(opened(), (std::vector<std::string>{"set_snd_dev -1 -2", "set_no_snd_dev"}));
    EXPECT_EQ(sip_engine.ringback_on, 0);
    EXPECT_EQ(fake_stack::count("conf_disconnect 1 0"), 1);
    EXPECT_EQ(rec.of("state").size(), states + 1) << "closing publishes nothing";
    EXPECT_EQ(rec.of("state").back().state.ringback, 1);
}

TEST_F(sound_test, a_pair_that_will_not_open_is_logged_and_stays_closed) {
    // Every set_snd_dev call now fails, and stack_strerror turns the status into "fake error N".
    fake_stack::fail("set_snd_dev", STACK_EINVALIDOP);
    size_t states = rec.of("state").size();
    zorv_sip_set_audio(1);
    run();
    // The sound stays off, and no state is published for the failed open.
    EXPECT_EQ(sip_engine.audio_on, 0);
    EXPECT_EQ(rec.of("state").size(), states);
    EXPECT_EQ(rec.of("log").back().level, 1);
    EXPECT_EQ(rec.of("log").back().text,
              "ZorvSip geluid aan: fake error " + std::to_string(STACK_EINVALIDOP));
}

// The first open uses the default pair, and the fake is then cleared so that only the switch is
// recorded.
TEST_F(sound_test, switching_while_open_falls_back_to_the_default_pair) {
    zorv_sip_set_audio(1);
    run();
    // The chosen pair fails once: the choice is forgotten, the default opens.
    fake_stack::reset();
    fake_stack::set_devices(devices);
    fake_stack::fail("set_snd_dev", STACK_EINVALIDOP);
    zorv_sip_set_devices("USB Headset", "USB Headset");
    run();
    // The chosen pair "2 2" is tried first and the default pair "-1 -2" second. The names are then
    // cleared, and the sound still counts as on.
    EXPECT_EQ(opened(), (std::vector<std::string>{"set_snd_dev 2 2", "set_snd_dev -1 -2"}));
    EXPECT_STREQ(sip_engine.input_name, "");
    EXPECT_STREQ(sip_engine.output_name, "");
    EXPECT_EQ(sip_engine.audio_on, 1);
    EXPECT_EQ(rec.of("log").back().text, "ZorvSip geluid wisselen lukt niet");

    // Two empty names while open ask for the default pair.
    fake_stack::fail("set_snd_dev", STACK_SUCCESS);
    fake_stack::reset();
    zorv_sip_set_devices("", "");
    run();
    EXPECT_EQ(opened(), std::vector<std::string>{"set_snd_dev -1 -2"});
}

// The table has five devices, but the unreadable one is left out, so four come back and pulse is
// the last. The list is refreshed only while the sound is closed. With the sound open, a list of
// 40 devices comes back cut to 32, and no second refresh is made. A request with a null callback
// delivers nothing, so the count stays at 2.
TEST_F(sound_test, the_list_has_readable_devices_and_refreshes_only_while_closed) {
    // These are static because the callback is a lambda without captures, which is what lets it
    // convert to the plain function pointer zorv_sip_device_cb.
    static std::vector<zorv_sip_device> got;
    static int calls;
    got.clear();
    calls = 0;
    zorv_sip_device_cb cb = [](void *, const zorv_sip_device *list, int32_t n) {
        got.assign(list, list + n);
        ++calls;
    };
    zorv_sip_list_devices(cb, nullptr);
    run();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_STREQ(got[0].name, "Built-in Microphone");
    EXPECT_EQ(got[0].inputs, 2);
    EXPECT_EQ(got[0].outputs, 0);
    EXPECT_STREQ(got[3].name, "pulse");
    EXPECT_EQ(fake_stack::count("aud_dev_refresh"), 1);

    std::vector<fake_stack::device> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({"dev" + std::to_string(i), 1, 1});
    fake_stack::set_devices(many);
    zorv_sip_set_audio(1);
    zorv_sip_list_devices(cb, nullptr);
    run();
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(fake_stack::count("aud_dev_refresh"), 1) << "no refresh while open";

    zorv_sip_list_devices(nullptr, nullptr);
    run();
    EXPECT_EQ(calls, 2);
}

// The application may ask for the list again and again while the call thread
// is still answering earlier requests: each answer goes to a callback with
// the user data stored with it (ThreadSanitizer watches the hand-over).
TEST_F(sound_test, list_requests_in_a_row_each_get_a_matching_callback_and_user_data) {
    // The counters are atomic because the callbacks run on the call thread while the test thread
    // is still sending requests.
    struct counter {
        std::atomic<int> calls{0};
        std::atomic<int> wrong_user{0};
    };
    static counter a, b;
    // The counters are static for the same reason as the callbacks that use them. They are reset
    // so that the test can be run again.
    a.calls = a.wrong_user = b.calls = b.wrong_user = 0;
    zorv_sip_device_cb to_a = [](void *user, const zorv_sip_device *, int32_t) {
        a.calls++;
        a.wrong_user += user != &a;
    };
    zorv_sip_device_cb to_b = [](void *user, const zorv_sip_device *, int32_t) {
        b.calls++;
        b.wrong_user += user != &b;
    };
    constexpr int requests = 200;
    // The requests alternate between the two callbacks, 100 each. Each callback counts any call
    // whose user pointer is not its own counter.
    for (int i = 0; i < requests; ++i) {
        if (i % 2)
            zorv_sip_list_devices(to_b, &b);
        else
            zorv_sip_list_devices(to_a, &a);
    }
    run();
    EXPECT_EQ(a.calls + b.calls, requests);
    EXPECT_EQ(a.wrong_user, 0);
    EXPECT_EQ(b.wrong_user, 0);
}

// The engine is initialised but the stack is never started. A device list request then answers
// with zero devices, and set_audio(1) only records the wish. No stack function is called.
TEST(sound_before_stack, the_list_is_empty_and_audio_is_only_remembered) {
    // The engine and all of the fake's state, including created and the stored configuration, go
    // back to their initial values. The engine is restored again at the end so that later tests
    // start clean.
    sip_engine = initial_engine;
    fake_stack::reset_all();
    static int count;
    count = -1;
    recorder rec;
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "ua");
    zorv_sip_set_audio(1);
    zorv_sip_list_devices([](void *, const zorv_sip_device *, int32_t n) { count = n; }, nullptr);
    zorv_sip_shutdown();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sip_engine.audio_on, 1);
    EXPECT_TRUE(fake_stack::calls().empty());
    sip_engine = initial_engine;
}

// Slot 5 is active and is connected both ways. Slot 6 is held locally and is skipped. Slot 7 is
// held by the far end, but it is still connected. The entry with STACK_INVALID_ID is skipped. With
// mute on, each direction from slot 0 to a call slot is disconnected instead of connected, so the
// call does not hear that side. The first call_get_info asks for id 9, the third value given to
// new_call.
TEST_F(sound_test, call_audio_follows_mute_and_skips_streams_held_here) {
    stack_call_info info = call_with({
        {STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_ACTIVE, 5},
        {STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_LOCAL_HOLD, 6},
        {STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_REMOTE_HOLD, 7},
        {STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_ACTIVE, STACK_INVALID_ID},
    });
    on_call_thread([] { sip_engine.current_call = new_call(3, 1, 9); });
    struct {
        int muted;
        std::vector<std::string> want;
    } cases[] = {
        {0,
         {"call_get_info 9", "conf_connect 5 0", "conf_connect 0 5", "conf_connect 7 0",
          "conf_connect 0 7"}},
        {1,
         {"call_get_info 9", "conf_connect 5 0", "conf_disconnect 0 5", "conf_connect 7 0",
          "conf_disconnect 0 7"}},
    };
    for (const auto &c : cases) {
        fake_stack::reset();
        fake_stack::set_call_info(9, info);
        int result = -1;
        on_call_thread([&] {
            sip_engine.current_call->muted = c.muted;
            result = connect_call_audio(sip_engine.current_call);
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(fake_stack::calls(), c.want) << "muted " << c.muted;
    }

    // Only held here, no stack call, or no info: nothing is connected.
    fake_stack::reset();
    fake_stack::set_call_info(
        3, call_with({{STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_LOCAL_HOLD, 4}}));
    on_call_thread([] {
        call_record held{}, none{}, unknown{};
        held.call_id = 3;
        none.call_id = -1;
        unknown.call_id = 11;
        EXPECT_EQ(connect_call_audio(&held), 0);
        EXPECT_EQ(connect_call_audio(&none), 0);
        EXPECT_EQ(connect_call_audio(&unknown), 0);
    });
    EXPECT_EQ(fake_stack::count("conf_"), 0);
}
