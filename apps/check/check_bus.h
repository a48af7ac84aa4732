#pragma once
// The checks of tessel_check that talk to the adapter through the library: detection,
// the bus reset (short, nobody there), the chips by family, how the temperature
// sensors are powered, and the line quality per chip.

#include "check/check_report.h"

namespace check {

// Most chips listed; a bus with more is reported as such.
inline constexpr std::size_t CHIPS_MAX = 64;

// Detects the adapter on the port (attached on success; port_detach is the caller's).
bool check_adapter(Report& report, PortNumber port);
// The bus reset, the search and the power supply of the chips that report it.
void check_bus(Report& report, PortNumber port);
// The longest time all chips together are read for the line quality.
inline constexpr long LINE_TOTAL_MAX_MS = 30000;

// Check-coded reads, for `seconds` each, of every chip that has one (less each when
// that would take more than LINE_TOTAL_MAX_MS in all).
void check_line(Report& report, PortNumber port, int seconds);

}  // namespace check
