/* Logging of every SIP message sent and received, at level 4 when message
 * logging is on (see log_sip_msg), fed by libre's trace handler. */
#ifndef ZORV_STACK_SIPTRACE_H
#define ZORV_STACK_SIPTRACE_H

struct sip;

namespace zorv {

/* Hooks the log into the SIP stack's trace of sent and received messages. */
void siptrace_install(struct sip *sip);

} // namespace zorv

#endif
