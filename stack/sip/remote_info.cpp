/* remote_info_format: see remote_info.h. A small hand parser over the header
 * text: it only splits at the characters that delimit the parts, so any
 * byte sequence gives some bounded result. */
#include "sip/remote_info.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace zorv {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

bool equals_nocase(std::string_view a, const char *b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

/* URI parameters that say how to reach the far end, not who it is. */
bool transport_param(std::string_view param) {
    std::string_view name = trim(param.substr(0, param.find('=')));
    return equals_nocase(name, "transport") || equals_nocase(name, "ttl") ||
           equals_nocase(name, "maddr") || equals_nocase(name, "lr");
}

/* The end of the host part: after a bracketed IPv6 address, or at the port
 * colon or the first parameter. */
size_t host_end(std::string_view hostport) {
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        return close == std::string_view::npos ? hostport.size() : close + 1;
    }
    size_t end = hostport.find_first_of(":;");
    return end == std::string_view::npos ? hostport.size() : end;
}

/* A sip or sips URI without port, transport parameters and headers. */
std::string clean_sip_uri(std::string_view uri) {
    size_t colon = uri.find(':');
    std::string out(uri.substr(0, colon + 1));
    std::string_view rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find('?'));
    /* The user part may itself hold ':' (a password) and ';' (user
     * parameters): everything up to the last '@' belongs to it. */
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        out.append(rest.substr(0, at + 1));
        rest = rest.substr(at + 1);
    }
    size_t hend = host_end(rest);
    out.append(rest.substr(0, hend));
    rest = rest.substr(hend);
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos)
        return out;
    rest = rest.substr(semi + 1);
    while (!rest.empty()) {
        size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        if (!param.empty() && !transport_param(param)) {
            out += ';';
            out.append(param);
        }
        if (next == std::string_view::npos)
            break;
        rest = rest.substr(next + 1);
    }
    return out;
}

std::string clean_uri(std::string_view uri) {
    uri = trim(uri);
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos)
        return std::string(uri);
    std::string_view scheme = uri.substr(0, colon);
    if (equals_nocase(scheme, "sip") || equals_nocase(scheme, "sips"))
        return clean_sip_uri(uri);
    return std::string(uri);
}

std::string without_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f)
            out += c;
    }
    return out;
}

} // namespace

std::string remote_info_format(std::string_view from) {
    std::string text = without_controls(from);
    std::string_view v = trim(text);
    std::string name;
    std::string_view uri;

    if (!v.empty() && v.front() == '"') {
        /* A quoted name: up to the closing quote that is not escaped. */
        size_t i = 1;
        while (i < v.size() && v[i] != '"')
            i += v[i] == '\\' ? 2 : 1;
        name.assign(v.substr(1, std::min(i, v.size()) - 1));
        v = i < v.size() ? v.substr(i + 1) : std::string_view();
    }
    size_t open = v.find('<');
    if (open != std::string_view::npos) {
        if (name.empty())
            name = std::string(trim(v.substr(0, open)));
        std::string_view inner = v.substr(open + 1);
        uri = inner.substr(0, inner.find('>'));
    } else {
        /* An addr-spec: what follows its first ';' are header
         * parameters. */
        uri = trim(v).substr(0, trim(v).find(';'));
    }

    std::string out;
    if (!name.empty())
        out = "\"" + name + "\" ";
    out += "<" + clean_uri(uri) + ">";
    if (out.size() > kRemoteInfoMax)
        out.resize(kRemoteInfoMax);
    return out;
}

} // namespace zorv
