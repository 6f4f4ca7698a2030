/* Closing every SIP connection at once (network change, refresh, a
 * registration that timed out), without the double release that libre's
 * own flush can lead to. */
#ifndef ZORV_STACK_SIP_CONNECTION_FLUSH_H
#define ZORV_STACK_SIP_CONNECTION_FLUSH_H

struct sip;

namespace zorv {

/* Notes the stream sockets the process holds before the stack opens any:
 * they belong to whoever started the process, and flush_connections leaves
 * them alone. Called once, before the first transport is added. */
void connection_flush_note_inherited();

/* sip_transp_flush, and then every connection that outlived it (something
 * still holds it: a transaction waiting for an ACK, a call's INVITE) is
 * closed in a way libre never hears of. Returns how many there were. */
int flush_connections(struct sip *sip);

} // namespace zorv

#endif
