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


const auto wrong_records = test_support::wrong_weather_records;

struct YieldCase {
  const char* name;
  bool by_switch;
  double rate;
  // Real timing paces the line and lets the wind speed be judged: a counter read again
  // must not stretch the interval the speed is taken over.
  Timing timing;
  double records;  // the least yield asserted: the goal less a margin
  double with_direction;
};

// Goals: 0.99 at 1e-3; 0.90 at 1e-2 (0.85 with a direction). A pass costs two seconds
// whatever the timing (the sensor's conversions), so the four stations run at once, for
// ten passes each, with wide margins; scripts/soak runs them longer.
TEST(WeatherYield, KeepsItsRecordsAndNoneIsWrong) {
  constexpr std::size_t PASSES = 10;
  const YieldCase cases[] = {{"A/D at 1e-3", false, 1e-3, Timing::fast, 0.9, 0.9},
                             {"switch at 1e-3", true, 1e-3, Timing::fast, 0.9, 0.9},
                             {"A/D at 1e-2", false, 1e-2, Timing::real, 0.8, 0.7},
                             {"switch at 1e-2", true, 1e-2, Timing::fast, 0.8, 0.7}};
  std::vector<std::unique_ptr<Station>> stations;
  for (const YieldCase& c : cases)
    stations.push_back(std::make_unique<Station>(c.by_switch, c.rate, 7, c.timing));
  const auto until = std::chrono::steady_clock::now() + 90s;
  for (auto& s : stations) {
    Process& program = *s->program;
    while (count_weather_passes(program.out()).passes < PASSES &&
           std::chrono::steady_clock::now() < until)
      program.wait_for("\x01never\x01", 100ms);
    program.send_signal(SIGTERM);
  }
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const YieldCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Process& program = *stations[i]->program;
    EXPECT_EQ(program.wait_exit(30s), exited_with(0)) << program.out();
    const std::string out = program.out();
    const WeatherPasses got = count_weather_passes(out);
    EXPECT_EQ(wrong_records(out, c.by_switch ? 7 : 6, c.timing == Timing::real), "") << out;
    std::printf("%s: %zu passes, %zu records (yield %.3f), %zu with a direction (%.3f)\n", c.name,
                got.passes, got.records, got.yield(), got.records_with_direction,
                got.direction_yield());
    EXPECT_GE(got.passes, PASSES) << out;
    EXPECT_GE(got.yield(), c.records) << out;
    EXPECT_GE(got.direction_yield(), c.with_direction) << out;
  }
}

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
  // A seed whose first adapter detection fails never reaches the setup: counted apart.
  int complete = 0, attached = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    SCOPED_TRACE("seed " + std::to_string(100 + r.seed));
    Process& program = *r.run->program;
    complete += found[i];
    EXPECT_TRUE(program.wait_exit(30s).has_value());
    const std::string out = program.out();
    attached += out.find("Port opened: ") != std::string::npos;
    for (std::size_t at = out.find("Station setup failed"); at != std::string::npos;
         at = out.find("Station setup failed", at + 1))
      EXPECT_EQ(out.compare(at, 22, "Station setup failed: "), 0) << out;
    if (found[i] && r.from_bus) {
      EXPECT_EQ(test_support::file_text(r.run->dir.path() + "/ini.txt"),
                test_support::ATOD_STATION_INI);
    }
    if (!found[i]) std::printf("seed %d: no station\n%s\n", 100 + r.seed, out.c_str());
  }
  std::printf("setup at 1e-2: %d of %d seeds complete, %d past the first detection\n", complete,
              SEEDS, attached);
  EXPECT_GE(attached, SEEDS * 2 / 3);
  EXPECT_GE(complete, attached - 1);
}

// The simulator's count of the host's writes (one per exchange), asked for afresh.
long long exchanges_so_far(SimulatorProcess& sim, const std::string& counters) {
  const auto value = [&](const std::string& name) {
    const std::string text = "\n" + test_support::file_text(counters);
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
TEST(WeatherYieldCleanLine, ExchangesPerReadingAreUnchanged) {
  struct Case {
    const char* name;
    bool by_switch;
    double per_reading;
  };
  const Case cases[] = {{"A/D", false, 10.0}, {"switch", true, 13.0}};
  constexpr std::size_t READINGS = 5;
  constexpr auto INTO_THE_PASS = 400ms;
  TempDir counters_dir;
  struct Watched {
    std::string counters;
    std::unique_ptr<Station> station;
    std::size_t next_mark = 2;  // the records after which the count is taken
    std::chrono::steady_clock::time_point due{};
    std::vector<long long> counts;
  };
  std::vector<Watched> watched;
  for (const Case& c : cases) {
    Watched w;
    w.counters = counters_dir.path() + "/" + (c.by_switch ? "switch" : "atod") + ".txt";
    w.station = std::make_unique<Station>(c.by_switch, 0.0, 1, Timing::real,
                                          std::vector<std::string>{"--counters", w.counters});
    watched.push_back(std::move(w));
  }
  // Each station is counted the same time after its record, wherever the other one is.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (bool all_done = false; !all_done && std::chrono::steady_clock::now() < until;) {
    all_done = true;
    for (Watched& w : watched) {
      if (w.counts.size() == 2) continue;
      all_done = false;
      const auto now = std::chrono::steady_clock::now();
      if (w.due == std::chrono::steady_clock::time_point{} &&
          test_support::printed_records(w.station->program->out()).size() >= w.next_mark)
        w.due = now + INTO_THE_PASS;
      if (w.due != std::chrono::steady_clock::time_point{} && now >= w.due) {
        w.counts.push_back(exchanges_so_far(w.station->sim, w.counters));
        w.next_mark += READINGS;
        w.due = {};
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  for (std::size_t i = 0; i < watched.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(watched[i].counts.size(), 2u) << watched[i].station->program->out();
    const double per = double(watched[i].counts[1] - watched[i].counts[0]) / READINGS;
    std::printf("%s: %.2f exchanges per reading\n", cases[i].name, per);
    EXPECT_GT(watched[i].counts[0], 0);
    EXPECT_NEAR(per, cases[i].per_reading, 0.4);
  }
}

}  // namespace
