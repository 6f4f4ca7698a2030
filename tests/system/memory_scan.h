// Looks through the readable memory of a running process (its own child, or
// any process when run as root) for given byte strings, and says where each
// one lies without printing it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct memory_hit {
    std::string mapping; // the line of /proc/PID/maps that holds it
    uintptr_t address = 0;
    std::string around; // the bytes around it, every searched byte as '*'
};

struct memory_scan {
    std::vector<memory_hit> hits;
    size_t bytes_read = 0;
    // Mappings left out: over 1 GiB with pages in memory, which only the
    // sanitizers' shadow memory is.
    std::vector<std::string> skipped;
    bool ok = false; // false when the process's maps or memory could not be read
};

// Every place where one of needles (each at least 8 bytes) lies in the
// readable mappings of pid.
memory_scan scan_memory(pid_t pid, const std::vector<std::string> &needles);

// The hits as text for a failure message.
std::string describe(const memory_scan &scan);
