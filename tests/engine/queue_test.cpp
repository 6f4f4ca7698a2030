// The interface functions and the command queue, looked at directly: the
// queue is marked running without a call thread, so the queued records stay
// in place to be examined.
#include <malloc.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_harness.h"

namespace {

// Every block the engine released, as it read at the moment of release. The
// engine's objects are linked with free wrapped (see CMakeLists.txt).
std::vector<std::string> released;
// Only frees made while this is set are recorded, so other tests' frees are ignored.
bool watching = false;

} // namespace

extern "C" void __real_free(void *p);
// Through free wrapping every free from the engine's objects comes here; up to 256 usable bytes
// are copied before the real free, showing what the block held when released.
extern "C" void __wrap_free(void *p) {
    if (watching && p) {
        size_t n = malloc_usable_size(p);
        released.emplace_back(static_cast<const char *>(p), n < 256 ? n : 256);
    }
    __real_free(p);
}

class queue_test : public engine_test {
  protected:
    void SetUp() override {
        engine_test::SetUp();
        // Marked running with no thread, so commands are queued and stay there.
        sip_engine.running = true;
    }
    void TearDown() override {
        // Releases any commands a test left queued, through the engine's own release.
        for (command *cmd : take())
            free_command(cmd);
        sip_engine.running = false;
        engine_test::TearDown();
    }

    // Detaches the queue as the call thread would.
    std::vector<command *> take() {
        std::vector<command *> out;
        for (command *cmd = sip_engine.queue_head; cmd;) {
            command *next = cmd->next;
            cmd->next = nullptr;
            out.push_back(cmd);
            cmd = next;
        }
        sip_engine.queue_head = sip_engine.queue_tail = nullptr;
        return out;
    }

    command *only() {
        std::vector<command *> cmds = take();
        EXPECT_EQ(cmds.size(), 1u);
        return cmds.empty() ? nullptr : cmds[0];
    }
};

// Shows null as a marker so a missing text can be told from an empty one.
std::string text(const char *t) {
    return t ? t : "<null>";
}

TEST_F(queue_test, flags_are_stored_as_zero_or_one) {
    // Any nonzero value, negative ones included, is stored as 1.
    struct {
        void (*fn)(int32_t);
        int32_t value;
        int32_t type;
        int32_t flag;
    } cases[] = {
        {zorv_sip_set_muted, 5, CMD_SET_MUTED, 1},
        {zorv_sip_set_muted, -1, CMD_SET_MUTED, 1},
        {zorv_sip_set_muted, 0, CMD_SET_MUTED, 0},
        {zorv_sip_set_held, 2, CMD_SET_HELD, 1},
        {zorv_sip_set_speaker, 1, CMD_SET_SPEAKER, 1},
        {zorv_sip_set_dnd, 99, CMD_SET_DND, 1},
        {zorv_sip_set_registration, 0, CMD_SET_REGISTRATION, 0},
        {zorv_sip_set_audio, 7, CMD_SET_AUDIO, 1},
    };
    for (const auto &c : cases) {
        c.fn(c.value);
        command *cmd = only();
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->type, c.type);
        EXPECT_EQ(cmd->flag, c.flag) << "value " << c.value;
        free_command(cmd);
    }
}

TEST_F(queue_test, start_keeps_its_fields_and_the_verbose_value_unchanged) {
    // Unlike the set functions, the verbose value 7 is stored as is in flag, and the negative
    // token is kept.
    zorv_sip_start(-42, "1001", "pw", "pbx.test", 5061, nullptr, 0, 7);
    command *cmd = only();
    EXPECT_EQ(cmd->type, CMD_START);
    EXPECT_EQ(cmd->token, -42);
    EXPECT_EQ(text(cmd->text1), "1001");
    EXPECT_EQ(text(cmd->text2), "pw");
    EXPECT_EQ(text(cmd->text3), "pbx.test");
    EXPECT_EQ(cmd->port, 5061);
    EXPECT_EQ(cmd->flag, 7);
    EXPECT_EQ(cmd->data, nullptr);
    free_command(cmd);
}

TEST_F(queue_test, null_texts_become_empty_texts) {
    // Null texts become empty strings, while texts a command does not use stay null; digit 0 gives
    // an empty text1 and '5' gives "5".
    zorv_sip_start(1, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    zorv_sip_call(nullptr, nullptr);
    zorv_sip_transfer(nullptr);
    zorv_sip_set_devices(nullptr, nullptr);
    zorv_sip_send_digit(0);
    zorv_sip_send_digit('5');
    std::vector<command *> cmds = take();
    ASSERT_EQ(cmds.size(), 6u);
    struct {
        int32_t type;
        std::string t1, t2, t3;
    } want[] = {
        {CMD_START, "", "", ""},
        {CMD_CALL, "", "", "<null>"},
        {CMD_TRANSFER, "", "<null>", "<null>"},
        {CMD_SET_DEVICES, "", "", "<null>"},
        {CMD_SEND_DIGIT, "", "<null>", "<null>"},
        {CMD_SEND_DIGIT, "5", "<null>", "<null>"},
    };
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i]->type, want[i].type);
        EXPECT_EQ(text(cmds[i]->text1), want[i].t1) << i;
        EXPECT_EQ(text(cmds[i]->text2), want[i].t2) << i;
        EXPECT_EQ(text(cmds[i]->text3), want[i].t3) << i;
        free_command(cmds[i]);
    }
}

