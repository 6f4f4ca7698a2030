/* What a NOTIFY of our REFER's subscription says (call_notify_status): the
 * sipfrag status and whether the subscription ended, as a table of messages
 * a transfer target or the exchange may send. */
#include "sip/call_session.h"

#include <re.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: the NOTIFY parts to send and what call_notify_status is expected to return
// and report for them.
struct Case {
    const char *name;
    std::string substate; /* the Subscription-State value, none when empty */
    std::string type;     /* the Content-Type value, none when empty */
    std::string body;
    // The expected return value; code, text and terminated are compared only when this is true.
    bool reported;
    int code;
    const char *text;
    bool terminated;
};

/* Decodes a NOTIFY with the given parts; null when libre refuses it. */
struct sip_msg *notify(const Case &c) {
    std::string m = "NOTIFY sip:1001@127.0.0.1:5061 SIP/2.0\r\n"
                    "Via: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bK2\r\n"
                    "From: <sip:1002@h>;tag=2\r\nTo: <sip:1001@h>;tag=3\r\n"
                    "Call-ID: abc@h\r\nCSeq: 2 NOTIFY\r\nEvent: refer\r\n";
    if (!c.substate.empty())
        m += "Subscription-State: " + c.substate + "\r\n";
    if (!c.type.empty())
        m += "Content-Type: " + c.type + "\r\n";
    // Content-Length is taken from the body's size, so an empty body sends a length of 0.
    m += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    struct mbuf *mb = mbuf_alloc(m.size());
    struct sip_msg *msg = nullptr;
    if (mb && mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(m.data()), m.size()) == 0) {
        // Writing leaves the buffer position at the end, so it is rewound for sip_msg_decode to
        // read from the start.
        mb->pos = 0;
        if (sip_msg_decode(&msg, mb) != 0)
            msg = nullptr;
    }
    // The test's own reference to the buffer is dropped whether or not decoding succeeded.
    mem_deref(mb);
    return msg;
}

TEST(CallNotify, ReadsTheSipfragStatusAndTheEndOfTheSubscription) {
    const std::string frag = "message/sipfrag;version=2.0";
    // The table expects the state to be read without regard to case and only "terminated" to end
    // the subscription. It expects a message to be reported only when it has a sipfrag body with a
    // three-digit code from 100 to 699.
    const Case cases[] = {
        {"trying", "active;expires=60", frag, "SIP/2.0 100 Trying\r\n", true, 100, "Trying", false},
        {"final", "terminated;reason=noresource", frag, "SIP/2.0 200 OK\r\n", true, 200, "OK",
         true},
        {"refused", "TERMINATED", frag, "SIP/2.0 486 Busy Here\r\n", true, 486, "Busy Here", true},
        {"no content type", "active", "", "SIP/2.0 180 Ringing\r\n", true, 180, "Ringing", false},
        {"no subscription state", "", frag, "SIP/2.0 200 OK\r\n", true, 200, "OK", false},
        {"a state libre does not know", "terminatedsoon;x", frag, "SIP/2.0 183 Progress\r\n", true,
         183, "Progress", false},
        {"an empty state", ";reason=x", frag, "SIP/2.0 180 Ringing\r\n", true, 180, "Ringing",
         false},
        {"another body type", "terminated", "text/plain", "SIP/2.0 200 OK\r\n", false, 0, "",
         false},
        {"no body", "terminated", frag, "", false, 0, "", false},
        {"code beyond 699", "terminated", frag, "SIP/2.0 700 Odd\r\n", false, 0, "", false},
        {"a long number that wraps to 200", "terminated", frag, "SIP/2.0 4294967496 OK\r\n", false,
         0, "", false},
        {"two digits", "terminated", frag, "SIP/2.0 20 OK\r\n", false, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sip_msg *msg = notify(c);
        // Every row is valid SIP, so a refused decode stops the whole test.
        ASSERT_NE(msg, nullptr);
        // The outputs are preset but compared only for reported rows.
        int code = 0;
        std::string text;
        bool terminated = false;
        EXPECT_EQ(zorv::call_notify_status(msg, &code, &text, &terminated), c.reported);
        if (c.reported) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(terminated, c.terminated);
        }
        // Each decoded message is released before the next row.
        mem_deref(msg);
    }
}

} // namespace
