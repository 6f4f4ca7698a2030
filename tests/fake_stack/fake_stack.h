// Controls of the fake stack that the engine's tests link in place of the
// real one: it records every call, fails on demand, and lets a test run code
// on the call thread inside the stack's poll.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stack.h"

namespace fake_stack {

// A sound device of the fake device list.
struct device {
    std::string name;
    unsigned inputs = 0;
    unsigned outputs = 0;
    bool unreadable = false;
};

// Forgets what a test set and saw so far: the record, the failures, the
// hooks, the calls, the devices. The stack's own life (created, its log
// writer, the bridge slots handed out) stays, so a test may call it midway.
void reset();
// Puts everything back as at program start, the stack's own life, its slot
// counter and the configuration it was given included; run before each test.
void reset_all();

// Every stack call so far, one line each, e.g. "create", "conf_connect 1 0".
std::vector<std::string> calls();
// The number of recorded calls that start with prefix.
int count(const std::string &prefix);
// Waits up to timeout_ms for a call starting with prefix; true when seen.
bool wait_for(const std::string &prefix, int timeout_ms = 5000);

// Makes the named function ("create", "init", "transport_create_tls",
// "start", "enum_codecs", "tonegen_create", "conf_add_port", "call_hangup",
// ...) return status from now on; 0 makes it succeed again.
void fail(const std::string &function, stack_status status);

// Runs fn once on the thread that polls the stack, inside its next poll.
void run_in_poll(std::function<void()> fn);
// Runs fn inside every later call of stack_call_hangup.
void on_hangup(std::function<void()> fn);
// Runs fn inside every later call of stack_call_answer and
// stack_call_answer2, with the call id and the code.
void on_answer(std::function<void(int, unsigned)> fn);

// What stack_init and stack_transport_create_tls were given.
stack_config config();
stack_log_config log_config();
std::string ca_bundle();
int tone_volume();
// What stack_call_get_info gives for call_id; without it, STACK_ENOTFOUND.
void set_call_info(int call_id, const stack_call_info &info);
// The list of sound devices.
void set_devices(const std::vector<device> &devices);

// Calls. Call ids of stack_call_make count from 0. Unless a test sets them,
// stack_call_setting_default gives 2 audio and 1 video streams, so that a
// test sees what the engine chose. The functions below raise the stack's
// call callbacks, as the stack would; run them on the call thread.

// What stack_call_get_user_data gives for call_id.
void *user_data(int call_id);
// A new incoming call: its information (role UAS, state INCOMING, the far
// end as remote_info, cut to the stack's 255 bytes) is set, then
// on_incoming_call gets an INVITE with remote_info as its From header.
void incoming_call(int call_id, const std::string &remote_info);
// Sets the call's state, last status and its text, then raises
// on_call_state.
void call_state(int call_id, int state, int last_status = 0, const std::string &text = "");
// Gives the call one audio stream with the media status and bridge slot,
// then raises on_call_media_state.
void media_state(int call_id, int status, int slot);
// Raises on_call_tsx_state with an event of type and cause; with a method,
// the event carries a received request with the headers, in order; without
// one, a received response.
void tsx_event(int call_id, int type, int cause, const char *method,
               const std::vector<std::pair<std::string, std::string>> &headers = {});
// Raises on_call_transfer_status with the continue flag set to 1; returns
// the flag as the handler left it.
int transfer_status(int call_id, int code, const char *text, int final);

// The password that the last stack_acc_add was given.
std::string account_password();

// Lines that stack_log wrote while no writer was installed.
std::vector<std::string> plain_lines();

} // namespace fake_stack
