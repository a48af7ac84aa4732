#pragma once
// The truth checker: parses a program's whole console output and compares every value
// it printed with what the simulated world really held (the scenario's configured
// voltages, temperatures, humidity, switch states and numbers), within what the chips'
// resolution and the printing allow. A value is right, visibly a failure (the program's
// own failure texts, or a documented "none" such as direction 16), or wrong; a test
// wants no wrong one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/types.h"

namespace test_support {

// Every value from low to high was true at some time of the run (a constant: both equal).
struct TrueRange {
  double low = 0.0;
  double high = 0.0;
};
TrueRange exactly(double value);

struct CheckResult {
  std::size_t values = 0;                // printed values judged (each number counts)
  std::size_t failures = 0;              // failure lines the program printed
  std::size_t passes = 0;                // readings or passes seen
  std::size_t passes_without_value = 0;  // of those, the ones that printed no value
  std::size_t incomplete = 0;            // passes with some but not all values (bus_scan)
  std::vector<std::string> wrong;        // each wrong line, with what was true
};
// "values 12, failures 1, passes 7 (2 without a value), 0 wrong" and the wrong lines.
std::string describe(const CheckResult& result);

// ---------------------------------------------------------------- weather_station
// Record lines "HH:MM:SS, TF, DD, MPH": the temperature in degrees F, the direction
// (0-15, or 16 when none was found, which is always allowed) and the wind speed.
struct WeatherTruth {
  TrueRange temperature_c;
  std::vector<int> directions;  // the vane's true directions over the run
  TrueRange wind_mph;
  // Fast timing lets simulated time run ahead of the host's clock; the counter counts
  // in half-mph steps per second.
  double wind_slack_mph = 1.2;
};
// The wrong lines of a weather station's output (empty: every record is true). Lines
// that are not records are the station's messages and are not judged here.
std::vector<std::string> check_weather_output(const std::string& out, const WeatherTruth& truth);
// The same, with counts: values (three per record, two with direction 16), failure
// lines ("Error ..." and the switch method's texts), passes = records + failed passes.
CheckResult check_weather(const std::string& out, const WeatherTruth& truth);

// ---------------------------------------------------------------- atod_test
struct ConverterTruth {
  RomNumber rom;
  std::array<double, 4> volts;  // channels A-D
};
// Every "\n\n" + number block of the loop: four voltages within one 8-bit step of the
// inputs on the 5.12 V range, or the program's error lines, never voltages after a
// failed conversion and never a converter that is not on the bus.
CheckResult check_atod_output(const std::string& out, const std::vector<ConverterTruth>& truth);

// ---------------------------------------------------------------- humidity_test
struct HumiditySensorTruth {
  double supply_volts = 5.0;
  double pin_volts = -1.0;  // >= 0: a fixed voltage on the A/D pin instead of the sensor
};
struct HumidityTruth {
  TrueRange temperature_c;
  TrueRange humidity;  // %RH
  std::vector<HumiditySensorTruth> sensors;
};
// Every block of four numbers: supply (as clamped to 4.0-5.8 V), output, temperature and
// humidity, each true for one of the sensors, and the humidity the program's formula
// gives for them. "Error reading humidity sensor" lines are failures.
CheckResult check_humidity_output(const std::string& out, const HumidityTruth& truth);

// ---------------------------------------------------------------- bus_scan
// Every number printed is on the bus, numbered from 1, in search order, none twice in
// a pass. `in_search_order`: the bus's numbers sorted as the search finds them.
CheckResult check_bus_scan_output(const std::string& out,
                                  const std::vector<RomNumber>& in_search_order);

// The line with a device list (a coupler's branch, switch_test's menu) that no two
// searches agreed on.
inline constexpr const char* LIST_MAYBE_INCOMPLETE =
    "Some devices may be missing: no two searches of the Tessel Network agreed.";

// ---------------------------------------------------------------- switch_test
struct SwitchTruth {
  RomNumber rom;
  int channels = 2;
  bool supply = false;
  bool level_a_high = true;  // what the outside holds an off pin at
  bool level_b_high = true;
};
// The menu lists only switches on the bus, and all of them unless it says it may be
// incomplete; after each pick the state text says both
// channels are off with the true supply, channel count and pin levels (activity
// latches are not judged). "Switch not set" or "Switch not read" mark a failed pick.
CheckResult check_switch_output(const std::string& out, const std::vector<SwitchTruth>& truth);

// ---------------------------------------------------------------- addr_switch_test
struct AddrSwitchTruth {
  RomNumber rom;
  bool line_high = true;  // the output's level while the transistor is off
};
// Each device line names a switch on the bus; active reads low, not active reads the
// line's level.
CheckResult check_addr_switch_output(const std::string& out,
                                     const std::vector<AddrSwitchTruth>& truth);

// ---------------------------------------------------------------- coupler_test
struct CouplerTruth {
  std::vector<RomNumber> main;  // behind each branch, in search order
  std::vector<RomNumber> aux;
};
// Each branch list holds only that branch's devices, numbered from 1, in search order,
// and all of them unless it says that it may be incomplete (then it counts as a failure,
// and as incomplete or without a value when short).
CheckResult check_coupler_output(const std::string& out, const CouplerTruth& truth);

// ---------------------------------------------------------------- sha_eeprom_test
// Choice 1 (read memory) in the order of `addresses`: each read prints the 32 bytes from
// its address on as `memory` holds them (bytes past its end are not judged), or "READ
// DIDN'T WORK". passes: the reads; values: the bytes judged.
CheckResult check_sha_read_output(const std::string& out, const std::vector<std::uint8_t>& memory,
                                  const std::vector<std::uint16_t>& addresses);

}  // namespace test_support
