/* The stack's life cycle state, shared by the layer's modules. Everything here
 * belongs to the thread that created the stack. */
#ifndef ZORV_STACK_CORE_H
#define ZORV_STACK_CORE_H

#include "stack.h"

struct sip;

namespace zorv {

enum class Phase { None, Created, Initialized, Started };

Phase stack_phase();
bool stack_exists();      /* created, maybe initialized and started */
bool stack_initialized(); /* stack_init succeeded */

const stack_config &stack_cfg();
const stack_media_config &stack_media_cfg();

/* The libre SIP stack (struct sip), present from stack_init on. */
::sip *stack_sip();

/* Counts an event handled by one of the layer's handlers, for the result of
 * stack_handle_events, and ends the running stack_handle_events once the
 * handler returns (stack_end_wait). */
void stack_count_event();
/* Ends the running stack_handle_events once the current handler returns,
 * so the caller sees at once what a callback changed. Nothing happens
 * outside the loop. Every path that calls an engine callback from a handler
 * goes through here. */
void stack_end_wait();

/* A libre errno as a status of the layer. */
inline stack_status status_from_errno(int err) {
    return err == 0 ? STACK_SUCCESS : STACK_ERRNO_START + err;
}

} // namespace zorv

#endif
