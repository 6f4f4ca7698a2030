/* SRTP contexts on libsrtp2. srtp_init runs once per process and is never
 * undone: libsrtp2 keeps no per-process state that needs releasing, and
 * stacks come and go within one process. */
#include "media/srtp_context.h"

#include <srtp2/srtp.h>
#ifdef ZORV_SRTP_WITH_NSS
#include <nss.h>
#endif

#include <climits>
#include <cstring>
#include <new>
#include <thread>

namespace zorv {
namespace {

std::once_flag g_init_once;
bool g_init_ok = false;

#ifdef ZORV_SRTP_WITH_NSS
/* Debian's libsrtp2 does its crypto with NSS and opens an NSS context for
 * every cipher it sets up. With no other context open, each one loads and
 * unloads NSS's crypto module again: about 30 ms of self-tests in
 * srtp_init and 10 ms per SRTP session. One context held for the life of
 * the process keeps the module loaded; srtp_init then takes about 5 ms and
 * a session well under a millisecond. */
void keep_crypto_loaded() {
    static NSSInitContext *held =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                            NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    (void)held;
}
#else
void keep_crypto_loaded() {}
#endif

bool srtp_ready() {
    std::call_once(g_init_once, [] {
        keep_crypto_loaded();
        g_init_ok = srtp_init() == srtp_err_status_ok;
    });
    return g_init_ok;
}

/* The thread that starts libsrtp2 early; joined at the latest when the
 * process ends. */
struct Starter {
    std::mutex mutex;
    std::thread thread;
    ~Starter() {
        if (thread.joinable())
            thread.join();
    }
};
Starter g_starter;

} // namespace

void srtp_start_early() {
    std::lock_guard<std::mutex> lock(g_starter.mutex);
    if (g_starter.thread.joinable())
        return;
    try {
        g_starter.thread = std::thread([] { (void)srtp_ready(); });
    } catch (...) {
        /* No thread: the first SRTP context starts libsrtp2 itself. */
    }
}

std::unique_ptr<SrtpContext> SrtpContext::create(SrtpSuite suite, const uint8_t key[kSrtpKeyLen],
                                                 Direction dir) {
    if (!key || !srtp_ready())
        return nullptr;
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    if (suite == SrtpSuite::AesCm128HmacSha1_32)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
    /* SRTCP keeps the 80-bit tag with both suites. */
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = dir == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    uint8_t key_copy[kSrtpKeyLen];
    memcpy(key_copy, key, kSrtpKeyLen);
    policy.key = key_copy;
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;

    std::unique_ptr<SrtpContext> ctx(new (std::nothrow) SrtpContext());
    if (!ctx)
        return nullptr;
    srtp_t session = nullptr;
    srtp_err_status_t st = srtp_create(&session, &policy);
    /* libsrtp2 has expanded the key into its own state. */
    memset(key_copy, 0, sizeof key_copy);
    if (st != srtp_err_status_ok)
        return nullptr;
    ctx->session_ = session;
    return ctx;
}

SrtpContext::~SrtpContext() {
    if (session_)
        srtp_dealloc(static_cast<srtp_t>(session_));
}

namespace {

/* An RTP header has 12 bytes, an RTCP one 8. */
constexpr size_t kRtpMin = 12;
constexpr size_t kRtcpMin = 8;

bool fits(size_t len, size_t min, size_t size) {
    return len >= min && size <= INT_MAX && len + kSrtpTrailerRoom <= size;
}

} // namespace

bool SrtpContext::protect_rtp(uint8_t *buf, size_t *len, size_t size) {
    if (!buf || !len || !fits(*len, kRtpMin, size))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    int n = static_cast<int>(*len);
    if (srtp_protect(static_cast<srtp_t>(session_), buf, &n) != srtp_err_status_ok)
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

bool SrtpContext::unprotect_rtp(uint8_t *buf, size_t *len) {
    if (!buf || !len || *len < kRtpMin || *len > INT_MAX)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    int n = static_cast<int>(*len);
    if (srtp_unprotect(static_cast<srtp_t>(session_), buf, &n) != srtp_err_status_ok)
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

bool SrtpContext::protect_rtcp(uint8_t *buf, size_t *len, size_t size) {
    if (!buf || !len || !fits(*len, kRtcpMin, size))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    int n = static_cast<int>(*len);
    if (srtp_protect_rtcp(static_cast<srtp_t>(session_), buf, &n) != srtp_err_status_ok)
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

bool SrtpContext::unprotect_rtcp(uint8_t *buf, size_t *len) {
    if (!buf || !len || *len < kRtcpMin || *len > INT_MAX)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    int n = static_cast<int>(*len);
    if (srtp_unprotect_rtcp(static_cast<srtp_t>(session_), buf, &n) != srtp_err_status_ok)
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

} // namespace zorv
