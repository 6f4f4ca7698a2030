// A scripted SIP peer for the call tests: one sipp run of a scenario from
// tests/env/sipp, over UDP on loopback, bounded in time. It talks to the
// exchange, which relays to and from the TLS users (the engine, phones).
//
// The scenario file is copied into the peer's own directory with every
// @NAME@ replaced from `fill` (sipp reads status codes when it loads the
// scenario, so they cannot be sipp variables); `vars` become sipp's -set
// variables ([$NAME] in the scenario). The peer keeps sipp's message trace,
// its error log and its screen output there. The process group is ended when
// the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct sipp_options {
    // A file name in tests/env/sipp, or a path.
    std::string scenario;
    // @NAME@ in the scenario, replaced by the value.
    std::map<std::string, std::string> fill;
    // sipp variables: -set NAME VALUE.
    std::map<std::string, std::string> vars;
    // -s: the user part of the Request-URI a UAC calls.
    std::string service;
    // Where a UAC sends ("127.0.0.1:5060"); empty for a UAS, which answers
    // whoever sends to port().
    std::string remote;
    // sipp's own limit for the whole run (its -timeout, which fails the run);
    // the process is killed a little later in any case.
    int timeout_s = 90;
    // -m: how many calls a UAC places; -r: how many it starts per second
    // (0: sipp's default).
    int calls = 1;
    int rate = 0;
};

class sipp_peer {
  public:
    explicit sipp_peer(sipp_options options);
    // Ends sipp if it still runs (its whole process group).
    ~sipp_peer();
    sipp_peer(const sipp_peer &) = delete;
    sipp_peer &operator=(const sipp_peer &) = delete;

    // Starts sipp on free loopback ports; a UAS is started once it listens.
    // False with the reason in why() otherwise.
    bool start();
    const std::string &why() const { return why_; }

    // The UDP port sipp's SIP socket is on.
    int port() const { return port_; }

    // Waits for the end of the run: sipp's exit status (0: every call went
    // as the scenario says), or -1 when it had to be killed after timeout_ms.
    int wait(int timeout_ms = 120000);
    // Whether sipp still runs.
    bool running();

    // Every SIP message sipp sent and received, as traced.
    std::string messages() const;
    // sipp's screen output and its error log: what went wrong.
    std::string output() const;
    // The first message of messages() that starts with start_line (e.g.
    // "SIP/2.0 487" or "CANCEL "), empty when there is none.
    std::string message_starting(const std::string &start_line) const;
    const std::string &dir() const { return dir_; }

  private:
    bool spawn();
    void kill_group();

    sipp_options options_;
    std::string dir_, scenario_path_;
    std::string why_;
    pid_t pid_ = -1;
    int port_ = 0, media_port_ = 0;
    int status_ = -1;
};

// A UDP port on 127.0.0.1 that is free right now (and, with span, the
// ports after it up to port + span - 1 too); 0 when none was found.
int free_udp_port(int span = 1);
