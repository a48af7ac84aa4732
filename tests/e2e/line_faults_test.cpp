// The programs on a noisy line: tessel_sim corrupts and loses reply bytes at 1e-3 each
// (seeded), and atod_test, humidity_test, bus_scan and weather_station run many passes.
// Every value they print must agree with the simulated world; a pass that failed shows
// the program's own error texts (or, for humidity_test, the driver's failure values),
// and the loop goes on to good passes again.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/roms.h"
#include "support/sim_counters.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatorProcess;
using test_support::TempDir;

// Reply bytes corrupted (one bit flipped) and lost, each at this rate.
constexpr const char* LINE_FAULTS =
    R"("faults": {"corrupt_rate": 0.001, "loss_rate": 0.001, "seed": 7})";

// scripts/soak raises the pass counts through TESSEL_SOAK_SCALE (default 1).
std::size_t scale() {
  const char* text = std::getenv("TESSEL_SOAK_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return static_cast<std::size_t>(factor > 1 ? factor : 1);
}
std::size_t scaled(std::size_t passes) { return passes * scale(); }
std::chrono::milliseconds scaled(std::chrono::seconds timeout) {
  return timeout * static_cast<long>(scale());
}

// Runs a program against the scenario until `mark` has appeared `passes` times, then
// stops it with SIGINT and hands back its whole output.
struct NoisyRun {
  NoisyRun(const std::string& scenario_json, const std::string& program,
           const std::string& ini = "", test_support::Timing timing = test_support::Timing::fast)
      : scenario(dir.write("noisy.json", scenario_json)),
        counters(dir.path() + "/counters.txt"),
        sim(scenario, timing, {"--counters", counters}) {
    if (!ini.empty()) dir.write("ini.txt", ini);
    process = std::make_unique<Process>(bin_path(program), std::vector<std::string>{sim.pty_path()},
                                        ProcessOptions{dir.path(), "", false});
  }
  // Waits for the passes, interrupts, and checks the exit status.
  std::string run(const std::string& mark, std::size_t passes, std::chrono::milliseconds timeout,
                  int want_status) {
    const bool enough = process->wait_for_count(mark, passes, timeout);
    process->send_signal(SIGINT);
    const auto status = process->wait_exit(30s);
    EXPECT_TRUE(enough) << "only " << process->count(mark) << " passes";
    EXPECT_EQ(status, exited_with(want_status)) << process->err();
    // The simulator too ends cleanly (in the sanitizer build: without a report).
    sim.process().send_signal(SIGTERM);
    EXPECT_EQ(sim.process().wait_exit(20s), exited_with(0)) << sim.process().err();
    return process->out();
  }
  // Reply bytes the faults lost in the run (the simulator's count, once it has ended).
  std::uint64_t lost() const { return test_support::sim_counter(counters, "lost"); }
  TempDir dir;
  std::string scenario;
  std::string counters;
  SimulatorProcess sim;
  std::unique_ptr<Process> process;
};

// The text from each occurrence of `mark` to the next one (or to the end).
std::vector<std::string> blocks_after(const std::string& out, const std::string& mark) {
  std::vector<std::string> blocks;
  std::size_t at = out.find(mark);
  while (at != std::string::npos) {
    const std::size_t next = out.find(mark, at + mark.size());
    blocks.push_back(out.substr(
        at + mark.size(), next == std::string::npos ? std::string::npos : next - at - mark.size()));
    at = next;
  }
  return blocks;
}

// ---------------------------------------------------------------- atod_test

TEST(LineFaults, AtodTestPrintsOnlyTrueVoltages) {
  struct Converter {
    RomNumber rom;
    std::vector<double> volts;
  };
  const Converter converters[] = {{rom_of(0x20, 0x0F01), {0.5, 1.28, 2.56, 4.6}},
                                  {rom_of(0x20, 0x0F02), {4.0, 3.3, 0.06, 1.0}}};
  NoisyRun noisy(
      std::string(R"({"devices": [)") +
          R"({"family": "0x20", "serial": "0x0F01", "volts": [0.5, 1.28, 2.56, 4.6]},)" +
          R"({"family": "0x20", "serial": "0x0F02", "vcc": true, "volts": [4.0, 3.3, 0.06, 1.0]}],)" +
          LINE_FAULTS + "}",
      "atod_test");
  ASSERT_FALSE(noisy.sim.pty_path().empty());
  const std::string out =
      noisy.run("\n\n" + rom_text(converters[1].rom), scaled(300), scaled(120s), 0);

  std::vector<test_support::ConverterTruth> truth;
  for (const Converter& c : converters)
    truth.push_back({c.rom, {c.volts[0], c.volts[1], c.volts[2], c.volts[3]}});
  const test_support::CheckResult checked = test_support::check_atod_output(out, truth);
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  std::printf("atod_test: %s\n", describe(checked).c_str());
  // What the faults damaged is made again, so they need not show as failures.
  EXPECT_GT(noisy.lost(), 0u) << "the faults never hit the line";
  EXPECT_GT(checked.passes, 5 * checked.passes_without_value) << "most readings must still succeed";
}

// ---------------------------------------------------------------- humidity_test

// What the humidity sensor puts on the pin for the environment (sim/README.md), read
// back with the program's formula: the humidity the program prints for a good pass.
TEST(LineFaults, HumidityTestPrintsTrueValuesOrItsFailureLine) {
  constexpr double TEMPERATURE = 23.5, HUMIDITY = 40.0, SUPPLY = 5.0;
  NoisyRun noisy(std::string(R"({"environment": {"temperature": 23.5, "humidity": 40},)") +
                     R"("devices": [{"family": "0x26", "serial": "0x2601"},)" +
                     R"({"family": "0x26", "serial": "0x2602"}],)" + LINE_FAULTS + "}",
                 "humidity_test");
  ASSERT_FALSE(noisy.sim.pty_path().empty());
  const std::string out = noisy.run("The humidity is:", scaled(400), scaled(150s), 0);

  // A block of numbers only when all three inputs were read; a failed one prints the
  // program's failure line instead.
  const test_support::HumidityTruth truth{test_support::exactly(TEMPERATURE),
                                          test_support::exactly(HUMIDITY),
                                          {{SUPPLY, -1.0}, {SUPPLY, -1.0}}};
  const test_support::CheckResult checked = test_support::check_humidity_output(out, truth);
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  std::printf("humidity_test: %s\n", describe(checked).c_str());
  EXPECT_GT(noisy.lost(), 0u) << "the faults never hit the line";
  EXPECT_GT(checked.passes - checked.passes_without_value, checked.failures)
      << "most readings must still succeed";
}

// ---------------------------------------------------------------- bus_scan

// A search has no check code over its discrepancy bits, so a damaged reply may end a
// pass early or skip a branch; but every number printed is one on the bus (its CRC8
// checks), in search order, and no pass lists a device twice.
TEST(LineFaults, BusScanListsOnlyDevicesThatAreOnTheBus) {
  std::vector<RomNumber> roms;
  for (std::uint64_t s = 1; s <= 12; ++s) roms.push_back(rom_of(s % 3 ? 0x01 : 0x28, s * 0x010101));
  roms = test_support::in_search_order(roms);
  NoisyRun noisy(test_support::plain_bus_json(roms).insert(1, std::string(LINE_FAULTS) + ","),
                 "bus_scan");
  ASSERT_FALSE(noisy.sim.pty_path().empty());
  const std::string out =
      noisy.run("-------------------- End of search\n", scaled(300), scaled(120s), 0);

  std::vector<std::string> order;
  for (const RomNumber& r : roms) order.push_back(rom_text(r));
  std::size_t complete = 0, short_passes = 0;
  const std::regex line(R"(^\((\d+)\) ([0-9A-F]{16})$)");
  for (const std::string& pass : blocks_after(out, "-------------------- Start of search\n")) {
    const std::string body = pass.substr(0, pass.find("-------------------- End of search\n"));
    std::size_t number = 0;
    std::ptrdiff_t last = -1;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      std::string text = body.substr(at, end - at);
      at = end == std::string::npos ? body.size() : end + 1;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << "[" << text << "]";
      EXPECT_EQ(std::stoul(m[1]), ++number);
      const auto found = std::find(order.begin(), order.end(), m[2].str());
      ASSERT_NE(found, order.end()) << m[2] << " is not on the bus";
      // Strictly increasing search order: no repeats, nothing out of order.
      EXPECT_GT(found - order.begin(), last) << body;
      last = found - order.begin();
    }
    (number == order.size() ? complete : short_passes)++;
  }
  std::printf("bus_scan: %zu complete passes, %zu ended early\n", complete, short_passes);
  EXPECT_GT(noisy.lost(), 0u) << "the faults never hit the line";
  EXPECT_GT(complete, short_passes) << "most passes must still be complete";
}

