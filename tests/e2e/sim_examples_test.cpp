// Every scenario in examples/ loads in-process and is served by tessel_sim: the
// simulator starts, prints its terminal, answers a bus reset on it, and ends on
// SIGTERM with status 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace {

std::vector<std::string> example_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(TESSEL_EXAMPLES_DIR))
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  // Directory order is unspecified; sorting gives the same sequence on each run.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads one line from fd within the timeout; empty on timeout or end of file.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // A partial line is dropped, so an empty result is the caller's one sign of failure.
  return {};
}

// Waits once for up to timeout_ms. On failure by timeout or end of file, out keeps its old value.
bool read_byte(int fd, std::uint8_t& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  return read(fd, &out, 1) == 1;
}

TEST(SimExamples, EveryScenarioLoads) {
  const auto files = example_files();
  // Without a minimum, an empty directory would let the loop pass with nothing checked.
  ASSERT_GE(files.size(), 5u);
  for (const auto& file : files) {
    sim::Scenario scenario;
    std::string error;
    EXPECT_TRUE(sim::load_scenario_file(file, scenario, error)) << error;
  }
}

TEST(SimExamples, TesselSimServesEveryScenario) {
  const std::string sim_path = std::string(TESSEL_BIN_DIR) + "/tessel_sim";
  for (const auto& file : example_files()) {
    SCOPED_TRACE(file);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(sim_path.c_str(), "tessel_sim", "--timing", "fast", file.c_str(), nullptr);
      _exit(127);
    }
    // With this copy closed, a simulator that dies early gives end of file and read_line returns
    // at once instead of waiting out its 5 seconds.
    close(out[1]);
    const std::string path = read_line(out[0], 5000);
    EXPECT_EQ(path.rfind("/dev/", 0), 0u) << "first line: \"" << path << "\"";

    // Checks from here to the end do not abort the test, so the child is still stopped and reaped
    // when one fails.
    if (!path.empty()) {
      const int tty = open(path.c_str(), O_RDWR | O_NOCTTY);
      EXPECT_GE(tty, 0);
      if (tty >= 0) {
        termios t{};
        tcgetattr(tty, &t);
        // Raw mode keeps the terminal from echoing, translating or line-buffering the binary
        // bytes.
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL | CREAD;
        // With both at zero a read never waits; the waiting is done by poll in read_byte.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(tty, TCSANOW, &t);
        // The timing byte after power-up, then a reset: presence or nobody.
        const std::uint8_t bytes[] = {0xC1, 0xC5};
        EXPECT_EQ(write(tty, bytes, sizeof bytes), 2);
        std::uint8_t reply = 0;
        // Two bytes go out but one reply is read: the timing byte has no answer, so this one
        // belongs to the reset.
        EXPECT_TRUE(read_byte(tty, reply, 2000)) << "no answer to a reset";
        // The mask leaves out bits 0, 1 and 5. For 0xCD, 0xCD & 0xDC = 0xCC.
        EXPECT_EQ(reply & 0xDC, 0xCC) << "reset reply " << int(reply);
        const bool empty = file.find("empty.json") != std::string::npos;
        // The low two bits carry the result: 1 for presence, as in 0xCD, and 3 for an empty bus,
        // as in 0xCF.
        EXPECT_EQ(reply & 0x03, empty ? 3 : 1);
        close(tty);
      }
    }
    kill(pid, SIGTERM);
    int status = 0;
    // This has no timeout, so a simulator that ignored SIGTERM would hold the test here.
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
