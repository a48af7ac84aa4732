// How much of what they try the looping test programs get right on a noisy line: the
// yield (the share of readings or passes that printed their whole value, every value
// through the truth checker) of atod_test, bus_scan and humidity_test against
// tessel_sim with reply bytes corrupted and lost at 1e-3 and 1e-2 each, fixed seeds.
// What the line damaged is made again, so a fault costs time rather than a reading;
// the yields are asserted a little below their goals (room for the seeds' luck), and
// no value may be wrong. Also: the first detection of the adapter is tried again.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/roms.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string faults(double rate, int seed) {
  return R"("faults": {"corrupt_rate": )" + std::to_string(rate) + R"(, "loss_rate": )" +
         std::to_string(rate) + R"(, "seed": )" + std::to_string(seed) + "}";
}

// scripts/soak raises the pass counts through TESSEL_SOAK_SCALE (default 1).
std::size_t scaled(std::size_t passes) {
  const char* text = std::getenv("TESSEL_SOAK_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return passes * static_cast<std::size_t>(factor > 1 ? factor : 1);
}

double yield(const CheckResult& r) {
  const std::size_t whole = r.passes - r.passes_without_value - r.incomplete;
  return r.passes == 0 ? 0.0 : static_cast<double>(whole) / static_cast<double>(r.passes);
}

struct Bus {
  std::string devices;  // the scenario's "devices" array and anything after it
  std::string mark;     // printed once per reading or pass
  std::function<CheckResult(const std::string&)> check;
};

Bus converters() {
  const ConverterTruth parasitic{rom_of(0x20, 0x7001), {0.5, 1.28, 2.56, 4.6}};
  const ConverterTruth supplied{rom_of(0x20, 0x7002), {4.0, 3.3, 0.06, 1.0}};
  return {R"("devices": [{"rom": ")" + rom_text(parasitic.rom) +
              R"(", "volts": [0.5, 1.28, 2.56, 4.6]}, {"rom": ")" + rom_text(supplied.rom) +
              R"(", "vcc": true, "volts": [4.0, 3.3, 0.06, 1.0]}])",
          "\n\n" + rom_text(supplied.rom),
          [=](const std::string& out) { return check_atod_output(out, {parasitic, supplied}); }};
}

Bus scanned(std::uint64_t devices) {
  std::vector<RomNumber> roms;
  for (std::uint64_t s = 1; s <= devices; ++s) roms.push_back(rom_of(s % 3 ? 0x01 : 0x28, s * 0x010101));
  roms = in_search_order(roms);
  std::string json = plain_bus_json(roms);
  // plain_bus_json gives a whole scenario; its inside is what goes here.
  json = json.substr(1, json.rfind('}') - 1);
  return {json, "-------------------- End of search\n",
          [=](const std::string& out) { return check_bus_scan_output(out, roms); }};
}

Bus humidity_sensors() {
  const HumidityTruth truth{exactly(23.5), exactly(40.0), {{5.0, -1.0}, {4.6, -1.0}}};
  return {R"("environment": {"temperature": 23.5, "humidity": 40}, "devices": [)"
          R"({"family": "0x26", "serial": "0x7001"}, {"family": "0x26", "serial": "0x7002", "supply_volts": 4.6}])",
          "\nThe humidity is:|Error reading humidity sensor",
          [=](const std::string& out) { return check_humidity_output(out, truth); }};
}

// Counts readings: any of the '|'-separated marks.
std::size_t count_marks(const Process& p, const std::string& marks) {
  std::size_t n = 0;
  for (std::size_t at = 0; at <= marks.size();) {
    const std::size_t end = std::min(marks.find('|', at), marks.size());
    n += p.count(marks.substr(at, end - at));
    at = end + 1;
  }
  return n;
}

struct Case {
  const char* name;
  const char* program;
  Bus (*bus)();
  double rate;
  int seed;
  std::size_t readings;
  double goal;    // the yield this rate must reach
  double margin;  // below the goal for the seeds' luck
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs the program until it has made `readings` readings, then Ctrl-C.
CheckResult run(const Case& c, const Bus& bus) {
  TempDir dir;
  const std::string scenario =
      dir.write("yield.json", "{" + bus.devices + ", " + faults(c.rate, c.seed) + "}");
  SimulatorProcess sim(scenario);
  EXPECT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process program(bin_path(c.program), {sim.pty_path()}, ProcessOptions{dir.path(), "", false});
  const auto deadline = std::chrono::steady_clock::now() + 60s * static_cast<long>(scaled(1));
  while (count_marks(program, bus.mark) < scaled(c.readings) &&
         std::chrono::steady_clock::now() < deadline)
    program.wait_for("\x01", 50ms);
  EXPECT_GE(count_marks(program, bus.mark), scaled(c.readings)) << c.program << " too slow";
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(30s), exited_with(0)) << program.err();
  return bus.check(program.out());
}

