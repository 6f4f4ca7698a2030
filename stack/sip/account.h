/* The layer's accounts, for the other modules of the layer. */
#ifndef ZORV_STACK_ACCOUNT_H
#define ZORV_STACK_ACCOUNT_H

#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

/* What a call needs to know of its account. */
struct AccountCallInfo {
    std::string aor;                 /* the account id as given: From of our calls */
    std::string display_name;        /* from the id, without quotes; may be empty */
    std::string uri;                 /* the id's bare URI */
    std::string user;                /* its user part: the Contact's user */
    std::vector<std::string> routes; /* the proxies, in order */
    std::string hop_host;            /* the next hop: first proxy, else the registrar */
    uint16_t hop_port = 0;
};

/* Fills info for an existing account with a registrar; false otherwise. */
bool account_call_info(int acc_id, AccountCallInfo *info);
/* The lowest account id in use, -1 when there is none. */
int account_default_id();
/* The credentials of the account for realm (see reg_credentials_for);
 * false for an unknown account or realm. */
bool account_credentials(int acc_id, const std::string &realm, const char **user,
                         const char **password);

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
