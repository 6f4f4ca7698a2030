/* Requests and responses that no part of the stack takes: see unhandled.h.
 * A request gets the answer libre would give (481 for a CANCEL, 501 for
 * anything else), an ACK none (an ACK is never answered); a response that
 * belongs to no transaction is dropped. Each is logged through the stack's
 * log, at level 4: a peer decides how often it happens. */
#include "sip/unhandled.h"

#include "log.h"

#include <re.h>

namespace zorv {
namespace {

constexpr const char *kSender = "sip";

bool request_handler(const struct sip_msg *msg, void *arg) {
    if (!pl_strcmp(&msg->met, "ACK")) {
        stack_log(4, kSender, "ACK outside any call dropped");
        return true;
    }
    bool cancel = !pl_strcmp(&msg->met, "CANCEL");
    uint16_t code = cancel ? 481 : 501;
    stack_log(4, kSender, "%.*s not taken: %u", static_cast<int>(msg->met.l < 32 ? msg->met.l : 32),
              msg->met.p, code);
    (void)sip_reply(static_cast<struct sip *>(arg), msg, code,
                    cancel ? "Call/Transaction Does Not Exist" : "Not Implemented");
    return true;
}

bool response_handler(const struct sip_msg *msg, void *) {
    stack_log(4, kSender, "response %u to no request of ours dropped", msg->scode);
    return true;
}

} // namespace

int unhandled_listen(struct sip *sip) {
    int err = sip_listen(nullptr, sip, true, request_handler, sip);
    if (!err)
        err = sip_listen(nullptr, sip, false, response_handler, nullptr);
    return err;
}

} // namespace zorv
