/* Fuzz target: a whole SIP message from a peer, decoded by libre as the
 * stack decodes what arrives, then read the ways the stack and the engine
 * read it: the From header as remote_info and the caller's name and number,
 * the method, every Reason header through stack_msg_find_hdr_by_name and
 * stack_hdr_value into the engine's "answered elsewhere" check (as a CANCEL
 * is read), the status line of a NOTIFY's sipfrag body with its
 * Subscription-State (call_notify_status), and a response's phrase; the
 * raw bytes also go through the stack's trace of received messages
 * (calls_inspect_received, which reads CANCELs and awaited responses).
 *
 * Checks, beyond the sanitizers: a sipfrag status is reported only within
 * 100-699; header values are cut to the engine's buffer and terminated. */
#include "engine_internal.h"
#include "fuzz_fail.h"
#include "sip/call_session.h"
#include "sip/remote_info.h"

#include <re.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void fail(const char *what) {
    zorv_fuzz::fail("fuzz_sip_message", what);
}

void read_message(const struct sip_msg *msg) {
    using namespace zorv;
    if (const struct sip_hdr *from = sip_msg_hdr(msg, SIP_HDR_FROM)) {
        std::string info = remote_info_format(std::string(from->val.p, from->val.l));
        call_record call{};
        read_caller(info.c_str(), &call);
    }

    const stack_msg *m = to_stack_msg(msg);
    const char *method = stack_msg_method(m);
    if (msg->req && !method)
        fail("a request without a method text");

    const stack_hdr *hdr = nullptr;
    for (int n = 0; n < 1000 && (hdr = stack_msg_find_hdr_by_name(m, "Reason", hdr)); ++n) {
        char value[256];
        memset(value, 'x', sizeof value);
        stack_hdr_value(hdr, value, sizeof value);
        if (!memchr(value, 0, sizeof value))
            fail("a header value not terminated");
        (void)says_answered_elsewhere(value);
    }

    int code = 0;
    std::string text;
    bool terminated = false;
    if (call_notify_status(msg, &code, &text, &terminated) && (code < 100 || code > 699))
        fail("a sipfrag status outside 100-699");

    if (!msg->req)
        (void)call_msg_phrase(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* The trace's first look at every received message (a CANCEL, a
     * response); with no call in the table it only decodes. */
    zorv::calls_inspect_received(data, size);

    struct mbuf *mb = mbuf_alloc(size + 1);
    if (!mb)
        return 0;
    if (mbuf_write_mem(mb, data, size) != 0) {
        mem_deref(mb);
        return 0;
    }
    mb->pos = 0;
    struct sip_msg *msg = nullptr;
    if (sip_msg_decode(&msg, mb) == 0 && msg)
        read_message(msg);
    mem_deref(msg);
    mem_deref(mb);
    return 0;
}
