/* Calls. No call exists yet: sessions arrive with the call functions. */
#include "stack.h"

extern "C" stack_status stack_call_hangup(int call_id, unsigned code, const char *reason) {
    (void)call_id;
    (void)code;
    (void)reason;
    return STACK_ENOTFOUND;
}
