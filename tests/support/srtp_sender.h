// A far end's audio stream for the tests that script the far end (sipp has
// no SRTP): a UDP socket on 127.0.0.1 that sends a tone as SRTP, G.722 or
// PCMA, every 20 ms on a thread of its own, keyed with an SDES inline key,
// and counts what arrives on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

enum class tone_codec { g722, pcma };

class srtp_tone_sender {
  public:
    srtp_tone_sender() = default;
    // Stops the thread and closes the socket.
    ~srtp_tone_sender();
    srtp_tone_sender(const srtp_tone_sender &) = delete;
    srtp_tone_sender &operator=(const srtp_tone_sender &) = delete;

    // Binds a socket on 127.0.0.1 (port 0: any free one). False with the
    // reason in why().
    bool open(int port = 0);
    int port() const { return port_; }
    const std::string &why() const { return why_; }

    // Sends `freq` Hz at `amplitude` to ip:port until stop(), protected with
    // the AES_CM_128_HMAC_SHA1_80 master key and salt given as SDES base64
    // (the text after "inline:"), with the codec's static payload type.
    bool start(const std::string &ip, int port, const std::string &inline_key, tone_codec codec,
               double freq, int16_t amplitude);
    void stop();

    // Packets sent so far, and packets that arrived on the socket.
    unsigned sent() const { return sent_; }
    unsigned received() const { return received_; }

  private:
    void run(std::string ip, int port, tone_codec codec, double freq, int16_t amplitude);

    int fd_ = -1;
    int port_ = 0;
    std::string why_;
    void *session_ = nullptr; // srtp_t
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sent_{0}, received_{0};
};

// Decodes standard base64 (with padding); false for anything else.
bool base64_decode(const std::string &text, std::string *out);
