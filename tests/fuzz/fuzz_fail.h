/* How a fuzz target reports a finding of its own: one message on a copy of
 * standard error taken when the program starts, before libFuzzer closes the
 * real one (-close_fd_mask), then abort(), which libFuzzer reports as a
 * crash and saves the input for. */
#ifndef ZORV_FUZZ_FAIL_H
#define ZORV_FUZZ_FAIL_H

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zorv_fuzz {

inline const int report_fd = dup(STDERR_FILENO);

[[noreturn]] inline void fail(const char *target, const char *what,
                              const std::string &detail = std::string()) {
    std::string text = std::string(target) + ": " + what;
    if (!detail.empty())
        text += "\n" + detail;
    text += "\n";
    ssize_t n = write(report_fd >= 0 ? report_fd : STDERR_FILENO, text.data(), text.size());
    (void)n;
    abort();
}

} // namespace zorv_fuzz

#endif
