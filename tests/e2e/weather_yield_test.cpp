// weather_station on a noisy line keeps its records: what the line damaged is tried
// again within the pass, and the setup keeps what it found. Fixed seeds, reply bytes
// corrupted and lost at 1e-3 and 1e-2 each; every record judged by the truth checker,
// the yield (records per pass, and records with a direction per pass) held a margin
// below its goal for the seeds' noise. On a clean line a reading costs the exchanges it
// cost before.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"
#include "support/weather_passes.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::count_weather_passes;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::Timing;
using test_support::WeatherPasses;

// The vane at 7 lies between two switch-method chips, the harder case for the search.
std::string scenario(bool by_switch, double rate, int seed) {
  std::string json = R"({"devices": [)" + (by_switch ? test_support::switch_station_devices() : std::string(test_support::ATOD_STATION_DEVICES)) +
                     R"(], "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": )" +
                     std::to_string(by_switch ? 7 : 6) + "}";
  if (rate > 0)
    json += R"(, "faults": {"corrupt_rate": )" + std::to_string(rate) + R"(, "loss_rate": )" +
            std::to_string(rate) + R"(, "seed": )" + std::to_string(seed) + "}";
  return json + "}";
}

struct Station : test_support::WeatherStationRun {
  Station(bool by_switch, double rate, int seed, Timing timing,
          const std::vector<std::string>& sim_options = {})
      : WeatherStationRun(scenario(by_switch, rate, seed),
                          by_switch ? test_support::SWITCH_STATION_INI : test_support::ATOD_STATION_INI,
                          timing, sim_options) {}
};

// Runs until the output shows `passes` passes (or the time is up), then stops the program.
WeatherPasses run_passes(Process& program, std::size_t passes, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count_weather_passes(program.out()).passes < passes &&
         std::chrono::steady_clock::now() < until)
    program.wait_for("\x01never\x01", 100ms);
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), exited_with(0)) << program.out();
  return count_weather_passes(program.out());
}

std::string wrong_records(const std::string& out, int direction, bool check_speed) {
  test_support::WeatherTruth truth;
  truth.temperature_c = test_support::exactly(22.5);
  truth.directions = {direction};
  truth.wind_mph = check_speed ? test_support::exactly(10.0) : test_support::TrueRange{0.0, 1e6};
  std::string all;
  for (const std::string& l : test_support::check_weather_output(out, truth)) all += l + "\n";
  return all;
}

struct YieldCase {
  const char* name;
  bool by_switch;
  double rate;
  int seed;
  std::size_t passes;
  // Real timing paces the line and lets the wind speed be judged: a counter read again
  // must not stretch the interval the speed is taken over.
  Timing timing;
  double records;  // the least yield asserted: the goal less a margin
  double with_direction;
};

class WeatherYield : public ::testing::TestWithParam<YieldCase> {};

// Goals: 0.99 at 1e-3; 0.90 at 1e-2 (0.85 with a direction). A pass costs two seconds
// whatever the timing (the sensor's conversions), so the runs are short and the margins
// wide; scripts/soak runs them longer.
TEST_P(WeatherYield, KeepsItsRecordsAndNoneIsWrong) {
  const YieldCase& c = GetParam();
  Station station(c.by_switch, c.rate, c.seed, c.timing);
  Process& program = *station.program;
  ASSERT_TRUE(program.wait_for("The Found Weather Station\n", 60s)) << program.out();
  const WeatherPasses got = run_passes(program, c.passes, 90s);
  const std::string out = program.out();
  EXPECT_EQ(wrong_records(out, c.by_switch ? 7 : 6, c.timing == Timing::real), "") << out;
  std::printf("%s: %zu passes, %zu records (yield %.3f), %zu with a direction (%.3f)\n", c.name,
              got.passes, got.records, got.yield(), got.records_with_direction,
              got.direction_yield());
  EXPECT_GE(got.passes, c.passes) << out;
  EXPECT_GE(got.yield(), c.records) << out;
  EXPECT_GE(got.direction_yield(), c.with_direction) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Noise, WeatherYield,
    ::testing::Values(YieldCase{"atod_1e3", false, 1e-3, 7, 12, Timing::fast, 0.91, 0.91},
                      YieldCase{"switch_1e3", true, 1e-3, 7, 12, Timing::fast, 0.91, 0.91},
                      YieldCase{"atod_1e2", false, 1e-2, 7, 14, Timing::real, 0.78, 0.71},
                      YieldCase{"switch_1e2", true, 1e-2, 7, 14, Timing::fast, 0.78, 0.71}),
    [](const auto& info) { return std::string(info.param.name); });


