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
 * stack_handle_events. */
void stack_count_event();

/* A libre errno as a status of the layer. */
inline stack_status status_from_errno(int err) {
    return err == 0 ? STACK_SUCCESS : STACK_ERRNO_START + err;
}

} // namespace zorv

#endif
