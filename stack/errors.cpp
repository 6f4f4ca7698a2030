/* Status texts and the version. */
#include "stack.h"

#include <re.h>

#include <cstdio>
#include <cstring>

namespace {

// Maps each of the layer's own statuses to a fixed text and returns nullptr for any other value,
// which tells stack_strerror to try the errno range next.
const char *own_text(stack_status status) {
    switch (status) {
    case STACK_SUCCESS:
        return "Success";
    case STACK_EUNKNOWN:
        return "Unknown error";
    case STACK_EINVAL:
        return "Invalid argument";
    case STACK_ENOTFOUND:
        return "Not found";
    case STACK_EEXISTS:
        return "Object already exists";
    case STACK_ENOMEM:
        return "Not enough memory";
    case STACK_EINVALIDOP:
        return "Invalid operation";
    case STACK_ETOOMANY:
        return "Too many objects";
    case STACK_ENOTSUP:
        return "Not supported";
    case STACK_ETLS:
        return "TLS set-up failed";
    case STACK_EINVALIDURI:
        return "Invalid SIP URI";
    case STACK_EINVALIDUSER:
        return "Invalid user part in SIP URI";
    case STACK_EINVALIDHOST:
        return "Invalid host in SIP URI (not a host name, IPv4 address or [IPv6] address)";
    case STACK_EINVALIDPORT:
        return "Invalid port in SIP URI (not a number from 1 to 65535)";
    case STACK_EINVALIDPARAM:
        return "Invalid parameter in SIP URI";
    default:
        return nullptr;
    }
}

/* Copies text into buf, cut to size and always terminated. */
const char *put(char *buf, size_t size, const char *text) {
    if (!buf || size == 0)
        return buf;
    snprintf(buf, size, "%s", text);
    return buf;
}

} // namespace

extern "C" {

const char *stack_strerror(stack_status status, char *buf, size_t size) {
    // A null or zero-sized buffer comes back untouched, with no text and no terminator, so put and
    // the final snprintf can always write at least the terminator.
    if (!buf || size == 0)
        return buf;
    if (const char *text = own_text(status))
        return put(buf, size, text);
    /* Values past the start of the errno range that strerror knows. */
    if (status > STACK_ERRNO_START && status < STACK_ERRNO_START + 4096) {
        char tmp[256];
        // status_from_errno builds these values as STACK_ERRNO_START + err, so the subtraction
        // gives the libre errno back; for example STACK_ERRNO_START + 5 gives 5.
        int err = status - STACK_ERRNO_START;
        /* GNU strerror_r may return a static text instead of filling tmp. */
        const char *text = strerror_r(err, tmp, sizeof tmp);
        // A text starting with the 13 characters of "Unknown error" falls through, so the result
        // shows the layer's status number instead of the bare errno.
        if (text && strncmp(text, "Unknown error", 13) != 0)
            return put(buf, size, text);
    }
    // Reached for statuses outside both ranges, and for errno values strerror_r has no text for.
    snprintf(buf, size, "Unknown error %d", status);
    return buf;
}

const char *stack_version(void) {
    // One buffer shared by every caller; snprintf cuts a long libre version to fit the 48 bytes.
    static char version[48];
    // A function-local static is initialised once, and thread-safely by the language, so the text
    // is built on the first call only and later calls return the same buffer.
    static const bool once = [] {
        snprintf(version, sizeof version, "1.0.0 (libre %s)", sys_libre_version_get());
        return true;
    }();
    (void)once;
    return version;
}
}
