#include "support/weather_output.h"

#include <regex>

namespace test_support {

namespace {

// Time of day, temperature (F), direction, speed (MPH).
const std::regex RECORD_LINE(R"(\d\d:\d\d:\d\d,( *-?\d+\.\d), (\d\d),( *\d+\.\d)\n)");

}  // namespace

std::vector<PrintedRecord> printed_records(const std::string& out) {
  std::vector<PrintedRecord> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), RECORD_LINE); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    std::string line = m.str();
    line.pop_back();
    found.push_back({line, std::stod(m[1]), std::stoi(m[2]), std::stod(m[3])});
  }
  return found;
}

bool wait_for_printed_records(Process& program, std::size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (printed_records(program.out()).size() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    program.wait_for("\x01never\x01", std::chrono::milliseconds(100));
  }
  return true;
}

StationProcess::StationProcess(const std::string& scenario_json, const std::string& ini_text,
                               Timing timing)
    : sim(dir.write("station.json", scenario_json), timing) {
  if (!ini_text.empty()) dir.write("ini.txt", ini_text);
  program = std::make_unique<Process>(bin_path("weather_station"), std::vector<std::string>{sim.pty_path()},
                                      ProcessOptions{dir.path(), "", false});
}

const char* const STEADY_AD_STATION = R"({"devices": [
  {"name": "thermometer", "family": "0x10", "serial": "0x000801E5A001"},
  {"name": "anemometer", "family": "0x1D", "serial": "0x00000005A001"},
  {"name": "vane", "family": "0x20", "serial": "0x0000000AA001", "wind_vane": true}],
 "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": 6}})";

WeatherTruth steady_ad_truth() {
  WeatherTruth truth;
  truth.temperature_c = exactly(22.5);
  truth.directions = {6};
  truth.wind_mph = exactly(10.0);
  return truth;
}

}  // namespace test_support
