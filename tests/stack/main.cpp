#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char **argv) {
    /* A peer that closes a TLS connection must not end the test run. */
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
