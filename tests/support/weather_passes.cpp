#include "support/weather_passes.h"

#include <regex>
#include <sstream>

namespace test_support {

namespace {

// The step of a pass a message comes from, in the pass's order; -1: not a message.
int step_of(const std::string& line, bool after_blank) {
  const auto starts = [&](const char* text) { return line.rfind(text, 0) == 0; };
  if (starts("Error reading counter")) return after_blank ? 0 : 5;  // the first one has "\n" ahead
  if (starts("Error reading temperature")) return 1;
  if (starts("Error on setting up the switch")) return 2;
  if (starts("Error reading channel")) return 3;
  if (starts("Failed to close channel B")) return 4;
  return -1;
}

bool withholds_record(int step) { return step == 0 || step == 1 || step == 5; }

}  // namespace

WeatherPasses count_weather_passes(const std::string& out) {
  static const std::regex record(R"(^\d\d:\d\d:\d\d,( *-?\d+\.\d), (\d\d),( *-?\d+\.\d)$)");
  WeatherPasses counted;
  int last_step = -1;       // of the messages since the last record or pass boundary
  bool withheld = false;    // one of them withholds a record
  const auto end_failed_pass = [&] {
    if (withheld) ++counted.passes;
    last_step = -1;
    withheld = false;
  };
  std::istringstream lines(out);
  std::string line, before;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, record)) {
      end_failed_pass();
      ++counted.passes;
      ++counted.records;
      if (std::stoi(m[2]) != 16) ++counted.records_with_direction;
    } else if (const int step = step_of(line, before.empty()); step >= 0) {
      if (step <= last_step) end_failed_pass();
      last_step = step;
      withheld = withheld || withholds_record(step);
    }
    before = line;
  }
  end_failed_pass();
  return counted;
}

}  // namespace test_support
