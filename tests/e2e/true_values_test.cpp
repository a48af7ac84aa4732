// The device test programs print true values or visibly fail, also when a converter or
// sensor loses power for 2 ms, when the adapter is unplugged and plugged in again (the
// simulator killed and started again on the same --link), and when the start-up search
// meets a line at 1e-2 corruption. Every value printed goes through the truth checker.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/roms.h"
#include "support/sim_counters.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

const RomNumber PARASITIC = rom_of(0x20, 0x0F01);  // fed from the data line: loses power
const RomNumber SUPPLIED = rom_of(0x20, 0x0F02);
const RomNumber THIRD = rom_of(0x20, 0x0F03);
const ConverterTruth PARASITIC_TRUTH{PARASITIC, {0.0, 2.5, 3.98, 5.1}};
const ConverterTruth SUPPLIED_TRUTH{SUPPLIED, {4.0, 3.3, 0.06, 1.0}};
const ConverterTruth THIRD_TRUTH{THIRD, {1.0, 1.0, 2.0, 2.0}};

std::string converter_json(const RomNumber& rom, const std::array<double, 4>& v, bool vcc) {
  return R"({"name": ")" + rom_text(rom) + R"(", "rom": ")" + rom_text(rom) + R"(", "vcc": )" +
         (vcc ? "true" : "false") + R"(, "volts": [)" + std::to_string(v[0]) + "," +
         std::to_string(v[1]) + "," + std::to_string(v[2]) + "," + std::to_string(v[3]) + "]}";
}

// Corrupted reply bytes at `corrupt`, lost ones at `loss`; each lost byte costs the
// host its read timeout, so the tests keep losses rarer to stay short.
std::string faults_json(double corrupt, double loss, int seed) {
  return R"("faults": {"corrupt_rate": )" + std::to_string(corrupt) + R"(, "loss_rate": )" +
         std::to_string(loss) + R"(, "seed": )" + std::to_string(seed) + "}";
}

// A looping program on a simulator: runs until `mark` has appeared `count` times more,
// then (finish) stops it with SIGINT and wants the exit status.
struct Looping {
  Looping(const std::string& program, const std::string& port) : process(bin_path(program), {port}) {}
  bool more(const std::string& mark, std::size_t count, std::chrono::milliseconds timeout) {
    return process.wait_for_count(mark, process.count(mark) + count, timeout);
  }
  std::string finish(int status) {
    process.send_signal(SIGINT);
    EXPECT_EQ(process.wait_exit(30s), exited_with(status)) << process.err();
    return process.out();
  }
  Process process;
};

// The readings of one converter that printed voltages, in order (true or false only:
// the checker judges the values).
std::vector<bool> readings_of(const std::string& out, const RomNumber& rom) {
  std::vector<bool> printed;
  const std::string mark = "\n\n" + rom_text(rom);
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
    printed.push_back(out.compare(at + mark.size(), 2, "  ") == 0);
  return printed;
}

// ---------------------------------------------------------------- atod_test

// The converter fed from the data line drops off for 2 ms, twice: it comes back with its
// power-on settings (2.56 V range); those readings are refused, the settings written
// again, and the readings after that are true again.
TEST(TrueValues, AtodConverterThatLostPowerIsSetUpAgain) {
  TempDir dir;
  const std::string name = rom_text(PARASITIC);
  const std::string scenario = dir.write(
      "drop.json", R"({"devices": [)" + converter_json(PARASITIC, PARASITIC_TRUTH.volts, false) +
                       "," + converter_json(SUPPLIED, SUPPLIED_TRUTH.volts, true) +
                       R"(], "events": [{"at": 2.0, "name": ")" + name +
                       R"(", "action": "leave"}, {"at": 2.002, "name": ")" + name +
                       R"(", "action": "return"}, {"at": 5.0, "name": ")" + name +
                       R"(", "action": "leave"}, {"at": 5.002, "name": ")" + name +
                       R"(", "action": "return"}]})");
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Looping atod("atod_test", sim.pty_path());
  // Simulated time runs some three times the real clock here: well past both drops.
  ASSERT_TRUE(atod.more("\n\n" + rom_text(SUPPLIED), 250, 60s)) << atod.process.out();
  const std::string out = atod.finish(0);

  const CheckResult checked = check_atod_output(out, {PARASITIC_TRUTH, SUPPLIED_TRUTH});
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  // The reading that finds the power-on settings writes them again and reads once
  // more, so a drop costs at most the reading it cut into.
  EXPECT_LE(checked.failures, 4u) << describe(checked);
  const std::vector<bool> parasitic = readings_of(out, PARASITIC);
  ASSERT_GE(parasitic.size(), 20u);
  for (std::size_t i = parasitic.size() - 10; i < parasitic.size(); ++i)
    EXPECT_TRUE(parasitic[i]) << "readings resume after the drops (reading " << i << ")";
}

