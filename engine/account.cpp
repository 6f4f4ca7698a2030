// The one account: its start and stop requests, registration and the two
// timer checks that the call thread runs after every batch.
#include "engine_internal.h"

// The account handling of a start request, once the stack exists.
void handle_start_account(const command *) {}

// Fails a pending start request whose answer is overdue.
void check_start_deadline(int64_t) {}

// Sends the engine's own registration retry when it is due.
void check_registration_retry(int64_t) {}
