/* Checks of the SIP URIs an account is given, before any of them is put
 * into a request. libre's URI decoder is lenient: it takes "sip::38999" as
 * the host "38999", cuts a port of 70000 to 16 bits and lets characters
 * that end a header or start a parameter through in the host. These checks
 * follow the SIP URI grammar instead and say which part is wrong. */
#ifndef ZORV_STACK_SIP_URI_H
#define ZORV_STACK_SIP_URI_H

#include "stack.h"

#include <string_view>

namespace zorv {

/* True for a host name (letters, digits, '-', '_' in dot-separated labels,
 * the last one starting with a letter), a dotted IPv4 address, or an IPv6
 * address in brackets. */
bool sip_host_valid(std::string_view host);

/* A bare SIP URI: "sip:" or "sips:", an optional user part ending in '@'
 * (refused when user_allowed is false), the host, an optional port from 1
 * to 65535 and parameters. Headers ("?...") are refused: no URI of an
 * account may carry them. Returns STACK_SUCCESS or one of
 * STACK_EINVALIDURI, STACK_EINVALIDUSER, STACK_EINVALIDHOST,
 * STACK_EINVALIDPORT and STACK_EINVALIDPARAM. */
stack_status sip_uri_check(std::string_view uri, bool user_allowed);

/* An account id: a bare SIP URI, or one in angle brackets after an
 * optional display name ("Name" <sip:...>). Results as sip_uri_check. */
stack_status sip_name_addr_check(std::string_view text);

} // namespace zorv

#endif
