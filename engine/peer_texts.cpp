// What peers send that the engine reads itself: the caller's name and
// number from the stack's text of the far end, and whether a CANCEL's Reason
// header says the call was answered elsewhere. Both read any bytes a peer
// may send and never write past their fixed buffers.
#include <stdio.h>
#include <string.h>

#include "engine_internal.h"

namespace {

// The six white-space characters of the C locale; bytes of 128 and above
// are never white space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    return *a == *b;
}

// The display name between the first pair of double quotes, when the text
// starts with one after blanks and tabs; trimmed, then cut to 127 bytes.
// Returns where the search for the address may start: after the closing
// quote, so that a name that looks like an address is never taken for the
// caller's number.
const char *take_display_name(const char *text, char (&name)[128]) {
    name[0] = 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '"')
        return text;
    const char *open = p + 1;
    const char *close = strchr(open, '"');
    if (!close)
        return text;
    while (open < close && is_space(*open))
        ++open;
    const char *end = close;
    while (end > open && is_space(end[-1]))
        --end;
    size_t len = static_cast<size_t>(end - open);
    if (len > sizeof name - 1)
        len = sizeof name - 1;
    memcpy(name, open, len);
    name[len] = 0;
    return close + 1;
}

// The user part of the first sip: (or, without one, sips:) URI in text, when
// it is not empty and ends at an '@'; cut to 63 bytes.
void take_number(const char *text, char (&number)[64]) {
    number[0] = 0;
    const char *user = strstr(text, "sip:");
    if (user) {
        user += 4;
    } else if ((user = strstr(text, "sips:"))) {
        user += 5;
    } else {
        return;
    }
    size_t len = strcspn(user, "@;>");
    if (len == 0 || user[len] != '@')
        return;
    if (len > sizeof number - 1)
        len = sizeof number - 1;
    memcpy(number, user, len);
    number[len] = 0;
}

} // namespace

void read_caller(const char *remote_info, call_record *call) {
    char copy[512];
    snprintf(copy, sizeof copy, "%s", remote_info);
    const char *rest = take_display_name(copy, call->name);
    take_number(rest, call->number);
    if (equals_ignoring_case(call->number, "anonymous"))
        call->number[0] = 0;
    if (strcmp(call->name, call->number) == 0)
        call->name[0] = 0;
}

// A Reason header value that says the call was answered elsewhere:
// "SIP;cause=200" at its start, in any case, with white space anywhere, and
// not followed by another digit.
bool says_answered_elsewhere(const char *value) {
    static const char prefix[] = "sip;cause=200";
    char normal[256];
    size_t n = 0;
    for (const char *p = value; *p && n < sizeof normal - 1; ++p)
        if (!is_space(*p))
            normal[n++] = lower(*p);
    normal[n] = 0;
    size_t plen = sizeof prefix - 1;
    if (strncmp(normal, prefix, plen) != 0)
        return false;
    return !(normal[plen] >= '0' && normal[plen] <= '9');
}
