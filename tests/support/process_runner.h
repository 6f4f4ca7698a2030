/* Runs a program as a child process with a scripted standard input and
 * collects its standard output, standard error and exit status. */
#ifndef ZORV_PROCESS_RUNNER_H
#define ZORV_PROCESS_RUNNER_H

#include <string>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int exit_status = -1; /* -1 when the child did not exit normally */
    bool timed_out = false;
};

/* Starts argv[0] with argv, writes `input` to its standard input and closes
 * it (unless keep_stdin_open), and reads both output streams until the child
 * closes them. A child still running after timeout_ms is killed. The child is
 * always reaped. */
process_result run_process(const std::vector<std::string> &argv, const std::string &input,
                           int timeout_ms = 20000);

/* The whole content of the file at path; empty when it cannot be read. */
std::string read_all(const std::string &path);

/* The lines of `text`, each without its line feed; a last piece without a
 * line feed is also returned. */
std::vector<std::string> split_lines(const std::string &text);

/* True when every line of `text` is one strict JSON object with a string
 * member "ev" (checked with python3's json module, which is told to refuse
 * NaN and Infinity). `why` receives python's complaint otherwise. */
bool all_lines_are_json_events(const std::string &text, std::string *why);

/* `line` with the value of its "t" member replaced by T, e.g.
 * {"ev":"done","t":T,...}. The value must be digits, a point and exactly
 * three digits followed by a comma; otherwise the line comes back unchanged
 * and *ok (when given) is false. */
std::string without_time(const std::string &line, bool *ok = nullptr);

#endif
