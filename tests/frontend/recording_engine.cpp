/* Recording engine. In a process (after zorv_sip_init) each recorded call is
 * also written to standard error as "engine <call>", in order with the front
 * end's own complaints, so a process test can read both from one stream.
 *
 * "start" remembers where the password lay in the caller's buffer; the next
 * call reports whether those bytes are all zero by then. */
#include "recording_engine.h"

#include <stdio.h>
#include <string.h>

zorv_sip_state recording_state;
std::vector<std::string> recorded_calls;

static bool echo_to_stderr = false;
static const char *password_area = nullptr;
static size_t password_length = 0;

/* A text in double quotes; a quote, a backslash and bytes outside 0x20-0x7E
 * are written as \xNN so that the record stays on one line. */
static std::string quoted(const char *text, size_t length) {
    std::string out = "\"";
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

static std::string quoted(const char *text) {
    return text ? quoted(text, strlen(text)) : std::string("null");
}

static void record(const std::string &call) {
    if (password_area) {
        bool zero = true;
        for (size_t i = 0; i < password_length; i++) {
            zero = zero && password_area[i] == '\0';
        }
        password_area = nullptr;
        record(zero ? "password-area zero" : "password-area NOT zero");
    }
    recorded_calls.push_back(call);
    if (echo_to_stderr) {
        fprintf(stderr, "engine %s\n", call.c_str());
        fflush(stderr);
    }
}

static std::string number(long long value) {
    return std::to_string(value);
}

extern "C" {

void zorv_sip_init(const zorv_sip_callbacks *callbacks, const char *user_agent) {
    (void)callbacks;
    echo_to_stderr = true;
    record("init user_agent=" + quoted(user_agent));
}

void zorv_sip_start(int64_t token, const char *user, const char *password, const char *domain,
                    int32_t port, const void *ca_bundle, uint64_t ca_bundle_len, int32_t verbose) {
    std::string ca = ca_bundle ? quoted((const char *)ca_bundle, ca_bundle_len) : "null";
    record("start token=" + number(token) + " user=" + quoted(user) + " password=" +
           quoted(password) + " domain=" + quoted(domain) + " port=" + number(port) + " ca=" + ca +
           " ca_len=" + number((long long)ca_bundle_len) + " verbose=" + number(verbose));
    password_area = password;
    password_length = password ? strlen(password) : 0;
}

void zorv_sip_stop(int64_t token) {
    record("stop token=" + number(token));
}
void zorv_sip_set_registration(int32_t on) {
    record("set_registration " + number(on));
}
void zorv_sip_refresh(void) {
    record("refresh");
}
void zorv_sip_network_changed(void) {
    record("network_changed");
}
void zorv_sip_set_dnd(int32_t on) {
    record("set_dnd " + number(on));
}
void zorv_sip_call(const char *call_id, const char *number_text) {
    record("call id=" + quoted(call_id) + " number=" + quoted(number_text));
}
void zorv_sip_answer(void) {
    record("answer");
}
void zorv_sip_decline(void) {
    record("decline");
}
void zorv_sip_hangup(void) {
    record("hangup");
}
void zorv_sip_set_muted(int32_t on) {
    record("set_muted " + number(on));
}
void zorv_sip_set_speaker(int32_t on) {
    record("set_speaker " + number(on));
}
void zorv_sip_set_held(int32_t on) {
    record("set_held " + number(on));
}
void zorv_sip_transfer(const char *number_text) {
    record("transfer " + quoted(number_text));
}
void zorv_sip_set_audio(int32_t on) {
    record("set_audio " + number(on));
}
void zorv_sip_set_devices(const char *input_name, const char *output_name) {
    record("set_devices input=" + quoted(input_name) + " output=" + quoted(output_name));
}

/* Answers at once with two devices, so the "devices" event can be seen. */
void zorv_sip_list_devices(zorv_sip_device_cb callback, void *user_data) {
    record("list_devices");
    zorv_sip_device devices[2] = {{"Mic \"A\"", 1, 0}, {"Speaker/B", 0, 2}};
    if (callback) {
        callback(user_data, devices, 2);
    }
}

void zorv_sip_send_digit(char digit) {
    record("send_digit " + number((unsigned char)digit));
}
void zorv_sip_get_state(zorv_sip_state *out) {
    *out = recording_state;
}
void zorv_sip_shutdown(void) {
    record("shutdown");
}
}
