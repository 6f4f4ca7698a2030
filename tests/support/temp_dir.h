// A temporary directory of a test's own, removed at the end unless
// ZORV_KEEP_PHONES is set (to look at what the phones and recorders left).
#pragma once

#include <string>

class temp_dir {
  public:
    // Creates $TMPDIR/<prefix>-XXXXXX (/tmp without TMPDIR); path stays
    // empty when that fails.
    explicit temp_dir(const std::string &prefix);
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    std::string path;
};
