/*
 * Finds weather records in console output by one pattern, and polls a running program until enough
 * of them have appeared. The pattern includes the line feed, so a half-printed record is not
 * counted.
 */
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
    // Drops the line feed that the pattern matched.
    line.pop_back();
    found.push_back({line, std::stod(m[1]), std::stoi(m[2]), std::stod(m[3])});
  }
  return found;
}

bool wait_for_printed_records(Process& program, std::size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so records already printed succeed even with a zero
  // timeout.
  while (printed_records(program.out()).size() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    program.wait_for("\x01never\x01", std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace test_support
