// A far-end phone for the call tests: a baresip process registered with the
// test exchange over TLS, mandatory SDES-SRTP, driven through its ctrl_tcp
// module (netstring-framed JSON on a loopback port).
//
// The phone lives in a directory of its own (config, accounts, its log with
// a SIP trace, recordings of what it sends and receives). It is stopped with
// its whole process group when the object goes, also when a test fails; a
// time limit on the process ends it even when the test process dies.
#pragma once

#include "test_env.h"

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct phone_options {
    // An exchange user; its password comes from EXCHANGE_PASSWORD_<user>.
    std::string user;
    // What the phone offers and accepts, in baresip's notation with rates.
    std::string codecs = "G722/16000/1,PCMA/8000/1,PCMU/8000/1";
    // srtp-mand (SDES, refuses offers without crypto), srtp, or empty: none.
    std::string media_encryption = "srtp-mand";
    // manual, auto or early; answermode() changes it later.
    std::string answermode = "manual";
    // What the phone sends: a 16-bit mono WAV file; empty: silence. The phone
    // hangs up when the file ends, so give a long one.
    std::string source_wav;
    // true: play what the phone receives to the sound server's phone sink
    // (SOUND_PHONES_SINK) when the environment has one. Otherwise, and
    // always in addition, what it receives is recorded in dir().
    bool play_to_sink = false;
    // When set: play what the phone receives into this sink (a test's own,
    // see sound_devices.h), whatever play_to_sink says.
    std::string sink;
    // The process ends by itself after this long at the latest.
    int max_lifetime_s = 300;
};

// One event of the phone, as ctrl_tcp reports it.
struct phone_event {
    std::string type;  // CALL_INCOMING, CALL_RINGING, CALL_CLOSED, TRANSFER, ...
    std::string param; // e.g. the reason of CALL_CLOSED, the URI of TRANSFER
    std::string peer;  // the far end's URI
    std::string id;    // the call's id in the phone
    std::string line;  // the whole JSON text
};

class phone {
  public:
    phone(const test_env &env, phone_options options);
    // Stops the phone (see stop).
    ~phone();
    phone(const phone &) = delete;
    phone &operator=(const phone &) = delete;

    // Starts the process and waits (bounded) until it is registered with the
    // exchange. False, with the reason in why(), when it is not.
    bool start(int timeout_ms = 10000);
    const std::string &why() const { return why_; }

    // The phone's address of record, sip:USER@DOMAIN.
    std::string uri() const;
    const std::string &user() const { return options_.user; }
    // The phone's directory: config, log, recordings.
    const std::string &dir() const { return dir_; }
    // What baresip wrote (including the SIP trace).
    std::string log() const;
    // Files in dir() whose names end in suffix ("-dec.wav": what it received).
    std::vector<std::string> files_ending(const std::string &suffix) const;

    // Commands; each waits (bounded) for the phone's answer and returns
    // whether it accepted the command. The answer's text goes to data.
    bool command(const std::string &name, const std::string &params = "",
                 std::string *data = nullptr, int timeout_ms = 5000);
    bool dial(const std::string &uri) { return command("dial", uri); }
    bool accept() { return command("accept"); }
    bool hangup() { return command("hangup"); }
    bool hold() { return command("hold"); }
    bool resume() { return command("resume"); }
    bool transfer(const std::string &uri) { return command("transfer", uri); }
    bool answermode(const std::string &mode) { return command("answermode", mode); }
    bool registered();

    // The first event not yet taken whose type is in types; the ones before
    // it are taken too. False after timeout_ms.
    bool wait_any(const std::set<std::string> &types, phone_event *out = nullptr,
                  int timeout_ms = 60000);
    bool wait_event(const std::string &type, phone_event *out = nullptr, int timeout_ms = 60000) {
        return wait_any(std::set<std::string>{type}, out, timeout_ms);
    }
    // Every event seen so far, taken or not.
    std::vector<phone_event> events() const;
    // The types of events(), space-separated: for failure messages.
    std::string event_types() const;

    // Kills the process group at once with SIGKILL: the phone vanishes
    // without a word (no BYE, no unregistration). stop() reaps it later.
    void kill_now();

    // Ends the process group (TERM, then KILL) and reaps the process; its
    // exit status is ignored (baresip 1.0 may crash on the way out). Safe to
    // call more than once.
    void stop();

  private:
    bool spawn(int ctrl_port);
    bool connect_ctrl(int ctrl_port, int timeout_ms);
    void read_loop();
    void handle_message(const std::string &text);

    test_env env_;
    phone_options options_;
    std::string dir_;
    std::string why_;
    pid_t pid_ = -1;
    int sock_ = -1;
    std::thread reader_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<phone_event> events_;
    size_t taken_ = 0;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> responses_; // token: ok, data
    bool closed_ = false;
    unsigned next_token_ = 0;
};
