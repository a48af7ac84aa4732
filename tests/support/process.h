#pragma once
// Runs a program as a child process for end-to-end tests: arguments, working directory
// and standard input in; standard output and error captured as they arrive; waits for
// text with a timeout, signals, and the exit status. Also starts tessel_sim on a
// scenario and hands back the pty path it serves.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using std::chrono::milliseconds;

// Where the build puts the programs and where the scenario files live.
std::string bin_path(const std::string& program);
std::string examples_path(const std::string& file);
// tests/e2e/scenarios/<file>: scenarios used only by the tests.
std::string test_scenario_path(const std::string& file);

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise killed by signal
  int code = -1;        // exit status when exited
  int signal = 0;       // the signal that ended it otherwise
  bool operator==(const ExitStatus&) const = default;
};
ExitStatus exited_with(int code);

struct ProcessOptions {
  std::string working_dir;      // empty: the test's own
  std::string stdin_text;       // written to the child's standard input at start
  bool keep_stdin_open = false; // false: standard input ends after stdin_text
};

class Process {
 public:
  // Starts `path` (a full path; see bin_path) with the arguments. The child gets the
  // default disposition of every signal, whatever the test runner set.
  Process(const std::string& path, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  // Kills a child that still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `text` after the end of the previous match
  // (successive waits move forward through the output). False on timeout.
  bool wait_for(const std::string& text, milliseconds timeout);
  // Waits until standard output holds `text` at least `count` times in all.
  bool wait_for_count(const std::string& text, std::size_t count, milliseconds timeout);
  // How often `text` occurs in standard output so far.
  std::size_t count(const std::string& text) const;

  std::string out() const;
  std::string err() const;

  // A reader that stops and goes on: while paused, standard output stays in its pipe,
  // so once the pipe is full the child blocks in its write.
  void pause_output();
  void resume_output();
  // Fills the paused pipe of standard output with `filler` bytes until it takes no
  // more, so the child's next write blocks; returns how many went in. The filler shows
  // in out() between the child's writes, never inside one of at most PIPE_BUF bytes.
  std::size_t fill_output(char filler);
  // A reader that has gone: the pipe of standard output is closed on this side.
  void close_output();
  // True while the child is blocked in a write to its standard output.
  bool blocked_writing_output() const;

  void write_stdin(const std::string& text);
  void close_stdin();
  void send_signal(int signal);

  // Waits for the child to end and its output to be complete. nullopt on timeout.
  std::optional<ExitStatus> wait_exit(milliseconds timeout);

 private:
  void pump();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_[2] = {-1, -1};  // tells the pump thread to stop ('x') or to look again
  std::optional<ExitStatus> status_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool out_paused_ = false;   // asked for
  bool pump_paused_ = false;  // the pump no longer reads standard output
  std::size_t cursor_ = 0;
  std::thread pump_thread_;
};

enum class Timing { fast, real };

// tessel_sim serving `scenario` (a path) on a fresh pty. The pty path is its first line
// of standard output. Stopped with SIGTERM (then SIGKILL) on destruction.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(const std::string& scenario, Timing timing = Timing::fast,
                            const std::vector<std::string>& extra_args = {});
  ~SimulatorProcess();

  // Empty when the simulator did not start.
  const std::string& pty_path() const { return pty_path_; }
  Process& process() { return process_; }

 private:
  static std::vector<std::string> arguments(const std::string& scenario, Timing timing,
                                            const std::vector<std::string>& extra_args);
  Process process_;
  std::string pty_path_;
};

// The whole content of a file; empty when it cannot be read.
std::string file_text(const std::string& path);

// A file in a fresh temporary directory, removed with it on destruction: generated
// scenarios, or a working directory for a program that writes files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file inside and returns its full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A program that ends by itself, run once against tessel_sim (fast timing) on a
// scenario: its output, its exit status (none when it did not end in time or the
// simulator did not start) and the port it was given.
struct ProgramRun {
  std::string out;
  std::optional<ExitStatus> status;
  std::string port;
};
// The line a program prints when Ctrl-C ended it, whole and on its own line.
inline constexpr const char* CTRL_C_LINE = "<< CTRL-C key abort >>\n";
// Takes the first CTRL_C_LINE out of out when it stands at the start of a line; true
// when there was one.
inline bool take_ctrl_c_line(std::string& out) {
  for (std::size_t at = out.find(CTRL_C_LINE); at != std::string::npos;
       at = out.find(CTRL_C_LINE, at + 1)) {
    if (at == 0 || out[at - 1] == '\n') {
      out.erase(at, std::string(CTRL_C_LINE).size());
      return true;
    }
  }
  return false;
}

ProgramRun run_once_on_simulator(const std::string& program, const std::string& scenario,
                                 std::chrono::milliseconds timeout);

}  // namespace test_support
