/* The REGISTER client of an account: one Call-ID with increasing CSeq,
 * digest answers to challenges, refresh before expiry, retries after
 * failures, unregistration, and a watch on the registration's connection.
 * Built on libre's sip_requestf and our own digest answers (digest_auth.h),
 * not on libre's own registration module, whose retry schedule and reporting
 * do not fit. Everything runs on the stack's thread. */
#ifndef ZORV_STACK_REGISTRATION_H
#define ZORV_STACK_REGISTRATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

/* A password kept in one buffer that is zeroed when it goes. */
class Secret {
  public:
    Secret() = default;
    explicit Secret(const char *text);
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&o) noexcept;
    Secret &operator=(Secret &&o) noexcept;
    const char *c_str() const { return buf_.empty() ? "" : buf_.data(); }
    size_t size() const { return buf_.empty() ? 0 : buf_.size() - 1; }
    void wipe();

  private:
    std::vector<char> buf_; /* with its terminating zero */
};

struct RegCredential {
    std::string realm; /* "*" answers any realm */
    std::string username;
    Secret password;
};

struct RegSettings {
    std::string aor;                 /* From and To: the account id */
    std::string registrar;           /* Request-URI */
    std::vector<std::string> routes; /* route set; the first one is the next hop */
    unsigned expires = 300;
    unsigned retry_interval = 300;
    unsigned first_retry_interval = 0; /* 0: as retry_interval */
    std::vector<RegCredential> creds;
};

/* Receives every outcome: SIP status, phrase, expiration in seconds. */
using RegReportHandler = void (*)(void *arg, int code, const char *reason, unsigned expiration);

class RegClient;
struct RegClientDelete {
    void operator()(RegClient *reg) const; /* cancels everything, reports nothing */
};
using RegClientPtr = std::unique_ptr<RegClient, RegClientDelete>;

/* Creates a client; STACK_ status on failure (a registrar or route that is
 * not a SIP URI, for instance). Sends nothing yet. */
int reg_create(RegClientPtr *out, RegSettings &&settings, RegReportHandler handler, void *arg);

/* Sends a new REGISTER now (a request in flight is dropped first). */
void reg_register(RegClient &reg);
/* Unregisters (Expires: 0); the outcome is reported with expiration 0. */
void reg_unregister(RegClient &reg);
/* For an account that goes: when registered (or a REGISTER is in flight),
 * sends the unregistration without waiting for or reporting its outcome.
 * The client may be destroyed right after. */
void reg_farewell(RegClient &reg);
/* Every connection is about to be closed on purpose: a REGISTER in flight
 * fails with 503 and is retried later. A standing registration reports
 * nothing; a new REGISTER goes out after the first retry interval unless
 * reg_register comes first. */
void reg_connections_closing(RegClient &reg);
/* The network changed and the connections were closed: register again at
 * once from the new address, without reporting the old connection's loss.
 * Does nothing for a client that is not meant to be registered. */
void reg_network_changed(RegClient &reg);

/* The host the next hop is reached by: the TLS name that is verified. */
std::string reg_next_hop_host(const RegClient &reg);
/* Its port (5061 when the URI names none). */
uint16_t reg_next_hop_port(const RegClient &reg);

/* The user name and password for a realm from the client's credentials (the
 * first with that realm, else the first with "*"), valid while the client
 * lives; false when there are none. The password is not copied. */
bool reg_credentials_for(const RegClient &reg, const std::string &realm, const char **user,
                         const char **password);

/* Unregistrations of accounts that went, still waiting for their answer. */
unsigned reg_farewells_pending();

/* How long a REGISTER waits for its final answer before it counts as timed
 * out (408): 32 s, as the SIP transaction timer. Tests shorten it; 0 restores
 * the default. */
void reg_set_transaction_timeout_ms(unsigned ms);

} // namespace zorv

#endif
