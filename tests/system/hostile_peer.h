// A stand-in exchange for the hostile-peer tests (tests/env/hostile_exchange.py)
// and the engine signed in with it: the test sends any bytes to the engine
// over the engine's own TLS connection, with nothing in between to refuse
// them, and sees every answer.
#pragma once

#include "engine_process.h"
#include "test_env.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The SRTP key (base64) of the offers in the torture messages: nobody
// sends media with it.
extern const std::string kOfferKey;

// The message file tests/env/torture/NAME.sip with CRLF line ends, not
// filled in.
std::string torture_text(const std::string &name);
// The message file tests/env/torture/NAME.sip with every @KEY@ of fills
// replaced, line ends made CRLF and @LEN@ set to the body's length.
std::string torture_message(const std::string &name,
                            const std::map<std::string, std::string> &fills);
// Fills @KEY@ in text and sets @LEN@; text already has CRLF line ends.
std::string fill_message(std::string text, const std::map<std::string, std::string> &fills);

// Parsed event lines of a process's standard output so far.
std::vector<json_event> events_of(const engine_process &p);
// Empty when every "ended" event came right after a state event with phase
// 0; otherwise what is wrong.
std::string phase0_before_every_ended(const std::vector<json_event> &events);
// The first line of text that is not a log line ("LEVEL text"); empty when
// all are.
std::string first_non_log_line(const std::string &text);

class hostile_exchange {
  public:
    explicit hostile_exchange(const test_env &env);
    // Starts the stand-in and an engine (with the sound server of env), and
    // signs the engine in with user and password; verbose: the SIP messages
    // are in its log too. False with why() otherwise.
    bool start(const std::string &user, const std::string &password, bool verbose = false);
    const std::string &why() const { return why_; }

    engine_process &engine() { return *engine_; }
    engine_process &peer() { return *peer_; }
    // The engine's Contact URI from its last REGISTER (no angle brackets).
    const std::string &contact() const { return contact_; }
    // The connection number of that REGISTER.
    int conn() const { return conn_; }

    // Sends bytes over the newest connection.
    void send(const std::string &bytes);
    // Closes the connection of the last REGISTER (conn()) from this side.
    void close_conn();
    // Waits for a REGISTER on a connection after `after`; updates contact().
    bool wait_register(int after, int timeout_ms);
    // Has the engine sign in again ("refresh") and waits until it has, on
    // a connection that stays open. False after timeout_ms.
    bool reconnect(int timeout_ms);
    // The first answer (a line "SIP/2.0 ...") to a request with this Call-ID
    // seen so far or within timeout_ms; empty when none came.
    std::string answer_to(const std::string &call_id, int timeout_ms);
    // Whether the engine closed the connection numbered conn (by now, or
    // within timeout_ms).
    bool closed(int conn, int timeout_ms = 0) const;

    // The fills of a message to the engine: @RURI@, @USER@, @DOMAIN@,
    // @BRANCH@, @CALLID@, @TAG@, @MEDIA_PORT@, @KEY@, @VIA@ (protocol and
    // address of the Via), @CONTACT@ (a URI).
    std::map<std::string, std::string> fills(const std::string &call_id) const;

    // Quits the engine; its exit status.
    int quit();

  private:
    const test_env &env_;
    std::unique_ptr<engine_process> peer_, engine_;
    std::string contact_, user_, why_;
    int conn_ = 0;
    bool quit_ = false;
};
