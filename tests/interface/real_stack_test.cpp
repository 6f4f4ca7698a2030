// The engine on the real stack, as a separate C program: the creation logs
// its version line, the stack's first lines reach standard output as plain
// text, and the process ends cleanly.
#include <gtest/gtest.h>

#include <regex>

#include "process_runner.h"

TEST(real_stack, creation_logs_its_start_and_plain_lines_reach_standard_output) {
    process_result r = run_process({C_CLIENT_PATH}, "", 30000);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("log 3 \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +ZorvSip  ?PJSIP .+ gestart, "
                          "Quillane \\(pc\\)\n")))
        << r.err;
    // Before the engine's writer was installed the stack wrote to standard
    // output, decorated with the time of day.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "))) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    EXPECT_NE(r.err.find("end 1 0"), std::string::npos);
}
