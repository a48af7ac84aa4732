// addr_switch_test as a process against the simulator: the four lines of each switch
// on the example bus, a line held low outside, a bus without any KT769, and a switch
// that leaves the bus while the test runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::Process;
using test_support::rom_of;
using test_support::rom_text;
using test_support::TempDir;

std::string lines_for(const RomNumber& rom, const char* on_read, const char* off_read) {
  const std::string n = rom_text(rom);
  return "Device " + n + " is active\n" + "Device " + n + on_read + "Device " + n +
         " is not active\n" + "Device " + n + off_read;
}


using test_support::ProgramRun;

ProgramRun run_on(const std::string& scenario) {
  return test_support::run_once_on_simulator("addr_switch_test", scenario, 30s);
}

TEST(AddrSwitchTestProgram, ExampleBusRunsEachSwitchThroughItsFourSteps) {
  ProgramRun run = run_on(examples_path("addr_switch_test.json"));
  ASSERT_EQ(run.status, exited_with(0)) << run.out;
  // Search order: the serial numbers differ first in bit 8 (0x01 against 0x02).
  const RomNumber off_at_start = rom_of(0x05, 0x0000000A7201);
  const RomNumber on_at_start = rom_of(0x05, 0x0000000A7202);
  std::string expected;
  for (const RomNumber& rom : test_support::in_search_order({off_at_start, on_at_start}))
    expected += lines_for(rom, " is active and is low.\n", " is not active and is high.\n");
  EXPECT_EQ(run.out, expected + "Closing port " + run.port + ".\n");
}

TEST(AddrSwitchTestProgram, OutputLineHeldLowReadsLowInBothStates) {
  TempDir dir;
  const RomNumber rom = rom_of(0x05, 0x4411);
  const std::string scenario = dir.write(
      "low.json", R"({"devices": [{"family": 5, "serial": 17425, "line": "low"}]})");
  ProgramRun run = run_on(scenario);
  ASSERT_EQ(run.status, exited_with(0)) << run.out;
  EXPECT_EQ(run.out, lines_for(rom, " is active and is low.\n", " is not active and is low.\n") +
                         "Closing port " + run.port + ".\n");
}

// An empty bus answers no reset, so its start-up search counts as failed and is made
// three times in all; on a bus with other devices it runs to its end at once.
std::string searched_again(const std::string& example) {
  return example == "empty.json"
             ? "Searching the Tessel Network again.\nSearching the Tessel Network again.\n"
             : "";
}

TEST(AddrSwitchTestProgram, BusWithoutAnAddressableSwitchSaysSo) {
  for (const char* example : {"empty.json", "three.json"}) {
    ProgramRun run = run_on(examples_path(example));
    ASSERT_EQ(run.status, exited_with(0)) << example << ": " << run.out;
    EXPECT_EQ(run.out, searched_again(example) +
                           "KT769 not found on the Tessel Network.\nClosing port " + run.port + ".\n")
        << example;
  }
}

TEST(AddrSwitchTestProgram, OnlyTheFirstFourteenInSearchOrderAreTested) {
  TempDir dir;
  std::string devices;
  std::vector<RomNumber> roms;
  for (int serial = 1; serial <= 16; ++serial) {
    devices += std::string(devices.empty() ? "" : ", ") + R"({"family": 5, "serial": )" +
               std::to_string(serial) + "}";
    roms.push_back(rom_of(0x05, static_cast<std::uint64_t>(serial)));
  }
  const std::string scenario = dir.write("sixteen.json", R"({"devices": [)" + devices + "]}");
  ProgramRun run = run_on(scenario);
  ASSERT_EQ(run.status, exited_with(0)) << run.out;
  const auto order = test_support::in_search_order(roms);
  std::string expected;
  for (std::size_t i = 0; i < 14; ++i)
    expected += lines_for(order[i], " is active and is low.\n", " is not active and is high.\n");
  EXPECT_EQ(run.out, expected + "Closing port " + run.port + ".\n");
}

// The simulator runs in this process at real timing, so the test can take a switch off
// the bus at a known point of the run: when the first switch's first line is out.
TEST(AddrSwitchTestProgram, SwitchThatLeavesGetsTheErrorLinesAndTheTestGoesOn) {
  const auto order = test_support::in_search_order({rom_of(0x05, 257), rom_of(0x05, 258)});
  const RomNumber first = order[0];
  const RomNumber second = order[1];
  sim::Options options;
  options.timing = sim::Timing::real;
  std::string error;
  auto sim = sim::Simulator::start(
      R"({"devices": [{"family": 5, "serial": 257}, {"family": 5, "serial": 258}]})", options,
      error);
  ASSERT_TRUE(sim) << error;
  Process program(bin_path("addr_switch_test"), {sim->slave_path()});
  ASSERT_TRUE(program.wait_for("Device " + rom_text(first) + " is active\n", 20s)) << program.out();
  {
    auto hold = sim->lock();
    sim::Rom leaving{};
    std::copy(second.begin(), second.end(), leaving.begin());
    sim->find(leaving)->set_present(false);
  }
  const auto status = program.wait_exit(30s);
  ASSERT_EQ(status, exited_with(0)) << program.out();
  // Switching off an absent switch succeeds (the alarm search does not see it); the
  // last read does not reach it, so it has no level to show: a failure, not the level
  // of the last read that reached a device.
  const std::string n = rom_text(second);
  EXPECT_EQ(program.out(),
            lines_for(first, " is active and is low.\n", " is not active and is high.\n") +
                "Error setting device on\n" + "Error reading active device\n" + "Device " + n +
                " is not active\n" + "Error reading nonactive device\n" +
                "Closing port " + sim->slave_path() + ".\n");
}

}  // namespace
