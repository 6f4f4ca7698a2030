/* Digest authentication of our own requests, checked with libre's server
 * side of the digest, and its refusals of challenges it cannot answer. */
#include "sip/digest_auth.h"

#include <re.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using zorv::DigestAuth;

namespace {

const char *const kUser = "Mufasa";
const char *const kPassword = "Circle Of Life";

bool lookup(const std::string &realm, const char **user, const char **password, void *) {
    if (realm != "testrealm@host.com")
        return false;
    *user = kUser;
    *password = kPassword;
    return true;
}

/* A response carrying the given challenge headers. */
struct Response {
    // Builds a 401 with the given header lines, each ending in CRLF, and decodes it with libre;
    // pos is reset to 0 because writing left it at the end.
    explicit Response(const std::string &headers) {
        std::string text =
            "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bKx\r\n"
            "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: c\r\n"
            "CSeq: 1 REGISTER\r\n" +
            headers + "Content-Length: 0\r\n\r\n";
        struct mbuf *mb = mbuf_alloc(text.size());
        mbuf_write_str(mb, text.c_str());
        mb->pos = 0;
        EXPECT_EQ(sip_msg_decode(&msg, mb), 0);
        mem_deref(mb);
    }
    ~Response() { mem_deref(msg); }
    struct sip_msg *msg = nullptr;
};

/* Verifies one authorization line as a server would; returns its nc. */
std::string verify(const std::string &line, const char *name, const char *method) {
    // Checks the line starts with the header name, decodes the rest as a digest response, computes
    // HA1 as MD5 of user:realm:password and checks the response for the method; the nc field is
    // returned as text, empty when absent.
    std::string prefix = std::string(name) + ": ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    struct pl value;
    pl_set_str(&value, line.c_str() + prefix.size());
    struct httpauth_digest_resp resp;
    EXPECT_EQ(httpauth_digest_response_decode(&resp, &value), 0) << line;
    uint8_t ha1[MD5_SIZE];
    EXPECT_EQ(md5_printf(ha1, "%s:%s:%s", kUser, "testrealm@host.com", kPassword), 0);
    struct pl met;
    pl_set_str(&met, method);
    EXPECT_EQ(httpauth_digest_response_auth(&resp, &met, ha1), 0) << line;
    return std::string(resp.nc.p ? resp.nc.p : "", resp.nc.l);
}

// Offers both qop values; the answers are expected to take auth.
const char *const kChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

} // namespace

TEST(DigestAuth, AnswersAChallengeAsTheServerChecksIt) {
    DigestAuth auth(lookup, nullptr);
    // Before any challenge no header lines are produced.
    EXPECT_EQ(auth.header_lines("REGISTER", "sip:pbx.test"), "") << "nothing before a challenge";

    Response r(std::string("WWW-Authenticate: ") + kChallenge + "\r\n");
    ASSERT_EQ(auth.authenticate(r.msg), 0);
    std::string first = auth.header_lines("REGISTER", "sip:pbx.test");
    // Exactly one line: the first CRLF is the last two characters.
    ASSERT_EQ(first.size() - first.find("\r\n"), 2u) << "one line: " << first;
    EXPECT_NE(first.find("username=\"Mufasa\""), std::string::npos);
    EXPECT_NE(first.find("uri=\"sip:pbx.test\""), std::string::npos);
    EXPECT_NE(first.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_NE(first.find("qop=auth,"), std::string::npos);
    EXPECT_EQ(first.find(kPassword), std::string::npos);
    // nc counts up by one per header_lines call with the same nonce: 00000001, then 00000002.
    EXPECT_EQ(verify(first.substr(0, first.size() - 2), "Authorization", "REGISTER"), "00000001");
    std::string second = auth.header_lines("REGISTER", "sip:pbx.test");
    EXPECT_EQ(verify(second.substr(0, second.size() - 2), "Authorization", "REGISTER"), "00000002");

    /* The same realm again: refused credentials, unless the nonce was stale. */
    Response again(std::string("WWW-Authenticate: ") + kChallenge + "\r\n");
    // A second challenge for a realm already answered means the credentials were refused: EAUTH,
    // and the realm is dropped.
    EXPECT_EQ(auth.authenticate(again.msg), EAUTH);
    EXPECT_EQ(auth.header_lines("REGISTER", "sip:pbx.test"), "") << "refusal forgets the realm";

    Response proxy(std::string("Proxy-Authenticate: ") + kChallenge + "\r\n");
    // After the refusal dropped the realm, a Proxy-Authenticate for it is answered again.
    ASSERT_EQ(auth.authenticate(proxy.msg), 0);
    Response stale("Proxy-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"n2\", "
                   "stale=true\r\n");
    // stale=true lets the same realm be answered once more with the new nonce.
    ASSERT_EQ(auth.authenticate(stale.msg), 0);
    std::string renewed = auth.header_lines("INVITE", "sip:0201234567@pbx.test");
    EXPECT_NE(renewed.find("nonce=\"n2\""), std::string::npos) << renewed;
    // The stale challenge offered no qop, so the answer carries none.
    EXPECT_EQ(renewed.find("qop"), std::string::npos) << "no qop offered this time";
    verify(renewed.substr(0, renewed.size() - 2), "Proxy-Authorization", "INVITE");
}

/* A registration refresh answered with a nonce the exchange has let expire:
 * its new challenge carries no stale=true, yet it is answered once; only a
 * second challenge in the same attempt means the credentials are wrong. */
TEST(DigestAuth, ANewAttemptAnswersAKnownRealmOnceMore) {
    DigestAuth auth(lookup, nullptr);
    Response r(std::string("WWW-Authenticate: ") + kChallenge + "\r\n");
    ASSERT_EQ(auth.authenticate(r.msg), 0);
    ASSERT_NE(auth.header_lines("REGISTER", "sip:pbx.test"), "");

    // new_attempt lets the known realm be answered once more although the challenge lacks
    // stale=true.
    auth.new_attempt();
    Response expired("WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"n3\"\r\n");
    ASSERT_EQ(auth.authenticate(expired.msg), 0);
    std::string answer = auth.header_lines("REGISTER", "sip:pbx.test");
    EXPECT_NE(answer.find("nonce=\"n3\""), std::string::npos) << answer;

    Response again("WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"n4\"\r\n");
    // A second challenge within the same attempt is a refusal and leaves no header lines.
    EXPECT_EQ(auth.authenticate(again.msg), EAUTH);
    EXPECT_EQ(auth.header_lines("REGISTER", "sip:pbx.test"), "");
}

TEST(DigestAuth, RefusesChallengesItCannotAnswer) {
    const struct {
        const char *header;
        int err;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"elsewhere\", nonce=\"n\"", EAUTH},
        {"WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"n\", "
         "algorithm=SHA-256",
         ENOSYS},
        {"WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"n\", qop=\"auth-int\"",
         ENOSYS},
        /* A value that would break out of our quoted-string when echoed. */
        {"WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"a\\\\b\"", EBADMSG},
        {"WWW-Authenticate: Basic realm=\"testrealm@host.com\"", EBADMSG},
    };
    for (const auto &c : cases) {
        DigestAuth auth(lookup, nullptr);
        Response r(std::string(c.header) + "\r\n");
        EXPECT_EQ(auth.authenticate(r.msg), c.err) << c.header;
        // After any refusal nothing is sent.
        EXPECT_EQ(auth.header_lines("REGISTER", "sip:pbx.test"), "") << c.header;
    }
}
