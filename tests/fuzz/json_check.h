/* A small strict checker of one JSON value (RFC 8259) in well-formed UTF-8,
 * for the event writer's fuzz target: it refuses anything a strict parser
 * would, and gives back the decoded string values in the order they stand. */
#ifndef ZORV_FUZZ_JSON_CHECK_H
#define ZORV_FUZZ_JSON_CHECK_H

#include <string>
#include <string_view>
#include <vector>

namespace zorv_fuzz {

/* True when `text` is exactly one JSON value with nothing around it but
 * JSON white space. `strings` receives every string (keys included),
 * decoded. On false, `error` says where and why. */
bool json_check(std::string_view text, std::vector<std::string> *strings, std::string *error);

/* True when the bytes are well-formed UTF-8 (no overlong forms, no
 * surrogates, nothing above U+10FFFF). */
bool utf8_valid(std::string_view bytes);

} // namespace zorv_fuzz

#endif
