/* The trace of SIP messages sent and received: received ones are shown to
 * the calls first (cancel_reason.cpp), then every message is logged.
 *
 * SIP message log: a head line in the form "TX 512 bytes Request msg
 * REGISTER/cseq=3 (tdta1) to TLS 192.0.2.1:5061:", the message and an end
 * marker, as one log text. The head is read from the raw message (first line
 * and CSeq) so nothing is decoded twice. */
#include "sip/siptrace.h"

#include "log.h"
#include "sip/call_session.h"

#include <re.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zorv {
namespace {

std::atomic<unsigned> g_serial{0};

/* The value of the CSeq header ("3 REGISTER"), empty when missing. */
std::string_view cseq_of(std::string_view msg) {
    size_t pos = 0;
    while ((pos = msg.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        std::string_view rest = msg.substr(pos);
        if (rest.size() < 5 || rest.substr(0, 2) == "\r\n")
            break;
        bool match = strncasecmp(rest.data(), "CSeq", 4) == 0 &&
                     (rest[4] == ':' || rest[4] == ' ' || rest[4] == '\t');
        if (!match)
            continue;
        size_t colon = rest.find(':');
        size_t end = rest.find("\r\n");
        if (colon == std::string_view::npos || end == std::string_view::npos || colon > end)
            break;
        std::string_view v = rest.substr(colon + 1, end - colon - 1);
        while (!v.empty() && isspace(static_cast<unsigned char>(v.front())))
            v.remove_prefix(1);
        while (!v.empty() && isspace(static_cast<unsigned char>(v.back())))
            v.remove_suffix(1);
        return v;
    }
    return {};
}

/* "Request msg REGISTER/cseq=3 (tdta7)" or "Response msg 200/REGISTER/cseq=3
 * (rdata8)". */
void describe(bool tx, std::string_view msg, char *buf, size_t size) {
    std::string_view first = msg.substr(0, msg.find("\r\n"));
    std::string_view cseq = cseq_of(msg);
    size_t blank = cseq.find(' ');
    std::string_view num = cseq.substr(0, blank);
    std::string_view method =
        blank == std::string_view::npos ? std::string_view() : cseq.substr(blank + 1);
    while (!method.empty() && method.front() == ' ')
        method.remove_prefix(1);
    unsigned serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    const char *obj = tx ? "tdta" : "rdata";
    if (first.substr(0, 8) == "SIP/2.0 ") {
        std::string_view code = first.substr(8, 3);
        snprintf(buf, size, "Response msg %.*s/%.*s/cseq=%.*s (%s%u)",
                 static_cast<int>(code.size()), code.data(), static_cast<int>(method.size()),
                 method.data(), static_cast<int>(num.size()), num.data(), obj, serial);
    } else {
        std::string_view met = first.substr(0, first.find(' '));
        snprintf(buf, size, "Request msg %.*s/cseq=%.*s (%s%u)", static_cast<int>(met.size()),
                 met.data(), static_cast<int>(num.size()), num.data(), obj, serial);
    }
}

void trace_handler(bool tx, enum sip_transp tp, const struct sa *src, const struct sa *dst,
                   const uint8_t *pkt, size_t len, void *) {
    if (!pkt)
        return;
    /* The calls look at what arrives before libre's handlers do. */
    if (!tx)
        calls_inspect_received(pkt, len);
    if (!log_msg_logging() || stack_log_get_level() < 4)
        return;
    std::string_view msg(reinterpret_cast<const char *>(pkt), len);
    char what[160];
    describe(tx, msg, what, sizeof what);
    char peer[80];
    re_snprintf(peer, sizeof peer, "%s %J", sip_transp_name(tp), tx ? dst : src);
    /* The message ends with its blank line: the log adds its own line end. */
    size_t shown = len;
    while (shown > 0 && (msg[shown - 1] == '\n' || msg[shown - 1] == '\r'))
        --shown;
    log_sip_msg(tx, what, peer, msg.data(), shown);
}

} // namespace

void siptrace_install(struct sip *sip) {
    sip_set_trace_handler(sip, trace_handler);
}

} // namespace zorv
