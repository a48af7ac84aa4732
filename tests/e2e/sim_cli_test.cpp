// tessel_sim as a program: its first line, its link, its trace, its end on SIGTERM,
// and its one-line errors with exit status 2 for scenarios it cannot load.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_line.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string SIM = std::string(TESSEL_BIN_DIR) + "/tessel_sim";
const std::string EXAMPLES = TESSEL_EXAMPLES_DIR;

// tessel_sim running with its standard output and error on pipes.
struct Process {
  pid_t pid = -1;
  int out = -1, err = -1;

  // Starts the program with both outputs on pipes and returns without waiting for it. If a pipe
  // cannot be made, pid, out and err all stay -1, which the destructor takes as nothing to clean
  // up.
  explicit Process(const std::vector<std::string>& args) {
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      ::close(o[0]);
      ::close(e[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(SIM.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SIM.c_str(), argv.data());
      // Reached when execv fails. _exit leaves the child without running the test program's exit
      // handlers or flushing its copied buffers, and 127 matches none of the statuses the tests
      // expect.
      _exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent's write ends are closed by now, so a read meets end of file once the child has
    // ended. all() needs that to return.
    out = o[0];
    err = e[0];
  }
  ~Process() {
    // A program still running when a test stops early is killed and reaped here. After wait_exit()
    // pid is -1 and this is skipped; kill() on -1 would signal far more than one process.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // Everything on `fd` until a newline (or the end), within `timeout`.
  static std::string line(int fd, std::chrono::milliseconds timeout = 5000ms) {
    std::string s;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits let the loop look at the deadline again. A closed pipe also wakes poll, and
      // the read below then returns 0 and ends the loop.
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      // Reading one byte at a time leaves whatever follows the newline in the pipe for a later
      // call.
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return s;
      s += c;
    }
    // On timeout or end of file the partial text is returned, so a failed comparison can show what
    // did arrive.
    return s;
  }
  // Collects output until end of file, with no timeout: it returns when the program has closed its
  // end, normally by exiting.
  static std::string all(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    // The process is reaped and its number may be used again, so the destructor must not signal
    // it.
    pid = -1;
    // Death by a signal maps to 128 plus its number, as in shells: SIGKILL, 9, gives 137, which
    // cannot pass for an expected 0 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

std::string write_temp(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a program is started on it.
  std::ofstream(path) << text;
  return path;
}

TEST(SimCli, ScenariosThatCannotBeLoaded) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/sim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // after "PATH: "
  };
  // The CRC case reads its CRC from the first pair of rom digits, A2. The last case gives the
  // family as decimal 58, which the message shows as 0x3A.
  const Case cases[] = {
      {"bad json", "{\"devices\": [", "json: parse error"},
      {"bad hex", R"({"devices": [{"rom": "XX0000000000A501"}]})",
       "devices[0].rom: must be 16 hex digits"},
      {"crc mismatch", R"({"devices": [{"rom": "A20000000000A501"}]})",
       "devices[0].rom: CRC byte is A2, the number's CRC is 8A"},
      {"unknown field for the family", R"({"devices": [{"family": 58, "serial": 1, "humidity": 3}]})",
       "devices[0].humidity: unknown field for family 0x3A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_temp(dir, "bad.json", c.json);
    Process p({"--timing", "fast", path});
    // Draining one pipe to its end before the other works because the expected error is a single
    // line, far too short to fill the second pipe and block the program.
    const std::string out = Process::all(p.out);
    const std::string err = Process::all(p.err);
    EXPECT_EQ(p.wait_exit(), 2);
    EXPECT_EQ(out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(err.rfind(path + ": " + c.error, 0), 0u) << err;
    // The first newline must also be the last character.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    unlink(path.c_str());
  }
  Process missing({EXAMPLES + "/does-not-exist.json"});
  EXPECT_EQ(Process::all(missing.err), EXAMPLES + "/does-not-exist.json: cannot be read\n");
  EXPECT_EQ(missing.wait_exit(), 2);
  rmdir(dir);
}

TEST(SimCli, UsageAndHelp) {
  Process help({"--help"});
  EXPECT_EQ(Process::line(help.out).rfind("Usage: tessel_sim", 0), 0u);
  EXPECT_EQ(help.wait_exit(), 0);
  Process bad({"--timing", "slow", EXAMPLES + "/empty.json"});
  EXPECT_NE(Process::all(bad.err).find("--timing must be real or fast"), std::string::npos);
  EXPECT_EQ(bad.wait_exit(), 2);
  Process none({});
  EXPECT_EQ(none.wait_exit(), 2);
  // One step outside each end of the range, then a unit suffix, an empty value and a hexadecimal
  // number: only plain decimal digits will do.
  for (const char* latency : {"-1", "1001", "16ms", "", "0x10"}) {
    SCOPED_TRACE(latency);
    Process p({"--latency", latency, EXAMPLES + "/empty.json"});
    EXPECT_NE(Process::all(p.err).find("--latency needs a whole number of milliseconds, 0 to 1000"),
              std::string::npos);
    EXPECT_EQ(p.wait_exit(), 2);
  }
}

TEST(SimCli, ServesManyDevicesUntilSigterm) {
  char dir[] = "/tmp/sim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/port";
  const std::string trace = std::string(dir) + "/trace.txt";
  Process p({"--timing", "fast", "--latency", "1", "--link", link, "--trace", trace,
             EXAMPLES + "/many.json"});
  const std::string path = Process::line(p.out);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  // readlink adds no terminating zero. The zeroed array and the length one short of its size
  // provide it.
  char target[256] = {};
  // The link is read right after the first line arrives, so the program has to create it before
  // printing the path.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(path, target);

  test_support::HostLine host(link);
  ASSERT_TRUE(host.ok()) << host.error();
  host.write({0xC1});
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host.detect(), (Bytes{0x16, 0x44, 0x5A, 0x00, 0x93}));
  host.flush_input();
  host.write({0xC5});
  EXPECT_EQ(host.read(1), Bytes{0xCD});
  // One search pass with an all-zero direction map: the first device in search order.
  Bytes block = {0xE1, 0xF0, 0xE3, 0xB5, 0xE1};
  block.insert(block.end(), 16, 0x00);
  block.insert(block.end(), {0xE3, 0xA5});
  host.flush_input();
  host.write(block);
  // Seventeen bytes: one for 0xF0 and sixteen for the zero bytes of the direction map. The mode
  // and command bytes around them bring no reply.
  const Bytes reply = host.read(17);
  ASSERT_EQ(reply.size(), 17u);
  std::uint8_t rom[8] = {};
  // The 16 bytes hold two bits per ROM bit, lowest bit first, and the ROM bit is the second of
  // each pair. For i = 4 that is bit 9: reply[2], bit 1, which sets bit 4 of rom[0], giving 0x10.
  for (int i = 0; i < 64; ++i)
    if ((reply[1 + (2 * i + 1) / 8] >> ((2 * i + 1) % 8)) & 1)
      rom[i / 8] |= std::uint8_t(1u << (i % 8));
  // many.json's devices of family 0x10 have bit 0 clear, so one of them comes first.
  EXPECT_EQ(rom[0], 0x10);
  host.close();

  // This must come before wait_exit(), which resets pid to -1.
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  struct stat st {};
  // lstat examines the link itself, so a link left dangling after its terminal has gone would
  // still be found.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("> B5   9600 command"), std::string::npos);
  EXPECT_NE(text.str().find("< CD   9600 command"), std::string::npos);
  unlink(trace.c_str());
  rmdir(dir);
}

// The counters file: written on each SIGUSR1 and at the end, never seen half written.
TEST(SimCli, CountersFileOnRequestAndAtTheEnd) {
  char dir[] = "/tmp/sim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string counters = std::string(dir) + "/counters.txt";
  Process p({"--timing", "real", "--counters", counters, EXAMPLES + "/three.json"});
  const std::string path = Process::line(p.out);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  const auto read_counters = [&] {
    std::map<std::string, long long> values;
    std::ifstream in(counters);
    std::string key;
    long long value;
    while (in >> key >> value) values[key] = value;
    return values;
  };
  const auto wait_for_snapshot = [&](long long n) {
    for (int i = 0; i < 200; ++i) {
      const auto values = read_counters();
      // The count check comes first because at() throws on a missing key, and the map is empty
      // until the file exists.
      if (values.count("snapshot") && values.at("snapshot") == n) return values;
      std::this_thread::sleep_for(10ms);
    }
    // After about two seconds, 200 tries 10 ms apart, an empty map tells the caller that the
    // snapshot never came.
    return std::map<std::string, long long>{};
  };

  test_support::HostLine host(path);
  ASSERT_TRUE(host.ok()) << host.error();
  host.write({0xC1});
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host.detect(), (Bytes{0x16, 0x44, 0x5A, 0x00, 0x93}));
  kill(p.pid, SIGUSR1);
  auto first = wait_for_snapshot(1);
  ASSERT_FALSE(first.empty());
  // Timing byte and detection: seven bytes in, five replies out, at 9600 bit/s.
  EXPECT_EQ(first["received"], 7);
  EXPECT_EQ(first["sent"], 5);
  // A byte is ten bits on the line with its start and stop bits: 12 * 10,000,000 / 9600 = 12,500
  // microseconds.
  EXPECT_NEAR(first["line_time_us"], 12 * 10'000'000 / 9600, 1);
  EXPECT_GT(first["busy_time_us"], 6 * 1041);
  EXPECT_LE(first["busy_time_us"], first["line_time_us"] + first["bus_time_us"]);

  host.flush_input();
  host.write({0xC5});
  EXPECT_EQ(host.read(1), Bytes{0xCD});
  host.close();
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  auto last = read_counters();
  // Snapshot 1 came from SIGUSR1 and 2 from the exit. The counts run on between them: 7 + 1 bytes
  // received and 5 + 1 sent, for the reset and its reply.
  EXPECT_EQ(last["snapshot"], 2);
  EXPECT_EQ(last["received"], 8);
  EXPECT_EQ(last["sent"], 6);
  EXPECT_EQ(last["late_samples"], 6) << "every reply's lateness is counted";
  EXPECT_EQ(last["latency_time_us"], 0);
  EXPECT_EQ(last["output_flushes"], 0);
  EXPECT_GE(last["bus_time_us"], 1200) << "the reset";
  unlink(counters.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// bus_scan killed in the middle of a pass and started again at once on the same port,
// as a user who presses Ctrl-\ and runs it again: each new one detects the adapter
// and lists the bus.
TEST(SimCli, AProgramKilledMidPassAndStartedAgainAtOnce) {
  test_support::SimulatorProcess sim(EXAMPLES + "/many.json", test_support::Timing::real);
  ASSERT_FALSE(sim.pty_path().empty());
  // A search step is a reset and a block of about 27 ms in all: the kills fall at
  // different points of the next step.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    test_support::Process scan(test_support::bin_path("bus_scan"), {sim.pty_path()});
    ASSERT_TRUE(scan.wait_for("(3) ", 10000ms)) << scan.out() << scan.err();
    // Delays of 0, 4, and so on up to 24 ms stay inside one step of about 27 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * i));
    // SIGKILL cannot be caught, so bus_scan gets no chance to tidy up, and the next run meets the
    // adapter as it was left.
    scan.send_signal(SIGKILL);
    ASSERT_TRUE(scan.wait_exit(5000ms));
  }
}

}  // namespace
