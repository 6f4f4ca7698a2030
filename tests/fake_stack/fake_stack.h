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
// Runs fn inside the next call of stack_call_hangup.
void on_hangup(std::function<void()> fn);

// What stack_init and stack_transport_create_tls were given.
stack_config config();
stack_log_config log_config();
std::string ca_bundle();
int tone_volume();
// What stack_call_get_info gives for call_id; without it, STACK_ENOTFOUND.
void set_call_info(int call_id, const stack_call_info &info);
// The list of sound devices.
void set_devices(const std::vector<device> &devices);

// The password that the last stack_acc_add was given.
std::string account_password();

// Lines that stack_log wrote while no writer was installed.
std::vector<std::string> plain_lines();

} // namespace fake_stack