// ---------------------------------------------------------------- weather_station

struct Station {
  const char* name;
  std::string scenario;  // without the faults
  std::string ini;
  int direction;  // what the records must show (or 16, no direction)
};

// A constant world: 21.5 degrees C (70.7 F), 12 mph; the vane at direction 6 for the
// A/D method, between two reed contacts (direction 11) for the switch method.
Station atod_station() {
  return {"A/D method",
          R"({"environment": {"temperature": 21.5, "wind_speed": 12, "wind_direction": 6},
              "devices": [{"family": "0x10", "serial": "0x5A01"},
                          {"family": "0x1D", "serial": "0x5A01", "start_count": 4294967000},
                          {"family": "0x20", "serial": "0x5A01", "wind_vane": true}],)",
          rom_text(rom_of(0x20, 0x5A01)) + "\n" + rom_text(rom_of(0x10, 0x5A01)) + "\n" +
              rom_text(rom_of(0x1D, 0x5A01)) + "\n0\n",
          6};
}

Station switch_station() {
  std::string vane, vane_ini;
  for (int k = 0; k < 8; ++k) {
    vane += std::string(k ? "," : "") + R"({"family": "0x01", "serial": ")" +
            std::to_string(0x5B00 + k) + R"(", "vane_position": )" + std::to_string(k) + "}";
    vane_ini += rom_text(rom_of(0x01, 0x5B00 + k)) + "\n";
  }
  return {"switch method",
          R"({"environment": {"temperature": 21.5, "wind_speed": 12, "wind_direction": 11},
              "devices": [{"family": "0x10", "serial": "0x5B01"},
                          {"family": "0x1D", "serial": "0x5B01"},
                          {"family": "0x12", "serial": "0x5B01", "branches": {"B": [)" +
              vane + "]}}],",
          vane_ini + rom_text(rom_of(0x12, 0x5B01)) + "\n" + rom_text(rom_of(0x10, 0x5B01)) + "\n" +
              rom_text(rom_of(0x1D, 0x5B01)) + "\n0\n",
          11};
}

class WeatherOnNoisyLine : public testing::TestWithParam<Station (*)()> {};

TEST_P(WeatherOnNoisyLine, RecordsAgreeWithTheWeatherAndFailedPassesSayWhy) {
  const Station station = GetParam()();
  // Real timing: in fast timing the simulated time skips over slots, so a pass that
  // searches again (retries) puts the anemometer's clock ahead of the station's.
  NoisyRun noisy(station.scenario + LINE_FAULTS + "}", "weather_station", station.ini,
                 test_support::Timing::real);
  ASSERT_FALSE(noisy.sim.pty_path().empty());
  ASSERT_TRUE(noisy.process->wait_for("The Found Weather Station\n", 60s)) << noisy.process->out();
  // Each pass ends with a record line or a failure message; about two seconds each.
  const std::regex record(R"(^\d\d:\d\d:\d\d,( *-?\d+\.\d), (\d\d),( *\d+\.\d)$)");
  const std::size_t passes = scaled(14);
  const std::size_t head = noisy.process->count("\n");
  const auto deadline = std::chrono::steady_clock::now() + scaled(120s);
  while (std::chrono::steady_clock::now() < deadline &&
         noisy.process->count("\n") < head + passes) {
    noisy.process->wait_for("\x01", 250ms);
  }
  const std::string out = noisy.run("The Found Weather Station\n", 1, 1s, 0);
  const std::string body = out.substr(out.find("The Found Weather Station\n") + 26);

  // The messages a failed pass may print (station readings); anything else in the
  // body must be a record line that agrees with the world.
  const std::vector<std::string> messages = {"Error reading counter, verify device present:",
                                             "Error reading temperature, verify device present:",
                                             "Error on setting up the switch",
                                             "Failed to close channel B",
                                             "Error reading channel, verify device present: ",
                                             "<< CTRL-C key abort >>",
                                             "Closing port "};
  std::size_t good = 0, failed = 0, no_direction = 0;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find('\n', at);
    const std::string text = body.substr(at, end - at);
    at = end == std::string::npos ? body.size() : end + 1;
    if (text.empty()) continue;
    std::smatch m;
    if (std::regex_match(text, m, record)) {
      EXPECT_NEAR(std::stod(m[1]), 70.7, 0.15) << text;
      const int direction = std::stoi(m[2]);
      if (direction == 16) {
        ++no_direction;
      } else {
        EXPECT_EQ(direction, station.direction) << text;
      }
      EXPECT_NEAR(std::stod(m[3]), 12.0, 1.2) << text;
      ++good;
      continue;
    }
    const bool known = std::any_of(messages.begin(), messages.end(), [&](const std::string& s) {
      return text.rfind(s, 0) == 0 || text.find(s) != std::string::npos;
    });
    EXPECT_TRUE(known) << station.name << ": unexpected line [" << text << "]";
    if (text.rfind("Error", 0) == 0) ++failed;
  }
  const test_support::WeatherTruth truth{test_support::exactly(21.5), {station.direction},
                                         test_support::exactly(12.0)};
  const test_support::CheckResult checked = test_support::check_weather(body, truth);
  EXPECT_TRUE(checked.wrong.empty()) << describe(checked);
  std::printf("weather_station (%s): %zu records (%zu without direction), %zu failure messages\n",
              station.name, good, no_direction, failed);
  EXPECT_GE(good, passes / 2) << body;
}

INSTANTIATE_TEST_SUITE_P(Methods, WeatherOnNoisyLine,
                         testing::Values(&atod_station, &switch_station),
                         [](const auto& info) { return info.index == 0 ? "Atod" : "Switch"; });

}  // namespace
