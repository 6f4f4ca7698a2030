/* Fuzz target: the event writer (frontend/event_writer.cpp). Any bytes in
 * the texts of a "state"/"snapshot", "ended", "done" or "devices" event, and
 * any numbers the engine may give, must come out as exactly one line on
 * standard output that is one valid JSON object in well-formed UTF-8, with
 * each text that was well-formed UTF-8 read back unchanged. Standard output
 * is a memory file that the target reads back after every event. */
#include "event_writer.h"
#include "fuzz_fail.h"
#include "json_check.h"
#include "recording_engine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zorv_fuzz::json_check;
using zorv_fuzz::utf8_valid;

namespace {

int output_fd = -1;

void fail(const char *what, const std::string &detail) {
    zorv_fuzz::fail("fuzz_event_writer", what, detail);
}

/* Standard output becomes a memory file, opened for appending so that it
 * can be emptied between events. Done at the first input, after libFuzzer
 * has set up its own streams. */
void capture_stdout() {
    if (output_fd >= 0)
        return;
    fflush(stdout);
    output_fd = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    if (output_fd < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        fcntl(STDOUT_FILENO, F_SETFL, O_WRONLY | O_APPEND) < 0)
        fail("stdout capture", strerror(errno));
}

/* What the event wrote; the memory file is emptied for the next one. */
std::string take_output() {
    fflush(stdout);
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(output_fd, buf, sizeof buf, at);
        if (n < 0)
            fail("pread", strerror(errno));
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    if (ftruncate(output_fd, 0) != 0)
        fail("ftruncate", strerror(errno));
    return out;
}

/* A text as the engine passes it: zero-terminated, so only the bytes before
 * a zero count. */
std::string engine_text(FuzzedDataProvider &in, size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    return s.substr(0, strlen(s.c_str()));
}

void copy_text(char *dst, size_t size, const std::string &src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

/* The line must be one JSON object, and the strings in it (keys and values,
 * in order) must match `expected`, where a text that was not well-formed
 * UTF-8 only has to come out as some well-formed text. */
void check_line(const std::string &line, const std::vector<std::string> &expected) {
    if (line.empty() || line.back() != '\n')
        fail("no line end", line);
    if (line.find('\n') != line.size() - 1)
        fail("more than one line", line);
    std::vector<std::string> strings;
    std::string error;
    if (!json_check(std::string_view(line).substr(0, line.size() - 1), &strings, &error))
        fail(error.c_str(), line);
    if (line[0] != '{')
        fail("not an object", line);
    if (strings.size() != expected.size())
        fail("strings missing or extra", line);
    for (size_t i = 0; i < expected.size(); ++i) {
        if (utf8_valid(expected[i]) && strings[i] != expected[i])
            fail("a text changed on its way", line);
        if (!utf8_valid(expected[i]) && strings[i].find("\xEF\xBF\xBD") == std::string::npos)
            fail("invalid UTF-8 without a replacement character", line);
    }
}

void state_event(FuzzedDataProvider &in) {
    zorv_sip_state &s = recording_state;
    s = zorv_sip_state{};
    s.registered = in.ConsumeIntegral<int32_t>();
    s.phase = in.ConsumeIntegral<int32_t>();
    s.outgoing = in.ConsumeIntegral<int32_t>();
    std::string id = engine_text(in, sizeof s.id - 1);
    std::string number = engine_text(in, sizeof s.number - 1);
    std::string name = engine_text(in, sizeof s.name - 1);
    std::string sent = engine_text(in, sizeof s.sent - 1);
    copy_text(s.id, sizeof s.id, id);
    copy_text(s.number, sizeof s.number, number);
    copy_text(s.name, sizeof s.name, name);
    copy_text(s.sent, sizeof s.sent, sent);
    /* Whole milliseconds of the wall clock, as the engine keeps them. */
    s.answered_at = static_cast<double>(in.ConsumeIntegralInRange<int64_t>(0, int64_t(1) << 50));
    s.muted = in.ConsumeIntegral<int32_t>();
    s.speaker = in.ConsumeIntegral<int32_t>();
    s.held = in.ConsumeIntegral<int32_t>();
    s.ringback = in.ConsumeIntegral<int32_t>();
    const char *event = in.ConsumeBool() ? "state" : "snapshot";
    if (strcmp(event, "state") == 0)
        bridge_on_state(nullptr);
    else
        bridge_emit_state("snapshot");
    check_line(take_output(),
               {"ev", event, "t", "registered", "phase", "outgoing", "id", id, "number", number,
                "name", name, "answered_at", "muted", "held", "ringback", "sent", sent});
}

void ended_event(FuzzedDataProvider &in) {
    std::string id = engine_text(in, 300);
    std::string reason = engine_text(in, 64);
    std::string detail = engine_text(in, 600);
    bridge_on_call_ended(nullptr, id.c_str(), reason.c_str(), detail.c_str());
    check_line(take_output(), {"ev", "ended", "t", "id", id, "reason", reason, "detail", detail});
}

void done_event(FuzzedDataProvider &in) {
    int64_t token = in.ConsumeIntegral<int64_t>();
    int32_t result = in.ConsumeIntegral<int32_t>();
    std::string detail = engine_text(in, 600);
    bridge_on_done(nullptr, token, result, detail.c_str());
    check_line(take_output(), {"ev", "done", "t", "token", "result", "detail", detail});
}

void devices_event(FuzzedDataProvider &in) {
    std::vector<zorv_sip_device> devices(in.ConsumeIntegralInRange<size_t>(0, 32));
    std::vector<std::string> expected = {"ev", "devices", "list"};
    for (zorv_sip_device &d : devices) {
        std::string name = engine_text(in, sizeof d.name - 1);
        copy_text(d.name, sizeof d.name, name);
        d.inputs = in.ConsumeIntegral<int32_t>();
        d.outputs = in.ConsumeIntegral<int32_t>();
        expected.insert(expected.end(), {"name", name, "inputs", "outputs"});
    }
    bridge_on_devices(nullptr, devices.data(), static_cast<int32_t>(devices.size()));
    check_line(take_output(), expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    capture_stdout();
    recorded_calls.clear();
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        state_event(in);
        break;
    case 1:
        ended_event(in);
        break;
    case 2:
        done_event(in);
        break;
    default:
        devices_event(in);
        break;
    }
    return 0;
}
