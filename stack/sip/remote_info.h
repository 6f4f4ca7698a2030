/* The far end of a call as the engine reads it: the From of an incoming
 * INVITE printed as a name-addr, `"Name" <sip:user@host;params>` or
 * `<sip:user@host>`. */
#ifndef ZORV_STACK_REMOTE_INFO_H
#define ZORV_STACK_REMOTE_INFO_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv {

/* The longest text remote_info_format returns: it must fit the 256 bytes of
 * stack_call_info.remote_info with their terminator. */
constexpr size_t kRemoteInfoMax = 255;

/* Formats a From or To header value (display name, URI, header parameters):
 * the display name always in double quotes with one blank before the
 * bracket, the URI always in angle brackets, the header parameters (tag)
 * dropped, and of a sip or sips URI its port and the parameters transport,
 * ttl, maddr and lr dropped; other URI parameters are kept, URI headers
 * ("?...") dropped. Control characters are dropped. Any input gives a
 * result of at most kRemoteInfoMax bytes, cut at the end when longer. */
std::string remote_info_format(std::string_view from);

} // namespace zorv

#endif
