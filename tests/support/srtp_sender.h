// A far end's audio stream for the tests that script the far end (sipp has
// no SRTP): a UDP socket on 127.0.0.1 that sends a tone as SRTP, G.722 or
// PCMA, every 20 ms on a thread of its own, keyed with an SDES inline key,
// and counts what arrives on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // (the text after "inline:"), with the codec's static payload type, as
    // RTP stream `ssrc`. After stop() it may start again, with another key
    // and stream, from the same socket.
    bool start(const std::string &ip, int port, const std::string &inline_key, tone_codec codec,
               double freq, int16_t amplitude, uint32_t ssrc = 0x5eed0001);
    void stop();

    // From now on, what arrives is also decrypted with this SDES key (the
    // far end's) and decoded with codec into heard(); packets that do not
    // decrypt are only counted. Call it while the sender is stopped.
    bool hear(const std::string &inline_key, tone_codec codec);
    // Everything decoded so far, at 16000 Hz for G.722 and 8000 Hz for PCMA.
    std::vector<int16_t> heard() const;

    // Packets sent so far, and packets that arrived on the socket (and of
    // those, the ones that decrypted with the key given to hear()).
    unsigned sent() const { return sent_; }
    unsigned received() const { return received_; }
    unsigned decrypted() const { return decrypted_; }

  private:
    void run(std::string ip, int port, tone_codec codec, double freq, int16_t amplitude,
             uint32_t ssrc);
    void take(uint8_t *packet, int len);

    int fd_ = -1;
    int port_ = 0;
    std::string why_;
    void *session_ = nullptr; // srtp_t
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sent_{0}, received_{0}, decrypted_{0};
    void *inbound_ = nullptr; // srtp_t for what arrives
    tone_codec heard_codec_ = tone_codec::g722;
    void *decoder_ = nullptr; // g722_decode_state_t
    mutable std::mutex heard_lock_;
    std::vector<int16_t> heard_;
};

// Decodes standard base64 (with padding); false for anything else.
bool base64_decode(const std::string &text, std::string *out);
