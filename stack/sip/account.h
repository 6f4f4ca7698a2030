/* The layer's accounts, for the other modules of the layer. */
#ifndef ZORV_STACK_ACCOUNT_H
#define ZORV_STACK_ACCOUNT_H

namespace zorv {

/* Every connection is about to be closed on purpose (transport shutdown). */
void accounts_connections_closing();
/* The connections were closed because the network changed. */
void accounts_network_changed();
/* stack_destroy: sends the unregistrations of registered accounts. */
void accounts_farewell_all();
/* Removes every account, wiping the passwords. */
void accounts_destroy_all();

} // namespace zorv

#endif
