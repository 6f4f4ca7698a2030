// The engine on the real stack, as a separate C program: the creation logs
// its version line, the stack's first lines reach standard output as plain
// text, and the process ends cleanly.
#include <gtest/gtest.h>

#include <ctype.h>

#include "process_runner.h"

namespace {

// True when text holds the time of day "HH:MM:SS.mmm" at pos.
bool time_of_day_at(const std::string &text, size_t pos) {
    const char *shape = "dd:dd:dd.ddd";
    for (size_t i = 0; shape[i]; ++i) {
        if (pos + i >= text.size())
            return false;
        char c = text[pos + i];
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

// The engine's start line as the C client prints it: level 3, decorated with
// the time of day and the sender, then the version and the user agent.
bool is_start_line(const std::string &line) {
    const std::string tail = " gestart, Quillane (pc)";
    return line.rfind("log 3 ", 0) == 0 && time_of_day_at(line, 6) &&
           line.find(" ZorvSip ") != std::string::npos &&
           line.find(" PJSIP ") != std::string::npos && line.size() > tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(real_stack, creation_logs_its_start_and_plain_lines_reach_standard_output) {
    process_result r = run_process({C_CLIENT_PATH}, "", 30000);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    bool logged = false;
    for (const std::string &line : split_lines(r.err))
        logged |= is_start_line(line);
    EXPECT_TRUE(logged) << r.err;
    // Before the engine's writer was installed the stack wrote to standard
    // output, decorated with the time of day.
    EXPECT_TRUE(time_of_day_at(r.out, 0)) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    EXPECT_NE(r.err.find("end 1 0"), std::string::npos);
}
