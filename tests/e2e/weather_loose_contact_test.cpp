// weather_station with a temperature sensor on a loose contact, and with air that
// really is at 85 °C. A parasite-powered sensor that loses its contact comes back
// with its power-on scratchpad, which reads 85 °C (185.0 °F): no record may show it
// unless the air is that warm.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::examples_path;
using test_support::exited_with;
using test_support::file_text;
using test_support::PrintedRecord;
using test_support::printed_records;
using test_support::Process;
using test_support::WeatherStationRun;
using test_support::Timing;

constexpr const char* TEMPERATURE_ERROR = "Error reading temperature";

// The devices of the example station of that method, in a scenario of steady wind
// and the given temperature and events.
std::string station_scenario(const std::string& example, const std::string& temperature,
                             const std::string& events) {
  const std::string text = file_text(examples_path(example));
  const auto from = text.find(R"("devices")");
  const auto until = text.find("\n  ],", from);
  if (from == std::string::npos || until == std::string::npos) return "";
  return "{" + text.substr(from, until + 4 - from) + R"(,
  "environment": {"temperature": )" + temperature +
         R"(, "wind_speed": 10.0, "wind_direction": 6},
  "events": [)" + events + "]}";
}

// The thermometer's contact opens for open_ms every period_s seconds during the first
// 6 s of every 10 s (from 2 s on, after the setup), and holds for the other 4 s: the
// faulty stretches hit both conversions of a reading, the quiet ones let readings
// through, so a run that prints nothing fails.
std::string loose_contact_events(double period_s, double open_ms, double until_s) {
  std::string events;
  char line[160];
  for (int k = 0;; ++k) {
    const double at = 2.0 + k * period_s;
    if (at >= until_s) break;
    if (std::fmod(at, 10.0) >= 6.0) continue;
    std::snprintf(line, sizeof line,
                  R"(%s{"at": %.3f, "name": "thermometer", "action": "leave"},)"
                  R"({"at": %.3f, "name": "thermometer", "action": "return"})",
                  events.empty() ? "" : ",\n    ", at, at + open_ms / 1000.0);
    events += line;
  }
  return events;
}

// Runs the station until it has printed `records` records (or the time is up), stops
// it and returns its output.
std::string run_station(WeatherStationRun& station, std::size_t records, std::chrono::seconds timeout) {
  Process& program = *station.program;
  EXPECT_TRUE(test_support::wait_for_printed_records(program, records, timeout)) << program.out();
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
  return program.out();
}

std::size_t count_of(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

struct ContactCase {
  const char* name;
  const char* example;  // scenario and ini.txt of the method
  double period_s;
  double open_ms;
};

void PrintTo(const ContactCase& c, std::ostream* os) { *os << c.name; }

class LooseContact : public ::testing::TestWithParam<ContactCase> {};

TEST_P(LooseContact, NeverPrintsThePowerOnValue) {
  const ContactCase& c = GetParam();
  const std::string example = c.example;
  const std::string json =
      station_scenario(example + ".json", "22.5", loose_contact_events(c.period_s, c.open_ms, 120.0));
  ASSERT_FALSE(json.empty());
  WeatherStationRun station(json, file_text(examples_path(example + ".ini.txt")), Timing::real);
  const std::string out = run_station(station, 5, 80s);

  test_support::WeatherTruth truth;
  truth.temperature_c = test_support::exactly(22.5);
  truth.directions = {6};
  truth.wind_mph = test_support::exactly(10.0);
  const test_support::CheckResult result = test_support::check_weather(out, truth);
  EXPECT_TRUE(result.wrong.empty()) << test_support::describe(result) << "\n" << out;
  const std::vector<PrintedRecord> records = printed_records(out);
  EXPECT_GE(records.size(), 5u) << out;
  for (const PrintedRecord& r : records) EXPECT_NE(r.fahrenheit, 185.0) << r.line;
  // The contact did hit readings: the faulty stretches give no temperature.
  EXPECT_GT(count_of(out, TEMPERATURE_ERROR), 0u) << out;
  std::printf("%s: %zu records, %zu temperature failures; %s\n", c.name, records.size(),
              count_of(out, TEMPERATURE_ERROR), test_support::describe(result).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    WeatherStation, LooseContact,
    ::testing::Values(ContactCase{"atod_2ms_every_0_9s", "weather_ad", 0.9, 2.0},
                      ContactCase{"atod_50ms_every_0_4s", "weather_ad", 0.4, 50.0},
                      ContactCase{"switch_2ms_every_0_9s", "weather_switch", 0.9, 2.0},
                      ContactCase{"switch_50ms_every_0_4s", "weather_switch", 0.4, 50.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Air that warms through 85 °C and stays there a while: the power-on value is then the
// true temperature and is printed, reading after reading, without a failure.
TEST(WeatherStationTemperature, ReadsTrueEightyFiveDegrees) {
  const std::string json = station_scenario(
      "weather_ad.json", R"({"points": [[0, 83.0], [12, 85.0], [26, 85.0], [40, 87.0]]})", "");
  ASSERT_FALSE(json.empty());
  WeatherStationRun station(json, file_text(examples_path("weather_ad.ini.txt")), Timing::real);
  const std::string out = run_station(station, 16, 60s);

  test_support::WeatherTruth truth;
  truth.temperature_c = {83.0, 87.0};
  truth.directions = {6};
  truth.wind_mph = test_support::exactly(10.0);
  const test_support::CheckResult result = test_support::check_weather(out, truth);
  EXPECT_TRUE(result.wrong.empty()) << test_support::describe(result) << "\n" << out;
  EXPECT_EQ(count_of(out, TEMPERATURE_ERROR), 0u) << out;
  const std::vector<PrintedRecord> records = printed_records(out);
  std::size_t at_85 = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    at_85 += records[i].fahrenheit == 185.0;
    // The air only warms; one step of the sensor (1/16 °C) and of the printing allowed.
    if (i > 0) EXPECT_GE(records[i].fahrenheit, records[i - 1].fahrenheit - 0.2) << out;
  }
  EXPECT_GE(at_85, 3u) << out;
}

}  // namespace
