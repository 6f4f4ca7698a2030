/* Digest authentication of our own requests: see digest_auth.h. */
#include "sip/digest_auth.h"

#include <re.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorv {
namespace {

/* Longest realm, nonce or opaque value that is echoed back. */
constexpr size_t kMaxEchoed = 512;

/* MD5 over pieces fed one at a time, so that no piece is ever copied next
 * to another; OpenSSL clears its own state when the context goes. */
class Md5 {
  public:
    Md5() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
    }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    Md5 &add(const void *data, size_t len) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, data, len) == 1;
        return *this;
    }
    Md5 &add(const char *text) { return add(text, strlen(text)); }
    Md5 &add(const std::string &text) { return add(text.data(), text.size()); }

    /* The digest as 32 lower-case hex digits and a terminator. */
    bool hex(char out[33]) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != 16)
            return false;
        for (unsigned i = 0; i < 16; ++i)
            snprintf(out + 2 * i, 3, "%02x", md[i]);
        explicit_bzero(md, sizeof md);
        return true;
    }

  private:
    EVP_MD_CTX *ctx_;
    bool ok_ = false;
};

std::string text(const struct pl &pl) {
    return pl.p ? std::string(pl.p, pl.l) : std::string();
}

/* A value from the peer that goes back into our quoted-strings: printable,
 * no quote or backslash, no line break, bounded. */
bool echoable(const struct pl &pl) {
    if (pl.l > kMaxEchoed)
        return false;
    for (size_t i = 0; i < pl.l; ++i) {
        unsigned char c = static_cast<unsigned char>(pl.p[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

/* Whether a qop list ("auth,auth-int") offers "auth". */
bool offers_auth(const struct pl &qop) {
    std::string list = text(qop);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string token = list.substr(start, end - start);
        size_t a = token.find_first_not_of(" \t");
        size_t b = token.find_last_not_of(" \t");
        if (a != std::string::npos && strcasecmp(token.substr(a, b - a + 1).c_str(), "auth") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

struct DigestAuth::Realm {
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string user;
    bool qop = false;
    bool proxy = false;        /* answered with Proxy-Authorization */
    bool fresh = false;        /* taken in by the authenticate call under way */
    bool this_attempt = false; /* challenged during the current attempt */
    uint32_t nc = 1;
    char ha1[33] = {};

    ~Realm() { explicit_bzero(ha1, sizeof ha1); }
};

struct DigestAuth::Challenge {
    struct httpauth_digest_chall ch;
    bool proxy;
};

DigestAuth::DigestAuth(DigestLookup lookup, void *arg) : lookup_(lookup), arg_(arg) {}

DigestAuth::~DigestAuth() = default;

void DigestAuth::reset() {
    realms_.clear();
}

void DigestAuth::new_attempt() {
    for (auto &r : realms_)
        r->this_attempt = false;
}

int DigestAuth::take(const Challenge &c) {
    const struct httpauth_digest_chall &ch = c.ch;
    if (pl_isset(&ch.algorithm) && pl_strcasecmp(&ch.algorithm, "md5") != 0)
        return ENOSYS;
    if (pl_isset(&ch.qop) && !offers_auth(ch.qop))
        return ENOSYS;
    if (!echoable(ch.realm) || !echoable(ch.nonce) || !echoable(ch.opaque))
        return EBADMSG;

    std::string realm_name = text(ch.realm);
    /* Two challenges for one realm in the same response each get a realm
     * record, as libre does; a realm from an earlier response is the same. */
    Realm *realm = nullptr;
    for (auto &r : realms_)
        if (!r->fresh && strcasecmp(r->realm.c_str(), realm_name.c_str()) == 0)
            realm = r.get();

    if (!realm) {
        const char *user = nullptr;
        const char *password = nullptr;
        if (!lookup_ || !lookup_(realm_name, &user, &password, arg_) || !user || !password)
            return EAUTH;
        auto fresh = std::make_unique<Realm>();
        fresh->realm = realm_name;
        fresh->user = user;
        if (!Md5().add(user).add(":").add(realm_name).add(":").add(password).hex(fresh->ha1))
            return ENOMEM;
        fresh->fresh = true;
        realms_.push_back(std::move(fresh));
        realm = realms_.back().get();
    } else if (realm->this_attempt &&
               (!pl_isset(&ch.stale) || pl_strcasecmp(&ch.stale, "true") != 0)) {
        /* Challenged again in the same attempt: the credentials were
         * refused. */
        return EAUTH;
    }
    realm->this_attempt = true;

    realm->nonce = text(ch.nonce);
    realm->opaque = text(ch.opaque);
    realm->qop = pl_isset(&ch.qop);
    realm->proxy = c.proxy;
    realm->nc = 1;
    return 0;
}

int DigestAuth::authenticate(const struct sip_msg *msg) {
    if (!msg)
        return EINVAL;
    for (auto &r : realms_)
        r->fresh = false;

    struct Walk {
        DigestAuth *self;
        bool proxy;
        int err;
    } walk{this, false, 0};
    auto each = [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) -> bool {
        auto *w = static_cast<Walk *>(arg);
        Challenge c{};
        c.proxy = w->proxy;
        if (httpauth_digest_challenge_decode(&c.ch, &hdr->val) != 0) {
            w->err = EBADMSG;
            return true;
        }
        try {
            w->err = w->self->take(c);
        } catch (...) {
            w->err = ENOMEM;
        }
        return w->err != 0;
    };
    sip_msg_hdr_apply(msg, true, SIP_HDR_WWW_AUTHENTICATE, each, &walk);
    if (walk.err == 0) {
        walk.proxy = true;
        sip_msg_hdr_apply(msg, true, SIP_HDR_PROXY_AUTHENTICATE, each, &walk);
    }
    for (auto &r : realms_)
        r->fresh = false;
    if (walk.err)
        reset();
    return walk.err;
}

std::string DigestAuth::header_lines(const char *method, const char *uri) {
    std::string out;
    if (!method || !uri)
        return out;
    for (auto &r : realms_) {
        char ha2[33], response[33], cnonce[17], nc[9];
        snprintf(cnonce, sizeof cnonce, "%016llx", static_cast<unsigned long long>(rand_u64()));
        snprintf(nc, sizeof nc, "%08x", r->nc);
        if (!Md5().add(method).add(":").add(uri).hex(ha2))
            continue;
        Md5 md;
        md.add(r->ha1, 32).add(":").add(r->nonce).add(":");
        if (r->qop)
            md.add(nc).add(":").add(cnonce).add(":auth:");
        if (!md.add(ha2).hex(response))
            continue;

        out += r->proxy ? "Proxy-Authorization: " : "Authorization: ";
        out += "Digest username=\"" + r->user + "\", realm=\"" + r->realm + "\", nonce=\"" +
               r->nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"";
        if (!r->opaque.empty())
            out += ", opaque=\"" + r->opaque + "\"";
        if (r->qop)
            out += std::string(", cnonce=\"") + cnonce + "\", qop=auth, nc=" + nc;
        out += "\r\n";
        ++r->nc;
    }
    return out;
}

} // namespace zorv