// The setup on a line at 1e-2: each attempt keeps what the ones before found, so nearly
// every seed ends with a whole station (goal: 99 of 100 seeds; scripts/soak runs 100).
// A/D and switch stations from their files, and A/D stations found on the bus, whose
// new ini.txt must name the right chips. Every "Station setup failed" names a reason.
TEST(WeatherSetupOnNoisyLine, KeepsWhatItFoundAndCompletes) {
  constexpr int SEEDS = 21;
  struct Run {
    int seed;
    bool by_switch, from_bus;
    std::unique_ptr<test_support::WeatherStationRun> run;
  };
  std::vector<Run> runs;
  for (int seed = 1; seed <= SEEDS; ++seed) {
    const int kind = seed % 3;  // 0: switch file, 1: A/D file, 2: A/D found on the bus
    const bool by_switch = kind == 0, from_bus = kind == 2;
    const char* ini = by_switch ? test_support::SWITCH_STATION_INI
                                : (from_bus ? "" : test_support::ATOD_STATION_INI);
    runs.push_back({seed, by_switch, from_bus,
                    std::make_unique<test_support::WeatherStationRun>(
                        scenario(by_switch, 1e-2, 100 + seed), ini, Timing::fast)});
  }
  std::vector<bool> found;
  for (Run& r : runs) found.push_back(r.run->program->wait_for("The Found Weather Station\n", 30s));
  for (Run& r : runs) r.run->program->send_signal(SIGTERM);
  int complete = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    SCOPED_TRACE("seed " + std::to_string(100 + r.seed));
    Process& program = *r.run->program;
    complete += found[i];
    EXPECT_TRUE(program.wait_exit(30s).has_value());
    const std::string out = program.out();
    for (std::size_t at = out.find("Station setup failed"); at != std::string::npos;
         at = out.find("Station setup failed", at + 1))
      EXPECT_EQ(out.compare(at, 22, "Station setup failed: "), 0) << out;
    if (found[i] && r.from_bus) {
      EXPECT_EQ(test_support::file_text(r.run->dir.path() + "/ini.txt"),
                test_support::ATOD_STATION_INI);
    }
    if (!found[i]) std::printf("seed %d: no station\n%s\n", 100 + r.seed, out.c_str());
  }
  std::printf("setup at 1e-2: %d of %d seeds complete\n", complete, SEEDS);
  EXPECT_GE(complete, SEEDS - 1);
}

// The simulator's count of the host's writes (one per exchange), asked for afresh.
long long exchanges_so_far(SimulatorProcess& sim, const std::string& counters) {
  const auto value = [&](const std::string& name) {
    const std::string text = test_support::file_text(counters);
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1LL : std::atoll(text.c_str() + at + name.size() + 2);
  };
  const long long before = value("snapshot");
  sim.process().send_signal(SIGUSR1);
  for (int k = 0; k < 100 && value("snapshot") == before; ++k) std::this_thread::sleep_for(20ms);
  return value("writes");
}

// On a clean line the retries cost nothing: a reading takes the exchanges it took
// before (10 for the A/D method, 13 for the switch method with the vane between two
// chips). Counted between records, a few exchanges into the next pass each time (the
// sensor's first conversion), over six passes; the counting point wanders by an
// exchange or so, hence the tolerance.
struct CleanCase {
  const char* name;
  bool by_switch;
  double per_reading;
};

class WeatherYieldCleanLine : public ::testing::TestWithParam<CleanCase> {};

TEST_P(WeatherYieldCleanLine, ExchangesPerReadingAreUnchanged) {
  const CleanCase& c = GetParam();
  constexpr std::size_t READINGS = 6;
  TempDir counters_dir;
  const std::string counters = counters_dir.path() + "/counters.txt";
  Station station(c.by_switch, 0.0, 1, Timing::real, {"--counters", counters});
  Process& program = *station.program;
  ASSERT_TRUE(test_support::wait_for_printed_records(program, 2, 40s)) << program.out();
  std::this_thread::sleep_for(400ms);
  const long long first = exchanges_so_far(station.sim, counters);
  ASSERT_TRUE(test_support::wait_for_printed_records(program, 2 + READINGS, 40s)) << program.out();
  std::this_thread::sleep_for(400ms);
  const long long last = exchanges_so_far(station.sim, counters);
  const double per = double(last - first) / READINGS;
  std::printf("%s: %.2f exchanges per reading\n", c.name, per);
  EXPECT_GT(first, 0);
  EXPECT_NEAR(per, c.per_reading, 0.4);
}

INSTANTIATE_TEST_SUITE_P(Counters, WeatherYieldCleanLine,
                         ::testing::Values(CleanCase{"atod", false, 10.0},
                                           CleanCase{"switch", true, 13.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
