/* The strict JSON checker (see json_check.h): a recursive descent over the
 * grammar of RFC 8259, written for this test only and bounded in depth. */
#include "json_check.h"

#include <cstdint>

namespace zorv_fuzz {
namespace {

// The top value is depth 0 and each container's members are one deeper; value() refuses depth 17,
// so 17 nested empty arrays pass but a scalar inside the 17th fails, and recursion on any input
// stays bounded.
constexpr int kMaxDepth = 16;

/* The length of the well-formed UTF-8 character at p, or 0. */
size_t utf8_char(std::string_view s, size_t p) {
    // Past the end this returns 0x100, which lies outside every range tested below, so a truncated
    // sequence yields 0 instead of reading beyond the view.
    auto byte = [&](size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0x100u; };
    unsigned b0 = byte(p);
    auto cont = [&](size_t i, unsigned lo, unsigned hi) {
        unsigned b = byte(i);
        return b >= lo && b <= hi;
    };
    // Byte 0 counts as a character here; string() refuses control characters on its own.
    if (b0 < 0x80)
        return 1;
    // C0 and C1 could only start overlong two-byte forms, and 80-BF are continuation bytes, so
    // lead bytes start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(p + 1, 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After E0 the second byte must be A0 or more to shut out overlong forms, and after ED at
        // most 9F to shut out surrogates: ED A0 80 would encode U+D800 and is refused.
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(p + 1, lo, hi) && cont(p + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After F0 the second byte starts at 90 against overlong forms, after F4 it stops at 8F so
        // nothing exceeds U+10FFFF; leads F5-FF fall through to 0.
        unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(p + 1, lo, hi) && cont(p + 2, 0x80, 0xBF) && cont(p + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Callers never pass a surrogate, since string() refuses a lone one and combines a pair. Example:
// U+00E9 gives C3 A9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Every method starts with p_ on the first character it parses and leaves p_ just past what it
// consumed; it returns false at the first fault, and the callers then unwind without parsing
// further.
class Parser {
  public:
    Parser(std::string_view text, std::vector<std::string> *strings)
        : s_(text), strings_(strings) {}

    bool document() {
        skip_space();
        if (!value(0))
            return false;
        skip_space();
        // fail() returns false, so leftover bytes make the whole document false with an error
        // recorded.
        return p_ == s_.size() || fail("text after the value");
    }
    const std::string &error() const { return error_; }

  private:
    // Only the first message is kept, the innermost one: when hex4 reports a bad escape in a low
    // surrogate, the later "bad low surrogate" does not replace it.
    bool fail(const char *why) {
        if (error_.empty())
            error_ = std::string(why) + " at byte " + std::to_string(p_);
        return false;
    }
    bool at_end() const { return p_ >= s_.size(); }
    // A '\0' from peek matches no token, so reaching the end makes the caller's next check fail.
    char peek() const { return at_end() ? '\0' : s_[p_]; }
    void skip_space() {
        while (!at_end() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
            ++p_;
    }
    bool literal(std::string_view word) {
        // substr clamps at the end, so a cut word such as "tru" compares unequal.
        if (s_.substr(p_, word.size()) != word)
            return fail("bad literal");
        p_ += word.size();
        return true;
    }

    bool value(int depth) {
        if (depth > kMaxDepth)
            return fail("too deep");
        switch (peek()) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        // Every other character, and the end of input, goes to number(), which reports "not a
        // value".
        default:
            return number();
        }
    }

    bool object(int depth) {
        ++p_;
        skip_space();
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (peek() != '"')
                return fail("object key is not a string");
            if (!string())
                return false;
            skip_space();
            if (peek() != ':')
                return fail("no colon after key");
            ++p_;
            skip_space();
            if (!value(depth + 1))
                return false;
            skip_space();
            // After a comma the loop requires a key, so a trailing comma before '}' fails;
            // duplicate keys are accepted.
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == '}') {
                ++p_;
                return true;
            }
            return fail("object not closed");
        }
    }

    bool array(int depth) {
        ++p_;
        skip_space();
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!value(depth + 1))
                return false;
            skip_space();
            // A trailing comma fails in the next value() call, reached through number().
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == ']') {
                ++p_;
                return true;
            }
            return fail("array not closed");
        }
    }

    bool digits() {
        size_t start = p_;
        while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9')
            ++p_;
        return p_ > start;
    }

    bool number() {
        if (peek() == '-')
            ++p_;
        // "01" reads only the 0 and returns true, leaving the 1 for the caller, which then fails
        // with "text after the value" or a container not closed.
        if (peek() == '0') {
            ++p_;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return fail("not a value");
        }
        if (peek() == '.') {
            ++p_;
            if (!digits())
                return fail("no digits after the point");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-')
                ++p_;
            if (!digits())
                return fail("no digits in the exponent");
        }
        return true;
    }

    bool hex4(uint32_t *out) {
        uint32_t v = 0;
        // On a bad digit p_ stays on that character, which is the offset the error reports.
        for (int i = 0; i < 4; ++i, ++p_) {
            char c = peek();
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return fail("bad \\u escape");
            v = v << 4 | static_cast<uint32_t>(d);
        }
        *out = v;
        return true;
    }

    bool string() {
        ++p_;
        std::string decoded;
        for (;;) {
            if (at_end())
                return fail("string not closed");
            auto c = static_cast<uint8_t>(s_[p_]);
            if (c == '"') {
                ++p_;
                break;
            }
            // Only bytes below 0x20 must be escaped; DEL passes.
            if (c < 0x20)
                return fail("raw control character in a string");
            if (c == '\\') {
                ++p_;
                char e = peek();
                // A backslash at the end reads '\0' and falls to "unknown escape".
                ++p_;
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    decoded += e;
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp))
                        return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (peek() != '\\' || p_ + 1 >= s_.size() || s_[p_ + 1] != 'u')
                            return fail("lone high surrogate");
                        p_ += 2;
                        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                            return fail("bad low surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(&decoded, cp);
                    break;
                }
                default:
                    return fail("unknown escape");
                }
                continue;
            }
            size_t n = utf8_char(s_, p_);
            if (n == 0)
                return fail("invalid UTF-8 in a string");
            decoded.append(s_.substr(p_, n));
            p_ += n;
        }
        // Strings complete at their closing quote and never nest, so the vector follows their
        // order in the text, keys before their values.
        if (strings_)
            strings_->push_back(std::move(decoded));
        return true;
    }

    std::string_view s_;
    size_t p_ = 0;
    std::vector<std::string> *strings_;
    std::string error_;
};

} // namespace

// On false, `strings` keeps whatever was decoded before the fault.
bool json_check(std::string_view text, std::vector<std::string> *strings, std::string *error) {
    Parser parser(text, strings);
    bool ok = parser.document();
    if (!ok && error)
        *error = parser.error();
    return ok;
}

// An empty input is valid, and zero bytes count as characters.
bool utf8_valid(std::string_view bytes) {
    for (size_t p = 0; p < bytes.size();) {
        size_t n = utf8_char(bytes, p);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

} // namespace zorv_fuzz
