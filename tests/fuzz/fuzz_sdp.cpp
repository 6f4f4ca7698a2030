/* Fuzz target: SDP from a far end, read by the call's media
 * (stack/media/call_media.cpp over libre's SDP session, with
 * stack/media/sdp_crypto.cpp for the a=crypto lines), on a running stack.
 *
 * The input is a few descriptions separated by zero bytes. The first byte of
 * each says what happens: bit 0 set, it is the far end's answer (after our
 * offer when bit 1 is set too), else the far end's offer; bit 2 toggles our
 * hold first; bit 3 alone reads the rest as one crypto attribute value.
 * Every input gets a fresh call media, as every call does.
 *
 * Checks, beyond the sanitizers: a usable offer gets an answer with one
 * crypto line when the stream is active; a negotiated stream has one of our
 * codecs and payload types within 0-127; a refused description leaves our
 * next offer exactly as it was; a crypto line we accept is written back by
 * crypto_line_format to a line that reads the same. */
#include "fuzz_fail.h"
#include "media/call_media.h"
#include "media/sdp_crypto.h"
#include "stack.h"

#include <re.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace zorv;

namespace {

struct sa g_laddr;

void fail(const char *what, const std::string &detail) {
    zorv_fuzz::fail("fuzz_sdp", what, detail);
}

void quiet_log(int, const char *, int) {}

std::string text_of(const struct mbuf *mb) {
    return mb ? std::string(reinterpret_cast<const char *>(mb->buf), mb->end) : std::string();
}

/* Our offer without its o= line, whose version counts every offer. */
std::string offer_text(CallMedia &media) {
    struct mbuf *mb = nullptr;
    if (call_media_offer(media, &mb) != 0 || !mb)
        fail("no offer", "");
    std::string text = text_of(mb);
    mem_deref(mb);
    size_t o = text.find("\r\no=");
    if (o != std::string::npos)
        text.erase(o, text.find("\r\n", o + 2) - o);
    return text;
}

struct mbuf *body(std::string_view text) {
    struct mbuf *mb = mbuf_alloc(text.size() + 1);
    if (!mb)
        fail("no memory", "");
    (void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    mb->pos = 0;
    return mb;
}

void check_crypto_line(std::string_view value) {
    CryptoLine line;
    if (!crypto_line_parse(value, &line))
        return;
    std::string again = crypto_line_format(line.tag, line.suite, line.key);
    CryptoLine reread;
    if (!crypto_line_parse(again, &reread) || reread.tag != line.tag ||
        reread.suite != line.suite || memcmp(reread.key, line.key, kSrtpKeyLen) != 0)
        fail("a crypto line does not read back", again);
}

void check_stream(const CallMedia &media, const std::string &sdp) {
    const NegotiatedStream &s = call_media_stream(media);
    if (!s.active)
        return;
    if (s.codec_id != "G722/16000/1" && s.codec_id != "PCMA/8000/1" && s.codec_id != "PCMU/8000/1")
        fail("a codec that is not ours", sdp);
    if (s.payload_type > 127 || s.telephone_event_pt > 127 || s.telephone_event_pt < -1)
        fail("a payload type out of range", sdp);
}

size_t count_of(const std::string &hay, const char *needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stack_log_config lc;
    stack_log_config_default(&lc);
    lc.level = 1;
    lc.console_level = 1;
    lc.cb = quiet_log;
    if (stack_create() != STACK_SUCCESS || stack_init(nullptr, &lc, nullptr) != STACK_SUCCESS ||
        stack_start() != STACK_SUCCESS)
        fail("the stack did not start", "");
    if (sa_set_str(&g_laddr, "127.0.0.1", 0) != 0)
        fail("no loopback address", "");
    /* As the engine does before it ends: the stack's threads stop before
     * the process's static objects go. */
    atexit([] { stack_destroy(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    CallMediaPtr media;
    if (call_media_create(&media, g_laddr) != STACK_SUCCESS)
        fail("no call media", "");
    bool hold = false;
    std::string baseline; /* our last offer, while nothing usable came since */

    for (int step = 0; step < 16 && !input.empty(); ++step) {
        size_t end = input.find('\0');
        std::string_view part = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (part.empty())
            continue;
        auto op = static_cast<uint8_t>(part[0]);
        std::string_view sdp = part.substr(1);
        if ((op & 0x0f) == 0x08) {
            check_crypto_line(sdp);
            continue;
        }
        if (op & 4) {
            hold = !hold;
            call_media_set_hold(*media, hold);
            baseline.clear();
        }
        bool answer = op & 1;
        if (answer && (op & 2))
            baseline = offer_text(*media);

        struct mbuf *desc = body(sdp);
        struct mbuf *ours = nullptr;
        SdpVerdict verdict = answer ? call_media_take_answer(*media, desc)
                                    : call_media_take_offer(*media, desc, &ours);
        mem_deref(desc);
        std::string text(sdp);
        if (!answer && (verdict == SdpVerdict::Usable) != (ours != nullptr))
            fail("an answer without a usable offer, or none for one", text);
        if (ours && call_media_stream(*media).active && count_of(text_of(ours), "a=crypto:") != 1)
            fail("our answer does not carry one crypto line", text + "\n--\n" + text_of(ours));
        mem_deref(ours);

        if (verdict == SdpVerdict::Usable) {
            check_stream(*media, text);
            baseline.clear();
        } else if (!baseline.empty()) {
            std::string after = offer_text(*media);
            if (after != baseline)
                fail("a refused description changed our offer",
                     text + "\n-- before --\n" + baseline + "\n-- after --\n" + after);
        }
    }
    return 0;
}
