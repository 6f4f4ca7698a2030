/* Resolution of the exchange's domain into the address that the route
 * probe and the connection use. */
#include "sip/address.h"

#include <re.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace {

TEST(Address, AnIpv6LiteralComesWithoutFlowLabelOrScope) {
    struct sa out;
    /* Whatever the caller's memory held before must not reach connect(). */
    memset(&out, 0xAA, sizeof out);
    std::string why;
    ASSERT_EQ(zorv::address_resolve("::1", 5061, &out, &why), 0) << why;
    EXPECT_EQ(sa_af(&out), AF_INET6);
    EXPECT_EQ(sa_port(&out), 5061);
    EXPECT_EQ(out.len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(out.u.in6.sin6_flowinfo, 0u);
    EXPECT_EQ(out.u.in6.sin6_scope_id, 0u);
    EXPECT_TRUE(sa_is_loopback(&out));
}

} // namespace
