#pragma once
// The two weather stations the process tests run against tessel_sim (an A/D-method one
// and a switch-method one with its eight vane chips), their ini.txt, and a
// weather_station process on one of them in its own working directory.

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"

namespace test_support {

inline constexpr const char* ATOD_STATION_DEVICES = R"(
    {"name": "thermometer", "family": "0x10", "serial": "0x000801E5A001"},
    {"name": "anemometer", "family": "0x1D", "serial": "0x00000005A001"},
    {"name": "vane", "family": "0x20", "serial": "0x0000000AA001", "wind_vane": true})";
inline constexpr const char* ATOD_STATION_INI =
    "F00000000AA00120\nEA000801E5A00110\n4600000005A0011D\n0\n";

inline std::string switch_station_devices() {
  std::string vanes;
  for (int k = 0; k < 8; ++k) {
    vanes += std::string(k ? ",\n" : "") + R"({"family": "0x01", "serial": "0x00000738B00)" +
             std::to_string(k) + R"(", "vane_position": )" + std::to_string(k) + "}";
  }
  return R"(
    {"name": "thermometer", "family": "0x10", "serial": "0x000801E5B001"},
    {"name": "anemometer", "family": "0x1D", "serial": "0x00000005B001"},
    {"name": "vane switch", "family": "0x12", "serial": "0x00000005B773",
     "branches": {"B": [)" + vanes + "]}}";
}
inline constexpr const char* SWITCH_STATION_INI =
    "5C00000738B00001\n6B00000738B00101\n3200000738B00201\n0500000738B00301\n"
    "8000000738B00401\nB700000738B00501\nEE00000738B00601\nD900000738B00701\n"
    "DF00000005B77312\n96000801E5B00110\n3A00000005B0011D\n0\n";

// The A/D station under weather that does not change, as a scenario file's text, and
// what each of its records must show.
inline const std::string STEADY_AD_STATION =
    std::string(R"({"devices": [)") + ATOD_STATION_DEVICES +
    R"(], "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": 6}})";
inline WeatherTruth steady_ad_truth() {
  WeatherTruth truth;
  truth.temperature_c = exactly(22.5);
  truth.directions = {6};
  truth.wind_mph = exactly(10.0);
  return truth;
}

// weather_station on the scenario `json` (its text), with `ini` as ini.txt (none when
// empty).
struct WeatherStationRun {
  WeatherStationRun(const std::string& json, const std::string& ini, Timing timing,
                    const std::vector<std::string>& sim_options = {})
      : sim(dir.write("station.json", json), timing, sim_options) {
    if (!ini.empty()) dir.write("ini.txt", ini);
    program = std::make_unique<Process>(bin_path("weather_station"),
                                        std::vector<std::string>{sim.pty_path()},
                                        ProcessOptions{dir.path(), "", false});
  }
  TempDir dir;
  SimulatorProcess sim;
  std::unique_ptr<Process> program;
};

// Every record against the steady weather of these stations (22.5 C, 10 mph): the
// temperature, the vane's direction or 16 (not known), and, with real timing, the wind
// speed (fast timing's clock runs ahead). The wrong lines, one each; empty when none.
inline std::string wrong_weather_records(const std::string& out, int direction, bool check_speed) {
  WeatherTruth truth;
  truth.temperature_c = exactly(22.5);
  truth.directions = {direction};
  truth.wind_mph = check_speed ? exactly(10.0) : TrueRange{0.0, 1e6};
  std::string all;
  for (const std::string& l : check_weather_output(out, truth)) all += l + "\n";
  return all;
}

}  // namespace test_support
