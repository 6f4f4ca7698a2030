// Offers that the engine cannot take with mandatory SRTP are refused before
// the application hears of them: plain RTP with 480, RTP/SAVP without
// usable crypto with 406.
// User 1039 is this file's.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <string>

namespace {

TEST(call_offer, offers_without_usable_crypto_are_refused_without_a_word) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    engine_user engine(env, "1039");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    size_t lines = engine.events().size();

    struct {
        std::string what, proto, media_line, answer;
    } rows[] = {
        {"plain RTP", "RTP/AVP", "a=ptime:20", "SIP/2.0 480 "},
        {"RTP/SAVP without crypto", "RTP/SAVP", "a=ptime:20", "SIP/2.0 406 "},
        {"RTP/SAVP with an unknown suite", "RTP/SAVP",
         "a=crypto:1 AES_CM_999_UNKNOWN inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR",
         "SIP/2.0 406 "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sipp_peer caller({.scenario = "uac_offer.xml",
                          .fill = {{"FROM", "<sip:0201234567@pbx.zorv.test>"},
                                   {"PROTO", r.proto},
                                   {"CRYPTO", r.media_line}},
                          .service = engine.user(),
                          .remote = "127.0.0.1:" + env["EXCHANGE_UDP_PORT"]});
        ASSERT_TRUE(caller.start()) << caller.why();
        EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
        EXPECT_NE(caller.message_starting(r.answer), "") << caller.messages();
        EXPECT_EQ(caller.message_starting("SIP/2.0 180"), "") << caller.messages();
    }
    json_event ev = engine.snapshot();
    EXPECT_EQ(ev["phase"], "0");
    // Nothing but that snapshot reached the application.
    EXPECT_EQ(engine.events().size(), lines + 1) << engine.process().out();
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
