/* The far end's text of an incoming call (remote_info_format), as a table:
 * display names quoted or not, brackets, header and URI parameters, ports,
 * other schemes, and hostile input that must stay bounded. */
#include "sip/remote_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *from;
    const char *expected;
};

const Case kCases[] = {
    {"Alice <sip:a@h:5070;transport=tcp;x=1>;tag=9", "\"Alice\" <sip:a@h;x=1>"},
    {"\"Bob Smith\" <sip:0201234567@pbx.zorv.test>;tag=abc",
     "\"Bob Smith\" <sip:0201234567@pbx.zorv.test>"},
    {"<sip:1002@pbx.zorv.test:5061;transport=tls;lr;maddr=1.2.3.4;ttl=5>;tag=1",
     "<sip:1002@pbx.zorv.test>"},
    {"sip:1002@pbx.zorv.test;tag=77", "<sip:1002@pbx.zorv.test>"},
    {"  \"  Spaced  \"   <sips:x@h>", "\"  Spaced  \" <sips:x@h>"},
    {"\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=1",
     "\"Anonymous\" <sip:anonymous@anonymous.invalid>"},
    {"<tel:+31201234567;phone-context=x>;tag=2", "<tel:+31201234567;phone-context=x>"},
    {"<sip:0612345678;npdi@h;user=phone>", "<sip:0612345678;npdi@h;user=phone>"},
    {"<sip:a@[2001:db8::1]:5061;transport=tls>", "<sip:a@[2001:db8::1]>"},
    {"\"Quote \\\" inside\" <sip:a@h>", "\"Quote \\\" inside\" <sip:a@h>"},
    {"<sip:a@h?Subject=x>", "<sip:a@h>"},
    {"\"\" <sip:a@h>", "<sip:a@h>"},
    {"", "<>"},
    {"\"unterminated <sip:a@h>", "\"unterminated <sip:a@h>\" <>"},
    {"<sip:a@h", "<sip:a@h>"},
    {"Name\r\n <sip:a@h>", "\"Name\" <sip:a@h>"},
};

TEST(RemoteInfo, FormatsTheFromHeaderAsTheEngineReadsIt) {
    for (const Case &c : kCases)
        EXPECT_EQ(zorv::remote_info_format(c.from), c.expected) << "from: " << c.from;
}

TEST(RemoteInfo, LongAndHostileInputStaysWithinTheBuffer) {
    const std::string long_name(1000, 'N');
    const std::string cases[] = {
        "\"" + long_name + "\" <sip:a@h>",
        "<sip:" + long_name + "@h>",
        std::string(5000, '<'),
        std::string(5000, '"'),
        std::string(3000, ';') + "<sip:a@h>",
        std::string("\0\x01\x7f<sip:a@h>", 9),
    };
    for (const std::string &in : cases) {
        std::string out = zorv::remote_info_format(in);
        EXPECT_LE(out.size(), zorv::kRemoteInfoMax);
        for (char ch : out)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20u);
    }
    /* A long name is cut at the end: the name's start stays readable. */
    std::string out = zorv::remote_info_format("\"" + long_name + "\" <sip:a@h>");
    EXPECT_EQ(out.substr(0, 5), "\"NNNN");
}

} // namespace
