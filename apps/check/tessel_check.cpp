// tessel_check: what stands between the user and a working bus on one port, each
// finding with the command that fixes it.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/check_bus.h"
#include "check/check_report.h"
#include "check/check_system.h"
#include "common/program.h"
#include "link/adapter.h"

namespace {

constexpr PortNumber PORT = 0;
// The help text in main spells this status out as 2, so the two must change together. It equals
// PROGRAM_EXIT_SETUP_FAILED, which this program does not use.
constexpr int CHECK_EXIT_BLOCKED = 2;
constexpr int SECONDS_DEFAULT = 2;
constexpr int SECONDS_MAX = 60;

// A whole number of seconds from 1 to SECONDS_MAX; 0 for anything else.
int parse_seconds(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "5s" stops at the 's' and "" yields no digits, so both give 0. A number too large for long is
  // clamped by strtol and then fails the range test, which also keeps the cast from narrowing. 0
  // can mark an error because it lies outside the range.
  if (end == text || *end != '\0' || value < 1 || value > SECONDS_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  // Not const: parsing stores each given value here through the span in info. The code below reads
  // the entries by position, so their order matters.
  ProgramOption options[] = {
      {"json", nullptr, "print the findings as one JSON object instead of text"},
      {"seconds", "N", "read each chip for N seconds (1 to 60, default 2; 30 in all\n"
                       "at most) to measure the line's check-code failures"},
  };
  const ProgramInfo info = {
      "tessel_check",
      "Checks what stands between you and a working Tessel Net on PORT: the device\n"
      "file and where it links to, its owner, group and mode and whether you have\n"
      "that group, ModemManager or brltty holding or probing it, the converter's\n"
      "driver and latency timer, the KT139B adapter, the bus (shorted, empty, the\n"
      "chips by family, parasite power) and the line's check-code failures per\n"
      "1,000 exchanges for each chip. Each finding comes with the command that\n"
      "fixes it.",
      "  0  nothing stands in the way (warnings and notes may have been printed)\n"
      "  1  wrong arguments\n"
      "  2  a finding blocks the use of the port or the bus (BLOCKS, or \"blocking\")\n"
      PROGRAM_COMMON_EXIT_STATUSES,
      options};
  const char* port_name = program_port_argument(argc, argv, info);
  if (!port_name) program_usage_exit(PROGRAM_EXIT_USAGE_OR_PORT);
  // An option without an argument gets "" when given, so the test is for a null pointer, not for
  // text.
  const bool json = options[0].value != nullptr;
  int seconds = SECONDS_DEFAULT;
  if (options[1].value) {
    seconds = parse_seconds(options[1].value);
    if (seconds == 0) {
      std::fprintf(stderr, "tessel_check: --seconds takes a whole number from 1 to %d, not '%s'\n", SECONDS_MAX,
                   options[1].value);
      return PROGRAM_EXIT_USAGE_OR_PORT;
    }
  }

  check::Report report;
  report.port_name = port_name;
  const bool exists = check::check_port(report);
  if (exists) check::check_access(report);
  // Runs even when the port is missing, unlike the access and driver checks.
  check::check_processes(report);
  if (exists && report.character_device) check::check_driver(report);

  bool attached = false;
  // access is tested before it is dereferenced, since check_access is skipped for a missing port.
  if (report.character_device && report.access && report.access->read_write) {
    attached = check::check_adapter(report, PORT);
    if (attached) {
      check::check_bus(report, PORT);
      // Follows check_bus because it depends on the chips found there; an empty bus has none to
      // measure.
      if (!report.chips.empty()) check::check_line(report, PORT, seconds);
    }
  } else {
    report.add(check::Severity::note, "adapter", "not looked for: the port cannot be opened (see above)");
  }

  if (json) {
    check::print_json(report);
    // A stop notice would break the JSON: the port is released without one.
    if (attached) port_detach(PORT);
  } else {
    check::print_human(report);
    if (attached) program_release(PORT);
  }
  // Taken after all printing, since its flush can reveal a failed write. That failure returns 3
  // even when a finding blocks, because the report may not have reached its reader.
  const int status = program_exit_status();
  if (status != PROGRAM_EXIT_NORMAL) return status;
  return report.blocked() ? CHECK_EXIT_BLOCKED : PROGRAM_EXIT_NORMAL;
}
