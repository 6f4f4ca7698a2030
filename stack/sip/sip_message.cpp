/* The readers of a SIP message that the engine gets with a callback
 * (stack_msg is libre's sip_msg, stack_hdr its sip_hdr): the method, a
 * header by name, a header's value. */
#include "sip/call_session.h"

#include <cstring>
#include <string>

using namespace zorv;

namespace {

const struct sip_msg *from_stack(const stack_msg *msg) {
    return reinterpret_cast<const struct sip_msg *>(msg);
}

} // namespace

extern "C" {

const char *stack_msg_method(const stack_msg *msg) {
    const struct sip_msg *m = from_stack(msg);
    if (!m || !m->req)
        return nullptr;
    /* The engine gets a terminated text: the common methods as constants,
     * any other one in a buffer of this thread that the next call reuses. */
    static const char *const known[] = {"INVITE",   "ACK",       "BYE",     "CANCEL", "OPTIONS",
                                        "REGISTER", "REFER",     "NOTIFY",  "INFO",   "UPDATE",
                                        "PRACK",    "SUBSCRIBE", "MESSAGE", "PUBLISH"};
    for (const char *k : known)
        if (pl_strcmp(&m->met, k) == 0)
            return k;
    thread_local std::string other;
    other.assign(m->met.p ? m->met.p : "", m->met.l);
    return other.c_str();
}

const stack_hdr *stack_msg_find_hdr_by_name(const stack_msg *msg, const char *name,
                                            const stack_hdr *start) {
    const struct sip_msg *m = from_stack(msg);
    if (!m || !name)
        return nullptr;
    const struct le *le = m->hdrl.head;
    if (start)
        le = reinterpret_cast<const struct sip_hdr *>(start)->le.next;
    for (; le; le = le->next) {
        auto *hdr = static_cast<const struct sip_hdr *>(le->data);
        if (hdr && pl_strcasecmp(&hdr->name, name) == 0)
            return reinterpret_cast<const stack_hdr *>(hdr);
    }
    return nullptr;
}

const char *stack_hdr_value(const stack_hdr *hdr, char *buf, size_t size) {
    if (!buf || !size)
        return buf;
    buf[0] = 0;
    auto *h = reinterpret_cast<const struct sip_hdr *>(hdr);
    if (!h || !h->val.p)
        return buf;
    size_t n = h->val.l < size - 1 ? h->val.l : size - 1;
    memcpy(buf, h->val.p, n);
    buf[n] = 0;
    return buf;
}

} // extern "C"
