/* Calls. The SIP sessions are not built yet: no call ever exists, a new one
 * is refused with STACK_ENOCALLS, and every function that names a call finds
 * none. */
#include "stack.h"

#include <cstdio>
#include <cstring>

extern "C" {

void stack_call_setting_default(stack_call_setting *opt) {
    if (!opt)
        return;
    memset(opt, 0, sizeof *opt);
    opt->aud_cnt = 1;
}

stack_status stack_call_make(int, const char *, const stack_call_setting *, void *, int *call_id) {
    if (call_id)
        *call_id = STACK_INVALID_ID;
    return STACK_ENOCALLS;
}

stack_status stack_call_answer(int, unsigned, const char *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_answer2(int, const stack_call_setting *, unsigned, const char *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_hangup(int, unsigned, const char *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_set_hold(int) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_reinvite(int, const stack_call_setting *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_dial_dtmf(int, const char *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_xfer(int, const char *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_get_info(int, stack_call_info *) {
    return STACK_ENOTFOUND;
}

stack_status stack_call_set_user_data(int, void *) {
    return STACK_ENOTFOUND;
}

void *stack_call_get_user_data(int) {
    return nullptr;
}

/* No message reaches a call handler yet, so there is never one to read. */
const char *stack_msg_method(const stack_msg *) {
    return nullptr;
}

const stack_hdr *stack_msg_find_hdr_by_name(const stack_msg *, const char *, const stack_hdr *) {
    return nullptr;
}

const char *stack_hdr_value(const stack_hdr *, char *buf, size_t size) {
    if (buf && size)
        buf[0] = 0;
    return buf;
}
}
