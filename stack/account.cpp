/* Accounts and registration. No account exists yet: the registration client
 * arrives with the account functions. */
#include "stack.h"

extern "C" stack_status stack_acc_del(int acc_id) {
    (void)acc_id;
    return STACK_ENOTFOUND;
}
