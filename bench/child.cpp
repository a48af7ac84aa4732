/*
 * Runs child processes through fork and execv and passes their output on a line at a time. spawn
 * connects the output and notes the pid in a table, next_line reads through a buffer kept in the
 * Child, and reap waits, clears the table entry and closes the descriptor. kill_children works
 * from the table alone, so it needs no Child objects.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// The children still running, for kill_children; a fixed table, so that a signal
// handler can walk it.
constexpr int MAX_CHILDREN = 8;
volatile sig_atomic_t live[MAX_CHILDREN] = {};

void remember(pid_t pid) {
  for (auto& slot : live)
    if (slot == 0) {
      slot = pid;
      return;
    }
}

void forget(pid_t pid) {
  for (auto& slot : live)
    if (slot == pid) slot = 0;
}

}  // namespace

void kill_children() {
  for (auto& slot : live) {
    const pid_t pid = slot;
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    slot = 0;
  }
}

// Bytes read past a newline stay in pending for the next call, so a line already buffered is
// returned even with a zero timeout. Final text without a newline is not returned.
bool Child::next_line(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out < 0) return false;
    pollfd p{out, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return false;  // the end (a pty gives EIO once the child has gone)
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

Child spawn(const std::vector<std::string>& argv, const std::string& dir, bool pty,
            const std::string& error_file) {
  Child child;
  int read_end = -1, write_end = -1;
  std::string slave;
  if (pty) {
    read_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (read_end < 0 || grantpt(read_end) != 0 || unlockpt(read_end) != 0) return child;
    slave = ptsname(read_end);
  } else {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return child;
    read_end = p[0];
    write_end = p[1];
  }
  const pid_t pid = fork();
  if (pid < 0) return child;
  if (pid == 0) {
    setsid();
    int out = write_end;
    if (pty) {
      out = open(slave.c_str(), O_RDWR);
      termios t{};
      if (out >= 0 && tcgetattr(out, &t) == 0) {
        // Raw mode, set before the program starts, keeps the terminal from turning "\n" into
        // "\r\n".
        cfmakeraw(&t);
        tcsetattr(out, TCSANOW, &t);
      }
    }
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks failed preparation and 127 a failed execv; reap reports either as the status.
    if (out < 0 || in < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    // The programs get the default disposition of the signals the driver sends.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // A blocked signal mask survives execv, so it is emptied here to let SIGINT and SIGTERM
    // through.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // If the parent kept its write end open, the pipe would never report its end to next_line.
  if (write_end >= 0) close(write_end);
  child.pid = pid;
  child.out = read_end;
  remember(pid);
  return child;
}

Usage reap(Child& child) {
  Usage u;
  if (child.pid <= 0) return u;
  int status = 0;
  rusage r{};
  const pid_t pid = wait4(child.pid, &status, 0, &r);
  forget(child.pid);
  if (pid == child.pid) {
    u.exited = WIFEXITED(status);
    // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
    u.status = u.exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    u.user_s = static_cast<double>(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6;
    u.system_s = static_cast<double>(r.ru_stime.tv_sec) + r.ru_stime.tv_usec / 1e6;
    u.max_rss_kib = r.ru_maxrss;
  }
  // With pid at -1, a second reap returns at once with a default Usage.
  child.pid = -1;
  if (child.out >= 0) close(child.out);
  child.out = -1;
  return u;
}

long long cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long run = -1;
  if (!(in >> run)) return -1;
  return run;
}

void kill_children_and_exit(int signal_number) {
  kill_children();
  // _exit skips the stdio flushing and atexit handlers of exit, which must not run in a signal
  // handler.
  _exit(128 + signal_number);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bench
