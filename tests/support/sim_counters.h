#pragma once
// The totals tessel_sim writes with --counters FILE (one "name value" line each, at its
// end and on SIGUSR1): for instance how many reply bytes a run's faults really lost
// ("lost"), when a run must show that the faults hit it although nothing failed.

#include <cstdint>
#include <sstream>
#include <string>

#include "support/process.h"

namespace test_support {

// The value of one counter in the file, 0 when the file or the name is missing.
inline std::uint64_t sim_counter(const std::string& path, const std::string& name) {
  std::istringstream in(file_text(path));
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == name) return value;
  return 0;
}

}  // namespace test_support
