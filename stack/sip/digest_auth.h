/* Digest authentication (MD5, qop "auth" or none) of our own requests: takes
 * in the challenges of a 401 or 407 and writes the Authorization and
 * Proxy-Authorization lines of the next request.
 *
 * It does what libre's sip_auth does, in our hands: libre formats
 * "user:realm:password" into a heap buffer to hash it and frees that buffer
 * without wiping it, so a copy of the password would stay in freed memory.
 * Here the password is hashed straight from where its owner keeps it, and
 * only the hash of the credentials (HA1) is kept per realm, wiped when it
 * goes. Everything runs on the stack's thread. */
#ifndef ZORV_STACK_DIGEST_AUTH_H
#define ZORV_STACK_DIGEST_AUTH_H

#include <memory>
#include <string>
#include <vector>

struct sip_msg;

namespace zorv {

/* The user name and password for a realm, valid while the call runs; false
 * when there are none for it. */
using DigestLookup = bool (*)(const std::string &realm, const char **user, const char **password,
                              void *arg);

class DigestAuth {
  public:
    DigestAuth(DigestLookup lookup, void *arg);
    ~DigestAuth();
    DigestAuth(const DigestAuth &) = delete;
    DigestAuth &operator=(const DigestAuth &) = delete;

    /* Takes in the WWW- and Proxy-Authenticate challenges of a response.
     * 0, or EAUTH when a realm answered before is challenged again without
     * stale=true (the credentials were refused) or none are known for it,
     * EBADMSG for a challenge that cannot be read or echoed, ENOSYS for an
     * algorithm other than MD5 or a qop without "auth". After an error no
     * realm is kept. */
    int authenticate(const struct sip_msg *msg);

    /* The authorization lines for a request, each ending in CRLF; empty
     * before any challenge. Each call counts one use of every nonce. */
    std::string header_lines(const char *method, const char *uri);

    /* Forgets every realm. */
    void reset();
    /* A new request of our own begins (a registration or its refresh), not
     * the answer to a challenge: a known realm that challenges it is
     * answered once more without stale=true, since the nonce we answered
     * with may simply have expired. */
    void new_attempt();

  private:
    struct Realm;
    struct Challenge;
    int take(const Challenge &ch);

    DigestLookup lookup_;
    void *arg_;
    std::vector<std::unique_ptr<Realm>> realms_;
};

} // namespace zorv

#endif
