/* Calls across a network change (stack_handle_ip_change), as pjsua does it:
 * once the account has registered again from the new address, outgoing
 * calls that were not answered yet end with 410 "Gone", and answered calls
 * get a re-INVITE with the new Contact (libre writes the address of the new
 * connection) and their media moved to the new local address. Ringing
 * incoming calls are left alone. */
#include "core.h"
#include "log.h"
#include "sip/account.h"
#include "sip/address.h"
#include "sip/call_session.h"

#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

bool g_move_pending = false;

/* Our address toward the account's next hop, or false. */
bool local_address(int acc_id, struct sa *laddr) {
    AccountCallInfo acc;
    struct sa dst;
    std::string why;
    if (!account_call_info(acc_id, &acc) ||
        address_resolve(acc.hop_host, acc.hop_port, &dst, &why) != 0 || !stack_sip())
        return false;
    return sip_transp_laddr(stack_sip(), laddr, SIP_TRANSP_TLS, &dst) == 0;
}

void move(CallSession &c) {
    if (c.role == STACK_ROLE_UAC && !c.answered) {
        call_end(c, 410, "Gone");
        return;
    }
    if (c.state != STACK_INV_STATE_CONFIRMED || !c.sess || !c.media)
        return;
    struct sa laddr;
    if (local_address(c.acc_id, &laddr)) {
        int err = call_media_set_laddr(*c.media, laddr);
        if (err)
            stack_log(2, kSender, "call %d: media not moved: %s", c.id, strerror(err));
    }
    stack_status st = call_reinvite_now(c);
    stack_log(st == STACK_SUCCESS ? 4 : 2, kSender, "call %d: %s after the network change", c.id,
              st == STACK_SUCCESS ? "re-INVITE" : "no re-INVITE");
}

} // namespace

void calls_network_changed() {
    g_move_pending = false;
    for (int id = 0; id < kMaxCalls; ++id)
        if (call_find(id))
            g_move_pending = true;
}

void calls_registration_renewed(int acc_id) {
    if (!g_move_pending)
        return;
    g_move_pending = false;
    for (int id = 0; id < kMaxCalls; ++id)
        if (CallSession *c = call_find(id); c && c->acc_id == acc_id)
            move(*c);
}

} // namespace zorv
