/*
 * Creates a uniquely named directory for a test and removes it with all its contents on
 * destruction unless ZORV_KEEP_PHONES is set.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

temp_dir::temp_dir(const std::string &prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()))
        path = tmpl;
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path.empty() && !getenv("ZORV_KEEP_PHONES"))
        std::filesystem::remove_all(path, ignored);
}
