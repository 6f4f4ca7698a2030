/* Connection resets: a transport shutdown (close every connection; what was
 * in flight fails with 503, the next request opens a new connection) and a
 * network change (close every connection, register again at once, and move
 * the calls once registered: call_move.cpp). */
#include "core.h"
#include "log.h"
#include "sip/account.h"
#include "sip/call_session.h"
#include "sip/transport.h"

#include <cstring>

namespace {
constexpr const char *kSender = "network";
}

using namespace zorv;

extern "C" {

stack_status stack_transports_shutdown(void) {
    if (!stack_initialized() || !stack_sip())
        return STACK_EINVALIDOP;
    stack_log(4, kSender, "closing every connection");
    accounts_connections_closing();
    int err = transport_reset_connections();
    return status_from_errno(err);
}

stack_status stack_handle_ip_change(void) {
    if (!stack_initialized() || !stack_sip())
        return STACK_EINVALIDOP;
    stack_log(4, kSender, "network changed: closing every connection");
    int err = transport_reset_connections();
    calls_network_changed();
    accounts_network_changed();
    return status_from_errno(err);
}

} // extern "C"