TEST_F(queue_test, ca_bytes_are_copied_only_with_pointer_and_length) {
    // The bytes hold zeros, so the copy must go by length and not as a string.
    unsigned char ca[] = {'P', 0, 'E', 0, 'M'};
    // A pointer with length 0, or a length with no pointer, stores no data.
    zorv_sip_start(1, "u", "p", "d", 1, ca, 0, 0);
    zorv_sip_start(2, "u", "p", "d", 1, nullptr, 5, 0);
    zorv_sip_start(3, "u", "p", "d", 1, ca, sizeof ca, 0);
    memset(ca, 'x', sizeof ca); // the caller may reuse its buffer at once
    std::vector<command *> cmds = take();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0]->data, nullptr);
    EXPECT_EQ(cmds[0]->data_len, 0u);
    EXPECT_EQ(cmds[1]->data, nullptr);
    EXPECT_EQ(cmds[1]->data_len, 0u);
    ASSERT_EQ(cmds[2]->data_len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cmds[2]->data), 5), std::string("P\0E\0M", 5));
    for (command *cmd : cmds)
        free_command(cmd);
}

TEST_F(queue_test, commands_keep_the_order_of_their_calls) {
    zorv_sip_answer();
    zorv_sip_decline();
    zorv_sip_hangup();
    zorv_sip_refresh();
    zorv_sip_network_changed();
    zorv_sip_stop(9);
    std::vector<command *> cmds = take();
    std::vector<int32_t> types;
    for (command *cmd : cmds) {
        types.push_back(cmd->type);
        free_command(cmd);
    }
    EXPECT_EQ(types, (std::vector<int32_t>{CMD_ANSWER, CMD_DECLINE, CMD_HANGUP, CMD_REFRESH,
                                           CMD_NETWORK_CHANGED, CMD_STOP}));
}

TEST_F(queue_test, the_device_list_pair_is_stored_before_queueing) {
    int a = 0, b = 0;
    auto cb1 = [](void *, const zorv_sip_device *, int32_t) {};
    auto cb2 = [](void *, const zorv_sip_device *, int32_t) {};
    // The callback and its user pointer are stored in the engine at once, not in the command.
    zorv_sip_list_devices(cb1, &a);
    zorv_sip_list_devices(cb2, &b);
    // Both queued list commands will call the pair stored last.
    EXPECT_EQ(sip_engine.device_cb, static_cast<zorv_sip_device_cb>(cb2));
    EXPECT_EQ(sip_engine.device_cb_user, &b);
    std::vector<command *> cmds = take();
    EXPECT_EQ(cmds.size(), 2u);
    for (command *cmd : cmds)
        free_command(cmd);

    // When not running the pair is still stored, but nothing is queued.
    sip_engine.running = false;
    zorv_sip_list_devices(cb1, &a);
    EXPECT_EQ(sip_engine.device_cb, static_cast<zorv_sip_device_cb>(cb1));
    EXPECT_EQ(sip_engine.device_cb_user, &a);
    EXPECT_EQ(sip_engine.queue_head, nullptr);
}

TEST_F(queue_test, a_released_command_has_its_second_text_wiped) {
    // Not running, so each command is built and released at once, in view of the free wrapper.
    sip_engine.running = false;
    released.clear();
    watching = true;
    // The second text holds the password for start, the number for call and the speaker for
    // set_devices; none of the three may be readable in a released block.
    zorv_sip_start(1, "user", "hunter2-password", "pbx.test", 5061, "CA", 2, 0);
    zorv_sip_call("c9", "0612345678");
    zorv_sip_set_devices("Mic", "Speaker");
    watching = false;
    EXPECT_EQ(sip_engine.queue_head, nullptr) << "nothing is queued while not running";
    ASSERT_FALSE(released.empty());
    bool user_seen = false;
    for (const std::string &block : released) {
        EXPECT_EQ(block.find("hunter2"), std::string::npos);
        EXPECT_EQ(block.find("0612345678"), std::string::npos);
        EXPECT_EQ(block.find("Speaker"), std::string::npos);
        user_seen |= block.rfind("user", 0) == 0;
    }
    // The user name is released without wiping: the check above could fail.
    EXPECT_TRUE(user_seen);
}

TEST(queue_idle, every_function_is_harmless_before_init_and_after_shutdown) {
    sip_engine = initial_engine;
    zorv_sip_shutdown(); // before init: returns at once
    zorv_sip_start(1, "u", "p", "d", 5061, "x", 1, 1);
    zorv_sip_call("a", "1");
    zorv_sip_send_digit('1');
    EXPECT_EQ(sip_engine.queue_head, nullptr);

    zorv_sip_state state;
    // Filled with 0xff so a getter that wrote nothing would fail the check.
    memset(&state, 0xff, sizeof state);
    zorv_sip_get_state(&state);
    zorv_sip_state zero{};
    EXPECT_EQ(memcmp(&state, &zero, sizeof state), 0) << "all zero before the first publish";
    zorv_sip_get_state(nullptr); // ignored
    zorv_sip_init(nullptr, "x"); // ignored
    EXPECT_FALSE(sip_engine.running);
}

TEST(queue_idle, the_user_agent_is_cut_to_95_bytes) {
    struct {
        const char *given;
        std::string stored;
    } cases[] = {{nullptr, ""}, {"Quillane (pc)", "Quillane (pc)"}};
    for (const auto &c : cases) {
        sip_engine = initial_engine;
        zorv_sip_callbacks cb{};
        zorv_sip_init(&cb, c.given);
        EXPECT_EQ(std::string(sip_engine.user_agent), c.stored);
        zorv_sip_shutdown();
    }
    sip_engine = initial_engine;
    std::string long_agent(120, 'a');
    zorv_sip_callbacks cb{};
    zorv_sip_init(&cb, long_agent.c_str());
    // 120 bytes are cut to 95.
    EXPECT_EQ(std::string(sip_engine.user_agent), std::string(95, 'a'));
    zorv_sip_shutdown();
    sip_engine = initial_engine;
}
