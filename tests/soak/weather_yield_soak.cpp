// weather_station's yield on a noisy line, at length (scripts/soak; not part of ctest):
// the setup at 1e-2 corruption and loss for 100 seeds, and stations of both methods at
// 1e-3 and 1e-2 with real timing for TESSEL_SOAK_SECONDS each, four seeds per method and
// rate at once. Every record judged by the truth checker (the wind speed too); the
// yields asserted at their goals.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/weather_passes.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

long soak_seconds() {
  const char* text = std::getenv("TESSEL_SOAK_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 60;
  return seconds > 10 ? seconds : 10;
}

std::string station_json(bool by_switch, double rate, int seed) {
  return R"({"devices": [)" + (by_switch ? switch_station_devices() : std::string(ATOD_STATION_DEVICES)) +
         R"(], "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": )" +
         std::to_string(by_switch ? 7 : 6) + R"(}, "faults": {"corrupt_rate": )" +
         std::to_string(rate) + R"(, "loss_rate": )" + std::to_string(rate) + R"(, "seed": )" +
         std::to_string(seed) + "}}";
}

const char* ini_of(bool by_switch) { return by_switch ? SWITCH_STATION_INI : ATOD_STATION_INI; }

// Goal: 99 of 100 seeds at 1e-2, with a third each of A/D files, switch files and A/D
// stations found on the bus.
TEST(WeatherYieldSoak, SetupCompletesOnNoisyLine) {
  constexpr int SEEDS = 100, AT_ONCE = 20;
  // The first adapter detection is tried again too: every seed counts.
  int complete = 0, attached = 0;
  for (int from = 1; from <= SEEDS; from += AT_ONCE) {
    std::vector<std::unique_ptr<WeatherStationRun>> runs;
    for (int seed = from; seed < from + AT_ONCE; ++seed) {
      const bool by_switch = seed % 3 == 0, from_bus = seed % 3 == 2;
      runs.push_back(std::make_unique<WeatherStationRun>(
          station_json(by_switch, 1e-2, 1000 + seed), from_bus ? "" : ini_of(by_switch),
          Timing::fast));
    }
    std::vector<bool> found;
    for (auto& r : runs) found.push_back(r->program->wait_for("The Found Weather Station\n", 30s));
    for (auto& r : runs) r->program->send_signal(SIGTERM);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_TRUE(runs[i]->program->wait_exit(30s).has_value());
      complete += found[i];
      attached += runs[i]->program->out().find("Port opened: ") != std::string::npos;
      if (!found[i]) std::printf("seed %zu: no station\n%s\n", from + i + 1000, runs[i]->program->out().c_str());
    }
  }
  std::printf("weather_station setup at 1e-2: %d of %d seeds complete (%d of them past the "
              "first adapter detection)\n", complete, SEEDS, attached);
  EXPECT_GE(complete * 100, SEEDS * 99);
}

// Goals: 0.99 records per pass at 1e-3 (with a direction too); 0.90 at 1e-2, 0.85 with a
// direction.
TEST(WeatherYieldSoak, RecordsPerPassOnNoisyLine) {
  struct Cell {
    const char* rate_name;
    double rate;
    bool by_switch;
    double goal, goal_with_direction;
  };
  const Cell cells[] = {{"1e-3", 1e-3, false, 0.99, 0.99}, {"1e-3", 1e-3, true, 0.99, 0.99},
                        {"1e-2", 1e-2, false, 0.90, 0.85}, {"1e-2", 1e-2, true, 0.90, 0.85}};
  constexpr int SEEDS = 4;
  std::vector<std::unique_ptr<WeatherStationRun>> runs;
  for (const Cell& c : cells)
    for (int seed = 1; seed <= SEEDS; ++seed)
      runs.push_back(std::make_unique<WeatherStationRun>(station_json(c.by_switch, c.rate, seed),
                                                         ini_of(c.by_switch), Timing::real));
  std::this_thread::sleep_for(std::chrono::seconds(soak_seconds()));
  for (auto& r : runs) r->program->send_signal(SIGTERM);
  std::printf("| line | method | passes | records | yield | with a direction | wrong |\n"
              "|---|---|---|---|---|---|---|\n");
  for (std::size_t k = 0; k < std::size(cells); ++k) {
    const Cell& c = cells[k];
    WeatherPasses sum;
    std::string wrong;
    for (int s = 0; s < SEEDS; ++s) {
      Process& program = *runs[k * SEEDS + s]->program;
      EXPECT_TRUE(program.wait_exit(30s).has_value());
      const std::string out = program.out();
      const WeatherPasses p = count_weather_passes(out);
      sum.passes += p.passes;
      sum.records += p.records;
      sum.records_with_direction += p.records_with_direction;
      wrong += wrong_weather_records(out, c.by_switch ? 7 : 6, true);
    }
    std::size_t wrong_count = 0;
    for (char ch : wrong) wrong_count += ch == '\n';
    std::printf("| %s corruption and loss | %s | %zu | %zu | %.3f | %.3f | %zu |\n", c.rate_name,
                c.by_switch ? "switch" : "A/D", sum.passes, sum.records, sum.yield(),
                sum.direction_yield(), wrong_count);
    EXPECT_EQ(wrong, "");
    EXPECT_GE(sum.yield(), c.goal) << c.rate_name << (c.by_switch ? " switch" : " A/D");
    EXPECT_GE(sum.direction_yield(), c.goal_with_direction)
        << c.rate_name << (c.by_switch ? " switch" : " A/D");
  }
}

}  // namespace
