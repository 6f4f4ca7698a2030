/* Closing every SIP connection at once (network change, refresh, a
 * registration that timed out) without the double release that libre's own
 * flush can lead to.
 *
 * libre's sip_transp_flush drops each connection's own reference without
 * closing it. A connection that something else still holds (a server
 * transaction waiting for an ACK, an incoming call's INVITE) stays open with
 * libre's close handler on it, and when the peer then closes it, or its idle
 * timer fires, libre drops that same reference a second time: the connection
 * is freed while it is still held, and the heap breaks.
 *
 * This works around libre 1.1.0's flush as it is. Should a later libre close
 * held connections in its flush, connections_flush would keep such a
 * connection's memory (not its socket) for good: look again on an upgrade. */
#ifndef ZORV_STACK_SIP_CONNECTIONS_H
#define ZORV_STACK_SIP_CONNECTIONS_H

struct sip;

namespace zorv {

/* Adds the first request listener: it notes the connection every request
 * arrives on, holding a reference, so that connections_flush can find the
 * ones that outlive libre's flush. Call it right after sip_alloc, before any
 * other listener. Returns 0 or an errno value. */
int connections_watch(struct sip *sip);

/* sip_transp_flush, done safely: every connection that outlives it gets
 * its own reference back and its socket is shut down, so libre's usual
 * close path runs once and releases exactly that reference. Returns how many
 * connections outlived the flush. */
int connections_flush(struct sip *sip);

/* Lets go of the connections noted so far; before the SIP stack is freed. */
void connections_release();

} // namespace zorv

#endif