// Unplugged and plugged in again: the new adapter's converters are at their power-on
// settings; no reading is printed before they are set up again.
TEST(TrueValues, AtodAfterAReplugReadsTrueValuesAgain) {
  TempDir dir;
  const std::string scenario =
      dir.write("replug.json", R"({"devices": [)" +
                                   converter_json(PARASITIC, PARASITIC_TRUTH.volts, false) + "," +
                                   converter_json(SUPPLIED, SUPPLIED_TRUTH.volts, true) + "]}");
  const std::string link = dir.path() + "/kt139b";
  auto sim = std::make_unique<SimulatorProcess>(scenario, Timing::fast,
                                                std::vector<std::string>{"--link", link});
  ASSERT_FALSE(sim->pty_path().empty());
  Looping atod("atod_test", link);
  const std::string mark = "\n\n" + rom_text(SUPPLIED);
  ASSERT_TRUE(atod.more(mark, 20, 30s)) << atod.process.out();
  for (int replug = 0; replug < 2; ++replug) {
    std::filesystem::remove(link);  // as udev removes a by-id name on unplug
    sim->process().send_signal(SIGKILL);
    ASSERT_TRUE(sim->process().wait_exit(10s).has_value());
    ASSERT_TRUE(atod.process.wait_for("Error reading channel, verify device present: 0", 20s));
    sim = std::make_unique<SimulatorProcess>(scenario, Timing::fast,
                                             std::vector<std::string>{"--link", link});
    ASSERT_FALSE(sim->pty_path().empty());
    const std::size_t before = atod.process.out().size();
    ASSERT_TRUE(atod.process.wait_for_count(mark + "  ", atod.process.count(mark + "  ") + 20, 60s))
        << atod.process.out().substr(before);
  }
  const std::string out = atod.finish(0);
  const CheckResult checked = check_atod_output(out, {PARASITIC_TRUTH, SUPPLIED_TRUTH});
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  const std::vector<bool> parasitic = readings_of(out, PARASITIC);
  ASSERT_GE(parasitic.size(), 10u);
  EXPECT_TRUE(parasitic.back()) << "the converter is read again after the replugs";
}

// At 5e-2 corruption the start-up search often fails or ends early even with its
// damaged steps made again (at 1e-2 it hardly ever does now); the program searches
// again and, within a few passes, reads every converter. Seeds are fixed: the same
// faults every run.
TEST(TrueValues, AtodStartUpOnABadLineFindsEveryConverter) {
  int searched_again = 0;
  for (int seed : {1, 2, 3, 4}) {
    TempDir dir;
    const std::string scenario = dir.write(
        "noisy.json", R"({"devices": [)" + converter_json(PARASITIC, PARASITIC_TRUTH.volts, false) +
                          "," + converter_json(SUPPLIED, SUPPLIED_TRUTH.volts, true) + "," +
                          converter_json(THIRD, THIRD_TRUTH.volts, true) + "], " +
                          faults_json(0.05, 0.001, seed) + "}");
    SimulatorProcess sim(scenario);
    ASSERT_FALSE(sim.pty_path().empty());
    Looping atod("atod_test", sim.pty_path());
    bool all = true;
    for (const RomNumber& rom : {PARASITIC, SUPPLIED, THIRD})
      all = atod.process.wait_for_count("\n\n" + rom_text(rom) + "  ", 1, 60s) && all;
    const std::string out = atod.finish(0);
    EXPECT_TRUE(all) << "seed " << seed << ": not every converter was read\n" << out;
    const CheckResult checked =
        check_atod_output(out, {PARASITIC_TRUTH, SUPPLIED_TRUTH, THIRD_TRUTH});
    EXPECT_TRUE(checked.wrong.empty()) << "seed " << seed << ": " << describe(checked);
    // A start-up list found short or empty shows as a later set-up or the message.
    const auto setups = out.find("Device(s) Found: ") != out.rfind("Device(s) Found: ");
    if (setups || out.find("KT617 not found") != std::string::npos) ++searched_again;
  }
  EXPECT_GT(searched_again, 0) << "no seed made the start-up search fail";
}

// ---------------------------------------------------------------- humidity_test

