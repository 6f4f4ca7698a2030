/* SIP URI checks: see sip_uri.h. The character sets are those of the SIP
 * URI grammar (RFC 3261, section 25.1), with two narrowings that keep the
 * fields of a URI where they belong:
 * - a host name may also hold '_' (names with it resolve), but its last
 *   label must start with a letter, so that numbers such as "38999" or
 *   "10.1", which the resolver would turn into an address, are refused;
 * - a parameter may hold a ':' only inside an IPv6 address in brackets
 *   ("maddr=[::1]"). A ':' anywhere else in the parameters is where a port
 *   ends up when the host was followed by a ';'. */
#include "sip/sip_uri.h"

#include <arpa/inet.h>

#include <string>

namespace zorv {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || std::string_view("-_.!~*'()").find(c) != npos;
}
bool in(std::string_view set, char c) {
    return set.find(c) != npos;
}

constexpr std::string_view kUserExtra = "&=+$,;?/";
constexpr std::string_view kPasswordExtra = "&=+$,";
constexpr std::string_view kParamExtra = "/&+$";
constexpr std::string_view kAfterHost = ":;?";

/* The end of the run from p of unreserved characters, characters of extra
 * and escapes ('%' and two hex digits). A broken escape ends the run. */
size_t scan(std::string_view s, size_t p, std::string_view extra) {
    while (p < s.size()) {
        char c = s[p];
        if (c == '%') {
            if (p + 2 >= s.size() || !is_hex(s[p + 1]) || !is_hex(s[p + 2]))
                break;
            p += 3;
        } else if (is_unreserved(c) || in(extra, c)) {
            ++p;
        } else {
            break;
        }
    }
    return p;
}

bool ipv4_literal(std::string_view text) {
    std::string s(text);
    unsigned char buf[4];
    return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool ipv6_reference(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return false;
    std::string s(text.substr(1, text.size() - 2));
    unsigned char buf[16];
    return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool host_name(std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1); /* a fully qualified name */
    if (name.empty())
        return false;
    size_t label = 0; /* start of the current label */
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (i == label)
                return false; /* an empty label */
            if (i == name.size() && !is_alpha(name[label]))
                return false; /* the top label starts with a letter */
            label = i + 1;
        } else if (!is_alpha(name[i]) && !is_digit(name[i]) && name[i] != '-' && name[i] != '_') {
            return false;
        }
    }
    return true;
}

/* The end of a bracketed IPv6 address at p, or npos. */
size_t ipv6_end(std::string_view s, size_t p) {
    size_t close = s.find(']', p);
    if (close == npos || !ipv6_reference(s.substr(p, close + 1 - p)))
        return npos;
    return close + 1;
}

stack_status check_userinfo(std::string_view info) {
    size_t user_end = scan(info, 0, kUserExtra);
    if (user_end == 0)
        return STACK_EINVALIDUSER;
    if (user_end == info.size())
        return STACK_SUCCESS;
    if (info[user_end] != ':' || scan(info, user_end + 1, kPasswordExtra) != info.size())
        return STACK_EINVALIDUSER;
    return STACK_SUCCESS;
}

/* Parameters from p (at a ';') to the end; headers are refused. */
stack_status check_params(std::string_view s, size_t p) {
    while (p < s.size() && s[p] == ';') {
        size_t name_end = scan(s, p + 1, kParamExtra);
        if (name_end == p + 1)
            return STACK_EINVALIDPARAM;
        p = name_end;
        if (p < s.size() && s[p] == '=') {
            ++p;
            size_t value_end =
                p < s.size() && s[p] == '[' ? ipv6_end(s, p) : scan(s, p, kParamExtra);
            if (value_end == npos || value_end == p)
                return STACK_EINVALIDPARAM;
            p = value_end;
        }
    }
    if (p == s.size())
        return STACK_SUCCESS;
    return s[p] == '?' ? STACK_EINVALIDURI : STACK_EINVALIDPARAM;
}

bool token_char(char c) {
    return is_alpha(c) || is_digit(c) || in("-.!%*_+`'~", c);
}

/* A display name before '<': a quoted string or words of token
 * characters, with blanks or tabs between. */
bool display_name(std::string_view d) {
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t'))
        d.remove_suffix(1);
    if (d.empty())
        return true;
    if (d.front() != '"') {
        for (char c : d)
            if (!token_char(c) && c != ' ' && c != '\t')
                return false;
        return true;
    }
    for (size_t i = 1; i < d.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == '"')
            return i == d.size() - 1;
        if (c == '\\') {
            ++i;
            if (i == d.size() || d[i] == '\r' || d[i] == '\n')
                return false;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return false; /* no closing quote */
}

} // namespace

bool sip_host_valid(std::string_view host) {
    if (!host.empty() && host.front() == '[')
        return ipv6_reference(host);
    return ipv4_literal(host) || host_name(host);
}

stack_status sip_uri_check(std::string_view uri, bool user_allowed) {
    size_t colon = uri.find(':');
    if (colon == npos)
        return STACK_EINVALIDURI;
    std::string scheme(uri.substr(0, colon));
    for (char &c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "sip" && scheme != "sips")
        return STACK_EINVALIDURI;
    std::string_view rest = uri.substr(colon + 1);

    /* No '@' may follow the user part: the first one ends it. */
    size_t p = 0;
    size_t at = rest.find('@');
    if (at != npos) {
        if (!user_allowed)
            return STACK_EINVALIDUSER;
        if (stack_status st = check_userinfo(rest.substr(0, at)); st != STACK_SUCCESS)
            return st;
        p = at + 1;
    }

    size_t host_end = rest.find_first_of(kAfterHost, p);
    if (p < rest.size() && rest[p] == '[') {
        host_end = rest.find(']', p);
        host_end = host_end == npos ? rest.size() : host_end + 1;
        if (host_end < rest.size() && !in(kAfterHost, rest[host_end]))
            return STACK_EINVALIDHOST;
    }
    if (host_end == npos)
        host_end = rest.size();
    if (!sip_host_valid(rest.substr(p, host_end - p)))
        return STACK_EINVALIDHOST;
    p = host_end;

    if (p < rest.size() && rest[p] == ':') {
        size_t digits = p + 1;
        unsigned long port = 0;
        for (p = digits; p < rest.size() && is_digit(rest[p]); ++p)
            if (port <= 65535)
                port = port * 10 + static_cast<unsigned long>(rest[p] - '0');
        if (p == digits || port < 1 || port > 65535 || (p < rest.size() && !in(";?", rest[p])))
            return STACK_EINVALIDPORT;
    }
    return check_params(rest, p);
}

stack_status sip_name_addr_check(std::string_view text) {
    size_t lt;
    if (!text.empty() && text.front() == '"') {
        /* The closing quote of the display name, then the '<'. */
        size_t i = 1;
        while (i < text.size() && text[i] != '"')
            i += text[i] == '\\' ? 2 : 1;
        lt = i < text.size() ? text.find('<', i) : npos;
        if (lt == npos)
            return STACK_EINVALIDURI;
    } else {
        /* A display name holds no ':' outside quotes: with one before the
         * '<', the '<' is part of a bare URI (and wrong there). */
        lt = text.find('<');
        if (lt == npos || text.substr(0, lt).find(':') != npos)
            return sip_uri_check(text, true);
    }
    if (!display_name(text.substr(0, lt)) || text.back() != '>' || text.size() < lt + 2)
        return STACK_EINVALIDURI;
    return sip_uri_check(text.substr(lt + 1, text.size() - lt - 2), true);
}

} // namespace zorv
