/*
 * Starts programs with piped standard streams, lets tests wait for their output or exit, and
 * builds simulator runs on top of that. A pump thread collects stdout and stderr into two strings
 * under mutex_ and signals changed_, on which the waiting calls sleep. The wake_ pipe interrupts
 * the pump's poll: 'p' makes it look at the pause flag again, 'x' ends it. status_ is filled once
 * the child has been reaped, and from then on no signal goes to pid_.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string bin_path(const std::string& program) {
  return std::string(TESSEL_BIN_DIR) + "/" + program;
}

std::string examples_path(const std::string& file) {
  return std::string(TESSEL_EXAMPLES_DIR) + "/" + file;
}

std::string test_scenario_path(const std::string& file) {
  return std::string(TESSEL_EXAMPLES_DIR) + "/../tests/e2e/scenarios/" + file;
}

ExitStatus exited_with(int code) { return ExitStatus{true, code, 0}; }

namespace {

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child closed its input; the test sees the effect
    done += static_cast<std::size_t>(n);
  }
}

// Exit code 3 becomes {true, 3, 0}; death by SIGKILL becomes {false, -1, 9}.
ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{true, WEXITSTATUS(raw), 0};
  return ExitStatus{false, -1, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  make_pipe(wake_);

  // Everything the child needs is built before fork: after it only async-signal-safe
  // calls are allowed, since the test process has other threads.
  std::vector<std::string> storage;
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  // In a sanitizer build a report must fail the test: the child aborts (SIGABRT, never
  // an exit status a test could take for the program's own) unless the caller chose
  // otherwise in the options.
  std::vector<std::string> environment;
  bool asan_set = false, ubsan_set = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS="}) {
      if (entry.rfind(name, 0) != 0) continue;
      (name[0] == 'A' ? asan_set : ubsan_set) = true;
      // A value already in the environment is kept. Otherwise the option is appended, so
      // ASAN_OPTIONS=detect_leaks=0 becomes ASAN_OPTIONS=detect_leaks=0:abort_on_error=1.
      if (entry.find("abort_on_error") == std::string::npos) entry += ":abort_on_error=1";
    }
    environment.push_back(std::move(entry));
  }
  if (!asan_set) environment.emplace_back("ASAN_OPTIONS=abort_on_error=1:detect_leaks=1");
  if (!ubsan_set)
    environment.emplace_back("UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  static const char exec_failed[] = "process: exec failed\n";
  static const char chdir_failed[] = "process: chdir failed\n";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies (a crash, a ctest timeout) takes its programs with it, so no
    // orphan keeps a pty locked for the tests that come after.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come;
    // having process 1 as parent reveals that.
    if (getppid() == 1) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Closes descriptors that other code in the test process opened without close-on-exec, which
    // the program would otherwise inherit.
    close_range(3, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive execve. Without this reset, a program started
    // after an earlier Process would inherit the ignored SIGPIPE set below.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && chdir(dir) != 0) {
      (void)!::write(2, chdir_failed, sizeof chdir_failed - 1);
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    (void)!::write(2, exec_failed, sizeof exec_failed - 1);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed in this process, the program's exit can bring out_fd_ and err_fd_
  // to end of file, which the pump relies on.
  stdin_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A child that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // The pump has to run before the input is written: a program that fills its output pipe while
  // still being fed would block, and write_all with it.
  pump_thread_ = std::thread([this] { pump(); });
  write_all(stdin_fd_, options.stdin_text);
  if (!options.keep_stdin_open) close_stdin();
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // The pump may still be polling these descriptors, so it is stopped and joined before they are
  // closed.
  const char stop = 'x';
  (void)!::write(wake_[1], &stop, 1);
  if (pump_thread_.joinable()) pump_thread_.join();
  close_fd(stdin_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void Process::pump() {
  char buffer[4096];
  for (;;) {
    pollfd fds[3];
    {
      std::lock_guard lock(mutex_);
      fds[0] = {wake_[0], POLLIN, 0};
      fds[1] = {out_fd_, POLLIN, 0};
      fds[2] = {err_fd_, POLLIN, 0};
      // poll skips entries with a negative fd, so a paused or finished stream no longer wakes the
      // loop. While paused, the program's output stays in the pipe.
      if (out_closed_ || out_paused_) fds[1].fd = -1;
      if (err_closed_) fds[2].fd = -1;
      if (out_closed_ && err_closed_) return;
      pump_paused_ = out_paused_;
      changed_.notify_all();
    }
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char why = 'x';
      if (::read(wake_[0], &why, 1) != 1 || why == 'x') return;
      continue;
    }
    for (int i = 1; i < 3; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      std::string& text = i == 1 ? out_ : err_;
      bool& closed = i == 1 ? out_closed_ : err_closed_;
      // End of file and a read error both count as closed, which lets waiting calls give up before
      // their timeout.
      if (n <= 0)
        closed = true;
      else
        text.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
}

// The search starts at cursor_, and a match moves it past the text, so successive calls find
// successive occurrences: if the output is "a\na\n" and then ends, two waits for "a" succeed and a
// third fails. A failed wait leaves cursor_ where it was.
bool Process::wait_for(const std::string& text, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t at = std::string::npos;
  const bool found = changed_.wait_for(lock, timeout, [&] {
    at = out_.find(text, cursor_);
    return at != std::string::npos || out_closed_;
  });
  if (!found || at == std::string::npos) return false;
  cursor_ = at + text.size();
  return true;
}

namespace {
std::size_t occurrences(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size()))
    ++n;
  return n;
}
}  // namespace

// Counts over the whole output and leaves cursor_ alone, unlike wait_for. The count is checked
// again at the end because closed output also stops the wait.
bool Process::wait_for_count(const std::string& text, std::size_t wanted, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return occurrences(out_, text) >= wanted || out_closed_;
  }) && occurrences(out_, text) >= wanted;
}

std::size_t Process::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return occurrences(out_, text);
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void Process::pause_output() {
  std::unique_lock lock(mutex_);
  out_paused_ = true;
  const char look = 'p';
  (void)!::write(wake_[1], &look, 1);
  // Waiting releases the mutex, which the pump needs to rebuild its poll set without stdout.
  changed_.wait(lock, [&] { return pump_paused_ || out_closed_; });
}

void Process::resume_output() {
  std::lock_guard lock(mutex_);
  out_paused_ = false;
  const char look = 'p';
  (void)!::write(wake_[1], &look, 1);
}

// Output has to be paused first for the pipe to stay full, since a reading pump keeps draining it.
std::size_t Process::fill_output(char filler) {
  // A description of its own on the same pipe, so O_NONBLOCK stays off the child's.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(out_fd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::string block(4096, filler);
  std::size_t written = 0;
  // A non-blocking pipe write of 4096 bytes (PIPE_BUF on Linux) goes in whole or not at all, so
  // single bytes then fill what space is left.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return written;
}

void Process::close_output() {
  // The pump must drop out_fd_ from its poll set before the descriptor is closed, or it could poll
  // a number that has since been reused.
  pause_output();
  std::lock_guard lock(mutex_);
  close_fd(out_fd_);
  out_closed_ = true;
  changed_.notify_all();
}

// When the /proc file cannot be read, file_text gives an empty string and the answer is false.
bool Process::blocked_writing_output() const {
  // "<number> <first argument> ..." while in a system call.
  const std::string call = file_text("/proc/" + std::to_string(pid_) + "/syscall");
  const std::string write_to_stdout = std::to_string(SYS_write) + " 0x1 ";
  return call.rfind(write_to_stdout, 0) == 0;
}

void Process::write_stdin(const std::string& text) {
  if (stdin_fd_ >= 0) write_all(stdin_fd_, text);
}

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::send_signal(int signal) {
  if (!status_) kill(pid_, signal);
}

// An empty result means that the program had not ended by the deadline or that waitpid failed.
// Waiting for the pipes shares the deadline, and the status is returned even if they are still
// open, as can happen while output is paused.
std::optional<ExitStatus> Process::wait_exit(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode(raw);
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The output is complete once both pipes have reached their end.
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; });
  return status_;
}

std::vector<std::string> SimulatorProcess::arguments(const std::string& scenario, Timing timing,
                                                     const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"--timing", timing == Timing::fast ? "fast" : "real"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(scenario);
  return args;
}

SimulatorProcess::SimulatorProcess(const std::string& scenario, Timing timing,
                                   const std::vector<std::string>& extra_args)
    : process_(bin_path("tessel_sim"), arguments(scenario, timing, extra_args),
               ProcessOptions{"", "", true}) {
  // The first output line is taken as the pty path. If none comes within 10 s, or output ends
  // before it, the path is not set here; run_once_on_simulator treats an empty path as a failed
  // start.
  if (process_.wait_for("\n", milliseconds(10000))) {
    const std::string out = process_.out();
    pty_path_ = out.substr(0, out.find('\n'));
  }
}

SimulatorProcess::~SimulatorProcess() {
  process_.send_signal(SIGTERM);
  process_.wait_exit(milliseconds(3000));  // the Process destructor kills it otherwise
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessel-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

ProgramRun run_once_on_simulator(const std::string& program, const std::string& scenario,
                                 std::chrono::milliseconds timeout) {
  SimulatorProcess sim(scenario);
  if (sim.pty_path().empty()) return {"simulator did not start: " + sim.process().err(), {}, ""};
  Process run(bin_path(program), {sim.pty_path()});
  // Waiting comes before run.out() so that the output can be complete. After a timeout the status
  // is empty, and run, destroyed before sim, kills the program while the simulator is still there.
  auto status = run.wait_exit(timeout);
  return {run.out(), status, sim.pty_path()};
}

// A file that cannot be opened yields an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace test_support