Bus three() { return scanned(3); }
Bus twelve() { return scanned(12); }

class ProgramYield : public testing::TestWithParam<Case> {};

TEST_P(ProgramYield, NoisyLineCostsTimeNotReadings) {
  const Case& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const CheckResult checked = run(c, c.bus());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%s at %g (seed %d): yield %.3f, %s (%.1f s)\n", c.program, c.rate, c.seed,
              yield(checked), describe(checked).c_str(), took.count());
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  EXPECT_GE(checked.passes, scaled(c.readings)) << describe(checked);
  EXPECT_GE(yield(checked), c.goal - c.margin) << describe(checked);
}

// Readings counted: atod_test's converter readings (two a pass), bus_scan's passes,
// humidity_test's sensor readings (two a pass).
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramYield,
    testing::Values(Case{"AtodClean3", "atod_test", converters, 1e-3, 31, 100, 0.99, 0.02},
                    Case{"AtodNoisy2", "atod_test", converters, 1e-2, 32, 60, 0.90, 0.04},
                    Case{"ScanThreeClean3", "bus_scan", three, 1e-3, 33, 150, 0.99, 0.02},
                    Case{"ScanThreeNoisy2", "bus_scan", three, 1e-2, 34, 80, 0.90, 0.04},
                    Case{"ScanTwelveNoisy2", "bus_scan", twelve, 1e-2, 35, 40, 0.60, 0.08},
                    Case{"HumidityClean3", "humidity_test", humidity_sensors, 1e-3, 36, 30, 0.99, 0.04},
                    Case{"HumidityNoisy2", "humidity_test", humidity_sensors, 1e-2, 37, 24, 0.90, 0.06}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A detection whose reply the line damaged, or an adapter that does not answer yet, is
// tried again before a program gives up; each retry is said on standard error, and
// standard output is the program's own, byte for byte.
TEST(FirstDetection, IsTriedAgainBeforeTheProgramGivesUp) {
  TempDir dir;
  // Silent for the first detection, answering from 0.1 s on.
  const std::string late = dir.write(
      "late.json", R"({"devices": [{"family": "0x01", "serial": "0x7001"}], "faults": {"silent": {"from": 0, "until": 0.1}}})");
  SimulatorProcess sim(late);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process scan(bin_path("bus_scan"), {sim.pty_path()});
  ASSERT_TRUE(scan.wait_for("-------------------- End of search\n", 20s)) << scan.out() << scan.err();
  scan.send_signal(SIGINT);
  EXPECT_EQ(scan.wait_exit(20s), exited_with(0));
  EXPECT_NE(scan.err().find("KT139B adapter not detected on " + sim.pty_path() + ", trying again (2 of 4)\n"),
            std::string::npos)
      << scan.err();
  EXPECT_EQ(scan.out().rfind("Port opened: " + sim.pty_path() + "\n", 0), 0u) << scan.out();
  EXPECT_NE(scan.out().find("(1) " + rom_text(rom_of(0x01, 0x7001)) + "\n"), std::string::npos);

  // Never answering: four detections, then the errors of the last one, as before.
  const std::string silent = dir.write("silent.json", R"({"devices": [], "faults": {"silent": true}})");
  SimulatorProcess mute(silent);
  ASSERT_FALSE(mute.pty_path().empty()) << mute.process().err();
  const auto start = std::chrono::steady_clock::now();
  Process gives_up(bin_path("bus_scan"), {mute.pty_path()});
  EXPECT_EQ(gives_up.wait_exit(20s), exited_with(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "bounded";
  EXPECT_EQ(gives_up.out(), "Error 5: KT139B Adapter Not Detected\r\nError 10: Read COM Failed\r\n");
  const std::string err = gives_up.err();
  std::size_t retries = 0;
  for (std::size_t at = err.find("trying again"); at != std::string::npos;
       at = err.find("trying again", at + 1))
    ++retries;
  EXPECT_EQ(retries, 3u) << err;
}

}  // namespace
