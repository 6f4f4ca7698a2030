/* SRTP contexts on libsrtp2. srtp_init runs once per process and is never
 * undone: libsrtp2 keeps no per-process state that needs releasing, and
 * stacks come and go within one process. */
#include "media/srtp_context.h"

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <new>

namespace zorv {
namespace {

std::once_flag g_init_once;
bool g_init_ok = false;
srtp_t g_kept = nullptr;

/* Debian's libsrtp2 does its crypto with NSS and opens an NSS context for
 * every cipher it sets up; with no context open, each one loads and unloads
 * NSS's crypto module again, about 10 ms per SRTP session on the call
 * thread. One session kept for the life of the process keeps the module
 * loaded, and later sessions start in well under a millisecond. */
void keep_crypto_loaded() {
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    uint8_t key[kSrtpKeyLen] = {};
    policy.key = key;
    policy.window_size = 128;
    if (srtp_create(&g_kept, &policy) != srtp_err_status_ok)
        g_kept = nullptr;
}

bool srtp_ready() {
    std::call_once(g_init_once, [] {
        g_init_ok = srtp_init() == srtp_err_status_ok;
        if (g_init_ok)
            keep_crypto_loaded();
    });
    return g_init_ok;
}

} // namespace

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
