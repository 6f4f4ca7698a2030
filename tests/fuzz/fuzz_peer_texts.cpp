/* Fuzz target: the texts a peer chooses, read where they are read. The
 * input is the value of a From header (any bytes but the zero that ends a C
 * text): the stack prints it as the call's remote_info
 * (stack/sip/remote_info.cpp), the engine reads the caller's name and number
 * from that (engine/peer_texts.cpp), and the same bytes as a CANCEL's Reason
 * header value go through the engine's check for "answered elsewhere".
 *
 * Checks, beyond the sanitizers: remote_info stays within its 255 bytes,
 * holds no control character, and is a bracketed address unless it was cut;
 * the name and number are terminated inside their buffers and the number
 * holds none of the characters that end a URI's user part. */
#include "engine_internal.h"
#include "fuzz_fail.h"
#include "sip/remote_info.h"
#include "stack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void fail(const char *what, const std::string &text) {
    zorv_fuzz::fail("fuzz_peer_texts", what, "[" + text + "]");
}

void check_caller(const call_record &call, const std::string &from) {
    if (!memchr(call.name, 0, sizeof call.name) || !memchr(call.number, 0, sizeof call.number))
        fail("name or number not terminated", from);
    if (strpbrk(call.number, "@;>"))
        fail("number holds a URI delimiter", from);
    if (call.name[0] && strcmp(call.name, call.number) == 0)
        fail("name equal to the number kept", from);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string from(reinterpret_cast<const char *>(data), size);
    from.resize(strlen(from.c_str()));

    std::string info = zorv::remote_info_format(from);
    if (info.size() > zorv::kRemoteInfoMax)
        fail("remote_info too long", info);
    for (char c : info)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            fail("control character in remote_info", info);
    if (info.size() < zorv::kRemoteInfoMax && (info.empty() || info.back() != '>'))
        fail("remote_info is no bracketed address", info);

    /* As the engine gets it: through the stack's fixed buffer. */
    stack_call_info stack_info;
    snprintf(stack_info.remote_info, sizeof stack_info.remote_info, "%s", info.c_str());
    call_record call{};
    read_caller(stack_info.remote_info, &call);
    check_caller(call, from);

    /* The engine also copes with text the stack would never print. */
    call_record raw{};
    read_caller(from.c_str(), &raw);
    check_caller(raw, from);

    (void)says_answered_elsewhere(from.c_str());
    return 0;
}
