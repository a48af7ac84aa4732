#pragma once
// weather_station's record lines as a test reads them back from its output.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"

namespace test_support {

struct PrintedRecord {
  std::string line;  // the whole line, without its line feed
  double fahrenheit;
  int direction;     // 16: not known
  double mph;
};

// Every record line of the output, in order.
std::vector<PrintedRecord> printed_records(const std::string& out);
// Waits until the output holds at least count record lines.
bool wait_for_printed_records(Process& program, std::size_t count, std::chrono::milliseconds timeout);

// weather_station on tessel_sim serving the scenario (JSON text), in a working directory
// of its own that holds ini_text as "ini.txt" (no file when it is empty).
struct StationProcess {
  StationProcess(const std::string& scenario_json, const std::string& ini_text, Timing timing);
  TempDir dir;
  SimulatorProcess sim;
  std::unique_ptr<Process> program;
};

// The example A/D station's chips (examples/weather_ad.ini.txt) under weather that does
// not change, as a scenario file's text, and what each of its records must show.
extern const char* const STEADY_AD_STATION;
WeatherTruth steady_ad_truth();

}  // namespace test_support
