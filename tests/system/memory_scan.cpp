/*
 * Finds where given byte strings lie in another process's memory and reports each place without
 * printing the strings themselves. read_mappings takes each mapping's address range, read
 * permission and resident size from /proc/PID/smaps. scan_memory then reads every readable,
 * resident mapping from /proc/PID/mem in overlapping 1 MiB chunks, collecting match ranges. It
 * merges those ranges and rereads each one with some context, which masked turns into printable
 * text with the needles starred. describe formats the resulting hits.
 */
#include "memory_scan.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t chunk_size = 1 << 20;
constexpr size_t page_size = 4096;
// Mappings longer than 1 GiB are recorded in skipped instead of being read.
constexpr uintptr_t largest_read = uintptr_t{1} << 30;
// The context is clipped to the mapping on both sides.
constexpr size_t context_bytes = 40;

struct mapping {
    uintptr_t start = 0, end = 0;
    bool readable = false;
    size_t rss_kb = 0;
    std::string line;
};

std::vector<mapping> read_mappings(pid_t pid) {
    std::vector<mapping> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    while (std::getline(in, line)) {
        uintptr_t start, end;
        char perms[8];
        // A mapping's header line reads "start-end perms ..." in hex; any other line is tried as
        // "Rss:" and belongs to the last header, and Rss lines before any header are dropped.
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s", &start, &end, perms) == 3) {
            out.push_back(mapping{start, end, perms[0] == 'r', 0, line});
            continue;
        }
        size_t kb;
        if (!out.empty() && sscanf(line.c_str(), "Rss: %zu kB", &kb) == 1)
            out.back().rss_kb = kb;
    }
    return out;
}

// Reads [from, to) of the process, page by page where a whole read fails;
// unreadable pages read as zero bytes.
std::string read_range(int mem, uintptr_t from, uintptr_t to) {
    std::string buf(to - from, '\0');
    // In /proc/PID/mem the file offset is the address, so one pread covers the whole range when
    // every page is readable.
    ssize_t n = pread(mem, buf.data(), buf.size(), static_cast<off_t>(from));
    if (n == static_cast<ssize_t>(buf.size()))
        return buf;
    // After a short or failed whole read, each page is read alone; a failed page is zeroed, and a
    // short page read keeps the zeros the buffer started with.
    for (uintptr_t page = from; page < to; page += page_size) {
        size_t len = std::min<uintptr_t>(page_size, to - page);
        if (pread(mem, buf.data() + (page - from), len, static_cast<off_t>(page)) < 0)
            memset(buf.data() + (page - from), 0, len);
    }
    return buf;
}

// The bytes as text: needles as '*', other unprintable bytes as '.'.
std::string masked(std::string bytes, const std::vector<std::string> &needles) {
    // Occurrences are marked first and masked afterwards, so starring one needle cannot break a
    // match of another; restarting at at + 1 also marks overlapping occurrences.
    std::vector<bool> hide(bytes.size(), false);
    for (const std::string &n : needles)
        for (size_t at = bytes.find(n); at != std::string::npos; at = bytes.find(n, at + 1))
            std::fill(hide.begin() + static_cast<long>(at),
                      hide.begin() + static_cast<long>(at + n.size()), true);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (hide[i])
            bytes[i] = '*';
        else if (c < 0x20 || c > 0x7e)
            bytes[i] = '.';
    }
    return bytes;
}

} // namespace

memory_scan scan_memory(pid_t pid, const std::vector<std::string> &needles) {
    memory_scan scan;
    size_t longest = 0;
    for (const std::string &n : needles)
        longest = std::max(longest, n.size());
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    std::vector<mapping> maps = read_mappings(pid);
    // Only the longest needle must reach 8 bytes; shorter ones are still searched. Any failure
    // here returns with ok false.
    if (mem < 0 || maps.empty() || longest < 8) {
        if (mem >= 0)
            close(mem);
        return scan;
    }
    scan.ok = true;
    for (const mapping &m : maps) {
        if (!m.readable || m.rss_kb == 0)
            continue;
        if (m.end - m.start > largest_read) {
            scan.skipped.push_back(m.line);
            continue;
        }
        // Every match as an address range; overlapping ranges are one hit.
        std::vector<std::pair<uintptr_t, uintptr_t>> found;
        for (uintptr_t at = m.start; at < m.end; at += chunk_size) {
            // Chunks overlap by longest - 1 bytes: with a 16-byte needle, the first chunk reads to
            // start + 1 MiB + 15, so a match starting in its last 15 bytes is still whole. The i <
            // chunk_size test keeps only matches that start in this chunk, so the overlap yields
            // no duplicates.
            uintptr_t to = std::min<uintptr_t>(m.end, at + chunk_size + longest - 1);
            std::string buf = read_range(mem, at, to);
            // Overlap bytes are counted once for each chunk that reads them.
            scan.bytes_read += buf.size();
            for (const std::string &n : needles)
                for (size_t i = buf.find(n); i != std::string::npos && i < chunk_size;
                     i = buf.find(n, i + 1))
                    found.emplace_back(at + i, at + i + n.size());
        }
        // Sorted by start, ranges that touch or overlap merge: [100,116) and [116,132) become
        // [100,132).
        std::sort(found.begin(), found.end());
        std::vector<std::pair<uintptr_t, uintptr_t>> runs;
        for (const auto &f : found)
            if (!runs.empty() && f.first <= runs.back().second)
                runs.back().second = std::max(runs.back().second, f.second);
            else
                runs.push_back(f);
        for (const auto &r : runs) {
            // Taking at most r.first - m.start keeps from inside the mapping and avoids unsigned
            // underflow.
            uintptr_t from = r.first - std::min<uintptr_t>(context_bytes, r.first - m.start);
            uintptr_t to = std::min<uintptr_t>(m.end, r.second + context_bytes);
            // The context is read anew, so it shows memory as it is now, not as the chunk saw it.
            scan.hits.push_back(
                memory_hit{m.line, r.first, masked(read_range(mem, from, to), needles)});
        }
    }
    close(mem);
    return scan;
}

std::string describe(const memory_scan &scan) {
    std::ostringstream out;
    for (const memory_hit &h : scan.hits) {
        char addr[32];
        // Each hit prints as two lines: its hex address with its mapping line, then its masked
        // bytes in quotes.
        snprintf(addr, sizeof addr, "0x%" PRIxPTR, h.address);
        out << "  at " << addr << " in " << h.mapping << "\n    \"" << h.around << "\"\n";
    }
    return out.str();
}
