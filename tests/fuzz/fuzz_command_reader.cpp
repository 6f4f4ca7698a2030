/* Fuzz target: the engine process's command reader (frontend/command_reader.cpp
 * over the real line reader) against the recording engine. The input is what
 * arrives on standard input, given to the reader through a memory file.
 *
 * Checks, beyond the sanitizers: a line leads to at most one engine call,
 * and once the whole input has been read (no "quit" before its end) no byte
 * of it is left in the line buffer, a start's password included. (The
 * recording engine's own look at the password assumes a reader that leaves
 * the next lines where they were; this one moves them to the front, so that
 * look is not used here.) Complaints go to standard error and events to
 * standard output; scripts/fuzz.sh runs this target with both closed. */
#include "command_reader.h"
#include "fuzz_fail.h"
#include "line_reader.h"
#include "recording_engine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

line_reader reader;

void fail(const char *what, const std::string &detail) {
    zorv_fuzz::fail("fuzz_command_reader", what, detail);
}

/* A memory file holding the input, read from its start. */
int input_file(const uint8_t *data, size_t size) {
    int fd = memfd_create("fuzz-stdin", MFD_CLOEXEC);
    if (fd < 0)
        fail("memfd_create", strerror(errno));
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fail("write", strerror(errno));
        done += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        fail("lseek", strerror(errno));
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = input_file(data, size);
    recorded_calls.clear();
    line_reader_init(&reader, fd, -1);
    read_commands(&reader);
    if (reader.filled == 0)
        for (char c : reader.buffer)
            if (c != '\0')
                fail("input left in the line buffer", "");
    line_reader_wipe(&reader);
    close(fd);

    size_t lines = 1;
    for (size_t i = 0; i < size; ++i)
        lines += data[i] == '\n';
    size_t calls = 0;
    for (const std::string &call : recorded_calls)
        if (call.rfind("password-area", 0) != 0)
            ++calls;
    if (calls > lines)
        fail("more engine calls than lines", std::to_string(calls));
    return 0;
}