// A sensor that drops off for 2 ms, on a line at 3e-3 corruption (at 1e-2 nearly every
// reading of some 150 reply bytes fails): every block of numbers is true, failed readings print the
// failure line, and blocks go on after the drop.
TEST(TrueValues, HumidityOnABadLineAndAfterADrop) {
  TempDir dir;
  const RomNumber sensor = rom_of(0x26, 0x2601);
  const std::string scenario = dir.write(
      "humidity.json",
      R"({"environment": {"temperature": 23.5, "humidity": 72.5}, "devices": [{"name": "s", "rom": ")" +
          rom_text(sensor) +
          R"("}], "events": [{"at": 1.0, "name": "s", "action": "leave"}, {"at": 1.002, "name": "s", "action": "return"}], )" +
          faults_json(0.003, 0.0003, 3) + "}");
  const std::string counters = dir.path() + "/counters.txt";
  SimulatorProcess sim(scenario, Timing::fast, {"--counters", counters});
  ASSERT_FALSE(sim.pty_path().empty());
  Looping humidity("humidity_test", sim.pty_path());
  ASSERT_TRUE(humidity.more("The humidity is:", 30, 90s)) << humidity.process.out();
  const std::string out = humidity.finish(0);
  const CheckResult checked =
      check_humidity_output(out, {exactly(23.5), exactly(72.5), {{5.0, -1.0}}});
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  // Damaged steps are made again, so the faults need not show as failed readings.
  sim.process().send_signal(SIGTERM);
  sim.process().wait_exit(20s);
  EXPECT_GT(test_support::sim_counter(counters, "lost"), 0u) << "the faults never hit the line";
}

// ---------------------------------------------------------------- one-shot programs

// Each one-shot program at 1e-2 on a few seeds: whatever the faults, every value it
// prints is true (numbers on the bus, states the chips hold).
TEST(TrueValues, OneShotProgramsOnABadLinePrintOnlyTrueValues) {
  const RomNumber sw = rom_of(0x12, 0x21), addr = rom_of(0x05, 0x31);
  const RomNumber main_device = rom_of(0x01, 0x41), aux_device = rom_of(0x01, 0x42);
  const RomNumber coupler = rom_of(0x1F, 0x51);
  for (int seed : {11, 12, 13}) {
    TempDir dir;
    const std::string scenario = dir.write(
        "bus.json", R"({"devices": [{"rom": ")" + rom_text(sw) + R"(", "supply": true},
                                   {"rom": ")" + rom_text(addr) + R"("},
                                   {"rom": ")" + rom_text(coupler) + R"(", "branches": {
                                      "main": [{"rom": ")" + rom_text(main_device) + R"("}],
                                      "aux": [{"rom": ")" + rom_text(aux_device) + R"("}]}}], )" +
                        faults_json(0.01, 0.001, seed) + "}");
    const ProgramRun addr_run = run_once_on_simulator("addr_switch_test", scenario, 60s);
    const CheckResult addr_checked = check_addr_switch_output(addr_run.out, {{addr, true}});
    EXPECT_TRUE(addr_checked.wrong.empty()) << "seed " << seed << ": " << describe(addr_checked);
    const ProgramRun coupler_run = run_once_on_simulator("coupler_test", scenario, 60s);
    const CheckResult coupler_checked =
        check_coupler_output(coupler_run.out, {{main_device}, {aux_device}});
    EXPECT_TRUE(coupler_checked.wrong.empty()) << "seed " << seed << ": " << describe(coupler_checked);
    EXPECT_EQ(addr_run.status, exited_with(0)) << addr_run.out;
    EXPECT_EQ(coupler_run.status, exited_with(0)) << coupler_run.out;
  }
}

// "printf 0 | switch_test PTY": the pick of 0 that ends the input is a pick.
TEST(TrueValues, SwitchTestPicksAZeroThatEndsTheInput) {
  TempDir dir;
  const RomNumber sw = rom_of(0x12, 0x21);
  const std::string scenario =
      dir.write("switch.json", R"({"devices": [{"rom": ")" + rom_text(sw) + R"(", "supply": true}]})");
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty());
  for (const char* input : {"0", "0\n", " 0"}) {
    Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", input, false});
    ASSERT_EQ(program.wait_exit(30s), exited_with(0)) << program.out();
    const CheckResult checked = check_switch_output(program.out(), {{sw, 2, true, true, true}});
    EXPECT_EQ(checked.passes, 1u) << "[" << input << "] was not picked: " << program.out();
    EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  }
}

}  // namespace
