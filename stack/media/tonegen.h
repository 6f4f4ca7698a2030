/* The tone generator port. */
#ifndef ZORV_STACK_TONEGEN_H
#define ZORV_STACK_TONEGEN_H

#include "stack.h"

#include <cstdint>

namespace zorv {

/* One frame in the generator's own format (samples_per_frame samples,
 * channels interleaved). Returns STACK_EINVAL for a port that is not a tone
 * generator. */
stack_status tonegen_get_frame(stack_port *port, int16_t *out);

/* Releases every generator (stack_destroy). */
void tonegen_destroy_all();

} // namespace zorv

#endif
