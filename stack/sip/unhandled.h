/* The last word on SIP messages that nothing else of the stack takes. */
#ifndef ZORV_STACK_UNHANDLED_H
#define ZORV_STACK_UNHANDLED_H

struct sip;

namespace zorv {

/* Listens, after every other listener, for the requests and responses that
 * none of them took. Without it libre answers such requests itself (an ACK
 * too) and writes a line of its own straight to standard error, where only
 * log lines belong; a peer could fill the log with them. The listeners
 * belong to sip and go with it. */
int unhandled_listen(struct sip *sip);

} // namespace zorv

#endif
