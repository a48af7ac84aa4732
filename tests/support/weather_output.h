#pragma once
// weather_station's record lines as a test reads them back from its output.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/process.h"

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

}  // namespace test_support
