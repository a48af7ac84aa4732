// coupler_test as a process against the simulator: both branch lists, the four
// commands and the status in words on the example bus, an empty branch, a bus without a
// coupler, and a coupler that leaves the bus while the test runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

using test_support::ProgramRun;

ProgramRun run_on(const std::string& scenario) {
  return test_support::run_once_on_simulator("coupler_test", scenario, 30s);
}

// A heading and its list: the position, then the number, one device a line.
std::string branch_list(const char* heading, std::vector<RomNumber> roms) {
  std::string text = heading;
  int position = 0;
  for (const RomNumber& rom : test_support::in_search_order(std::move(roms)))
    text += std::to_string(++position) + rom_text(rom) + "\n";
  return text + "\n";
}

constexpr const char* MAIN_HEADING = "The device on the main branch\n";
constexpr const char* AUX_HEADING = "The device on the Auxiliary branch\n";
constexpr const char* MAYBE_INCOMPLETE =
    "Some devices may be missing: no two searches of the Tessel Network agreed.\n";
constexpr const char* COMMANDS_WORKED =
    "All lines off worked\n"
    "Direct main on worked\n"
    "Auxilary on worked\n"
    "Status read write worked and the results are below\n";
// The status after the last switching command, aux on: aux active and high, main open.
constexpr const char* STATUS_AUX_ON =
    "Auto-control mode\n"
    "Output association with Main\n"
    "No event on Main\n"
    "No event on Aux.\n"
    "Voltage High on Aux. output\n"
    "Active status of Aux. output\n"
    "Voltage Low on Main output\n"
    "Inactive status on Main output\n";

TEST(CouplerTestProgram, ExampleBusListsBothBranchesAndEveryCommandWorks) {
  ProgramRun run = run_on(examples_path("coupler_test.json"));
  ASSERT_EQ(run.status, exited_with(0)) << run.out;
  // The trunk device beside the coupler is on neither list.
  EXPECT_EQ(run.out,
            branch_list(MAIN_HEADING, {rom_of(0x01, 0x0201), rom_of(0x05, 0x0202)}) +
                branch_list(AUX_HEADING, {rom_of(0x01, 0x0301)}) + COMMANDS_WORKED +
                STATUS_AUX_ON + "Closing port " + run.port + ".\n");
}

TEST(CouplerTestProgram, EmptyBranchHasItsHeadingAndAnEmptyLine) {
  ProgramRun run = run_on(examples_path("coupler_empty_branch.json"));
  ASSERT_EQ(run.status, exited_with(0)) << run.out;
  EXPECT_EQ(run.out, branch_list(MAIN_HEADING, {rom_of(0x01, 0x0401), rom_of(0x01, 0x0402)}) +
                         AUX_HEADING + "\n" + COMMANDS_WORKED + STATUS_AUX_ON + "Closing port " +
                         run.port + ".\n");
}

// An empty bus answers no reset, so its start-up search counts as failed and is made
// three times in all; on a bus with other devices it runs to its end at once.
std::string searched_again(const std::string& example) {
  return example == "empty.json"
             ? "Searching the Tessel Network again.\nSearching the Tessel Network again.\n"
             : "";
}

TEST(CouplerTestProgram, BusWithoutACouplerSaysSoAndSendsNoCommand) {
  for (const char* example : {"empty.json", "three.json"}) {
    ProgramRun run = run_on(examples_path(example));
    ASSERT_EQ(run.status, exited_with(0)) << example << ": " << run.out;
    EXPECT_EQ(run.out, searched_again(example) +
                           "Branch coupler not found on the Tessel Network.\nClosing port " +
                           run.port + ".\n")
        << example;
  }
}

// In-process simulator at real timing: the coupler leaves as soon as the main branch has
// been listed, while the auxiliary branch search begins.
TEST(CouplerTestProgram, CouplerThatLeavesMakesEveryCommandFail) {
  sim::Options options;
  options.timing = sim::Timing::real;
  std::string error;
  auto sim = sim::Simulator::start(R"({"devices": [{"family": 31, "serial": 7, "branches": {
      "main": [{"family": 1, "serial": 11}], "aux": [{"family": 1, "serial": 12}]}}]})",
                                   options, error);
  ASSERT_TRUE(sim) << error;
  Process program(bin_path("coupler_test"), {sim->slave_path()});
  ASSERT_TRUE(program.wait_for(MAIN_HEADING, 20s)) << program.out();
  {
    auto hold = sim->lock();
    const RomNumber coupler = rom_of(0x1F, 7);
    sim::Rom rom{};
    std::copy(coupler.begin(), coupler.end(), rom.begin());
    sim->find(rom)->set_present(false);
  }
  const auto status = program.wait_exit(30s);
  ASSERT_EQ(status, exited_with(0)) << program.out();
  const std::string failed =
      "All lines off didn't work\n"
      "Direct main on didn't work\n"
      "Auxilary didn't work\n"
      "Status read write didn't work"
      "Closing port " + sim->slave_path() + ".\n";
  // The auxiliary search may have found its device just before the coupler went; then
  // no second search agrees with it and the list says so.
  const std::string head = branch_list(MAIN_HEADING, {rom_of(0x01, 11)});
  const std::string maybe_missing =
      std::string(AUX_HEADING) + "1" + rom_text(rom_of(0x01, 12)) + "\n" + MAYBE_INCOMPLETE + "\n";
  const std::string out = program.out();
  EXPECT_TRUE(out == head + branch_list(AUX_HEADING, {}) + failed ||
              out == head + maybe_missing + failed ||
              out == head + branch_list(AUX_HEADING, {rom_of(0x01, 12)}) + failed)
      << out;
}

}  // namespace
