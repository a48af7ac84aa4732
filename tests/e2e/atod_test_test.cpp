// atod_test as a process against tessel_sim: banner, setup of each converter, the four
// voltages per converter and pass (within one 8-bit step of the simulated inputs), a
// converter that leaves and comes back, an empty bus, and the stop by SIGINT or SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::CTRL_C_LINE;
using test_support::take_ctrl_c_line;
using test_support::examples_path;
using test_support::exited_with;
using test_support::Process;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatorProcess;
using test_support::TempDir;

constexpr const char* BANNER =
    "\n/---------------------------------------------\n"
    "  Quadrel - V2.00\n  The following is a test to excersize a\n"
    "  KT617 - Tessel Quad A/D Converter \n\n"
    "  Press any CTRL-C to stop this program.\n\n"
    "  Output   [Serial Number(s) ... Channel 'A' Value ... Channel 'B' Value ... \n"
    "                             ... Channel 'C' Value ... Channel 'D' Value] \n\n";
constexpr const char* SET_UP =
    "A/D settings found\n All channels set to 5.12V range at 8 bits\n\nA/D settings written";
constexpr const char* CONVERSION_ERROR = "\nError doing conversion, verify device present: 0\n";
constexpr const char* READ_ERROR = "\nError reading channel, verify device present: 0\n";
// One step of an 8-bit conversion on the 5.12 V range (full scale reads one step low),
// and the printing's rounding.
constexpr double STEP = 5.12 / 256 + 0.0005;

// The voltages printed after "\n\n" and the converter's number, one list per pass.
std::vector<std::vector<double>> readings(const std::string& out, const RomNumber& rom) {
  std::vector<std::vector<double>> passes;
  const std::string mark = "\n\n" + rom_text(rom);
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    std::vector<double> volts(4);
    const char* text = out.c_str() + at + mark.size();
    if (std::sscanf(text, "  %lf   %lf   %lf   %lf ", &volts[0], &volts[1], &volts[2],
                    &volts[3]) == 4)
      passes.push_back(volts);
  }
  return passes;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], STEP) << what << ", channel " << char('A' + i);
}

TEST(AtodTestProgram, ExampleBusIsSetUpAndReadUntilStopped) {
  const RomNumber fixed = rom_of(0x20, 0x617A01);
  const RomNumber supplied = rom_of(0x20, 0x617A02);
  const auto order = test_support::in_search_order({fixed, supplied});
  for (int stop : {SIGINT, SIGTERM}) {
    SimulatorProcess sim(examples_path("atod_test.json"));
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    Process program(bin_path("atod_test"), {sim.pty_path()});
    // Three full passes; the Ctrl-C handler is in place after the first.
    ASSERT_TRUE(program.wait_for_count("\n\n" + rom_text(order[1]) + "  ", 3, 20s))
        << program.out();
    program.send_signal(stop);
    ASSERT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
    const std::string out = program.out();

    std::string head = std::string(BANNER) + "Port opened: " + sim.pty_path() + "\n" +
                       "\nDevice(s) Found: \n";
    for (const RomNumber& rom : order) head += rom_text(rom) + "\n" + SET_UP;
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    const std::string tail = "Closing port " + sim.pty_path() + ".\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail);

    const auto fixed_passes = readings(out, fixed);
    const auto supplied_passes = readings(out, supplied);
    EXPECT_GE(fixed_passes.size(), 3u);
    EXPECT_GE(supplied_passes.size(), 3u);
    for (const auto& v : fixed_passes) expect_near_all(v, {0.0, 1.28, 2.56, 5.12}, "fixed");
    for (const auto& v : supplied_passes)
      expect_near_all(v, {0.5, 3.3, 4.64, 0.06}, "supplied");
  }
}

// A converter fed from the data line forgets its settings while it is off the bus; one
// with its own supply keeps them. Either way it reads right again once it is back.
TEST(AtodTestProgram, ConverterThatLeavesIsReportedEachPassAndTheLoopGoesOn) {
  for (const char* vcc : {"false", "true"}) {
    SCOPED_TRACE(std::string("vcc ") + vcc);
    TempDir dir;
    const RomNumber staying = rom_of(0x20, 0x11);
    const RomNumber leaving = rom_of(0x20, 0x12);
    const std::string scenario = dir.write("leaves.json", std::string(R"({
      "devices": [
        {"name": "staying", "family": "0x20", "serial": 17, "volts": [1.0, 2.0, 3.0, 4.0]},
        {"name": "leaving", "family": "0x20", "serial": 18, "volts": [4.0, 3.0, 2.0, 1.0],
         "vcc": )") + vcc + R"(}],
      "events": [{"at": 1.0, "name": "leaving", "action": "leave"},
                 {"at": 2.5, "name": "leaving", "action": "return"}]})");
    SimulatorProcess sim(scenario);
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    Process program(bin_path("atod_test"), {sim.pty_path()});
    const std::string errors = "\n\n" + rom_text(leaving) + CONVERSION_ERROR + READ_ERROR;
    ASSERT_TRUE(program.wait_for(errors, 20s)) << program.out();
    // The other converter goes on, and the one that left reads again once it is back.
    ASSERT_TRUE(program.wait_for("\n\n" + rom_text(staying) + "  ", 20s)) << program.out();
    ASSERT_TRUE(program.wait_for_count("\n\n" + rom_text(leaving) + "  ",
                                       program.count("\n\n" + rom_text(leaving) + "  ") + 2, 20s))
        << program.out();
    program.send_signal(SIGINT);
    ASSERT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
    const std::string out = program.out();
    for (const auto& v : readings(out, staying))
      expect_near_all(v, {1.0, 2.0, 3.0, 4.0}, "staying");
    const auto back = readings(out, leaving);
    ASSERT_FALSE(back.empty());
    for (const auto& v : back) expect_near_all(v, {4.0, 3.0, 2.0, 1.0}, "leaving");
  }
}

// With no converter it says so once and keeps searching, pass after pass.
TEST(AtodTestProgram, BusWithoutConvertersWaitsForCtrlC) {
  SimulatorProcess sim(examples_path("empty.json"));
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process program(bin_path("atod_test"), {sim.pty_path()});
  ASSERT_TRUE(program.wait_for("Port opened: ", 20s)) << program.out();
  std::this_thread::sleep_for(1500ms);
  program.send_signal(SIGINT);
  ASSERT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
  EXPECT_EQ(program.out(), std::string(BANNER) + "Port opened: " + sim.pty_path() + "\n" +
                               "KT617 not found on the Tessel Network, searching again.\n" +
                               CTRL_C_LINE + "Closing port " + sim.pty_path() +
                               ".\n");
}

}  // namespace
