/* DTMF digits of a call: RFC 4733 events in its audio stream, queued by the
 * call's media. */
#include "sip/call_session.h"

using namespace zorv;

extern "C" {

stack_status stack_call_dial_dtmf(int call_id, const char *digits) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    if (!digits || !*digits)
        return STACK_EINVAL;
    if (!c->media || !c->media_reported)
        return STACK_EINVALIDOP;
    return call_media_send_dtmf(*c->media, digits);
}

} // extern "C"
