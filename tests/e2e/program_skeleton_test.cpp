// What every program does around its own work, tested on a few of them as processes:
// closed standard descriptors, a standard output that can no longer be written, a port
// that is no serial line, and Ctrl-C where a program waits for input.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;

std::string link_target(const std::string& path) {
  char target[PATH_MAX] = {};
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A caller that closed standard output must not get the port as descriptor 1: every
// printed line would go to the adapter as command bytes.
TEST(ProgramSkeleton, ClosedStandardDescriptorsAreNotHandedToThePort) {
  SimulatorProcess sim(examples_path("three.json"));
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process scan("/bin/sh", {"-c", "exec \"$0\" \"$1\" <&- >&-", bin_path("bus_scan"), sim.pty_path()});
  const std::string fds = "/proc/" + std::to_string(scan.pid()) + "/fd/";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (link_target(fds + "3") != sim.pty_path() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(link_target(fds + "3"), sim.pty_path()) << "the port, past the standard three";
  EXPECT_EQ(link_target(fds + "0"), "/dev/null");
  EXPECT_EQ(link_target(fds + "1"), "/dev/null");
  scan.send_signal(SIGINT);
  EXPECT_EQ(scan.wait_exit(10s), exited_with(0)) << scan.err();
}

// With SIGPIPE ignored (as some service managers and shells leave it), the program
// sees a write error instead, and ends with status 3, the port released.
TEST(ProgramSkeleton, ClosedPipeOnStandardOutputEndsTheProgram) {
  SimulatorProcess sim(examples_path("three.json"));
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process pipeline("/bin/bash",
                   {"-c", "trap '' PIPE; \"$0\" \"$1\" | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}",
                    bin_path("bus_scan"), sim.pty_path()});
  EXPECT_EQ(pipeline.wait_exit(20s), exited_with(0)) << pipeline.err();
  EXPECT_EQ(pipeline.out(), "3\n");
  // Released: the next program takes the port at once.
  Process next(bin_path("bus_scan"), {sim.pty_path()});
  EXPECT_TRUE(next.wait_for("-------------------- End of search\n", 10s)) << next.out();
}

// The master side of a pty is a tty whose reads ignore the raw settings and block: it
// is refused as no serial line, at once.
TEST(ProgramSkeleton, PtyMasterIsRefusedAsNoSerialLine) {
  for (const char* program : {"bus_scan", "weather_station"}) {
    SCOPED_TRACE(program);
    Process run(bin_path(program), {"/dev/ptmx"});
    EXPECT_EQ(run.wait_exit(10s), exited_with(1)) << run.out();
    EXPECT_NE(run.out().find("Error 8: Open COM Failed\r\n"), std::string::npos) << run.out();
    EXPECT_NE(run.err().find("not a serial line"), std::string::npos) << run.err();
  }
}

// Ctrl-C while a program waits at its prompt ends it as the end of input does: the
// notice, the port released, status 0.
TEST(ProgramSkeleton, CtrlCAtAPromptEndsTheProgram) {
  SimulatorProcess sim(examples_path("switch_test.json"));
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", "", true});
  ASSERT_TRUE(program.wait_for("Port opened: ", 10s)) << program.out();
  std::this_thread::sleep_for(500ms);  // at the prompt by now
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(10s), exited_with(0)) << program.out();
  const std::string ending =
      std::string(test_support::CTRL_C_LINE) + "Closing port " + sim.pty_path() + ".\n";
  EXPECT_NE(program.out().find(ending), std::string::npos) << program.out();
}

}  // namespace
