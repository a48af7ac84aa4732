#pragma once
// Child processes for the benchmark driver: started with their standard output on a
// pipe or on a pseudo-terminal (so that a program's console output comes line by line,
// as it would on a terminal), read line by line with a timeout, and reaped with their
// resource usage.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
  std::string pending;

  // False on timeout or at the end of the output.
  bool next_line(std::string& line, std::chrono::milliseconds timeout);
};

struct Usage {
  bool exited = false;
  int status = -1;
  double user_s = 0;
  double system_s = 0;
  long max_rss_kib = 0;
};

// Starts argv[0] (a path) in `dir` (empty: here), standard input from /dev/null,
// standard error to `error_file`. pty: standard output on a pseudo-terminal.
Child spawn(const std::vector<std::string>& argv, const std::string& dir, bool pty,
            const std::string& error_file);

// Waits for the child's end and takes its resource usage.
Usage reap(Child& child);

// Ends every child that is still running (SIGKILL) and reaps it: for a driver that gives
// up, or is interrupted, so that no simulator is left serving. Async-signal-safe.
void kill_children();
// A handler for SIGINT and SIGTERM: takes the children down, then ends the driver.
// The children run in sessions of their own, so a Ctrl-C at the terminal reaches only
// the driver.
void kill_children_and_exit(int signal_number);
// The whole of a text file ("" when it cannot be read).
std::string read_file(const std::string& path);

// CPU time the process has run so far (user and system), from /proc/PID/schedstat,
// in nanoseconds; -1 when it cannot be read.
long long cpu_ns(pid_t pid);

}  // namespace bench
