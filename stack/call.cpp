/* Calls. No call exists yet: sessions arrive with the call functions. */
#include "stack.h"

extern "C" stack_status stack_call_hangup(int call_id, unsigned code, const char *reason) {
    (void)call_id;
    (void)code;
    (void)reason;
    return STACK_ENOTFOUND;
}

extern "C" stack_status stack_call_get_info(int call_id, stack_call_info *info) {
    (void)call_id;
    (void)info;
    return STACK_ENOTFOUND;
}
