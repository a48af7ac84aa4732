#pragma once
// What tessel_check found, kept until the end so that it can be printed for a person
// or as JSON. Every value here was checked; what could not be checked is absent
// (std::nullopt) and printed as such, never guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/types.h"

namespace check {

enum class Severity {
  ok,        // checked, and fine
  note,      // worth knowing, does not stand in the way
  warning,   // works, but worse than it could (slow, may be disturbed)
  blocking,  // stands between the user and a working bus
};

struct Finding {
  Severity severity;
  std::string topic;  // "port", "permission", "group", "processes", "driver", "adapter", "bus", "line"
  std::string text;
  std::string fix;  // the one command (or step) that fixes it; empty when none is needed
};

struct Access {
  std::string owner, group;  // names, or the numbers when the databases have none
  unsigned mode = 0;         // permission bits
  bool read_write = false;   // this process may open it for reading and writing
  std::optional<bool> in_group;         // the group database lists the user in the group
  std::optional<bool> group_in_effect;  // this login already has the group
};

struct Holder {
  long pid = 0;
  std::string name;                // its /proc comm
  std::optional<bool> holds_port;  // nullopt: its descriptors could not be read
  bool serves_pty = false;         // it holds a pseudo-terminal master too
};

struct Driver {
  std::optional<std::string> name;          // the kernel driver of the converter
  std::optional<long> latency_timer_ms;     // ftdi_sio only
  std::optional<std::string> usb_id;        // "0403:6001": the converter's vendor and product
};

// Reads of one chip with a check code, over a few seconds.
struct LineQuality {
  long exchanges = 0;       // attempted
  long check_failures = 0;  // the reply came back whole but its check code was wrong
  long lost = 0;            // the reply fell short or the selection did not come back intact
};

struct Chip {
  RomNumber rom{};
  std::optional<bool> parasite;  // only for chips that can tell (Read Power Supply)
  std::optional<LineQuality> line;
};

enum class BusState { not_checked, no_reply, shorted, empty, present };

struct Report {
  std::string port_name;  // as given
  std::string path;       // the device path it stands for
  std::optional<std::string> link_target;  // where a symbolic link leads, resolved
  bool exists = false;
  bool character_device = false;  // what a serial line is
  std::optional<Access> access;
  std::vector<Holder> holders;
  Driver driver;
  std::optional<bool> adapter_detected;  // nullopt: not tried
  BusState bus = BusState::not_checked;
  std::vector<Chip> chips;
  bool search_complete = true;
  int line_seconds = 0;  // asked for, per chip
  std::vector<Finding> findings;

  void add(Severity severity, std::string topic, std::string text, std::string fix = {}) {
    findings.push_back({severity, std::move(topic), std::move(text), std::move(fix)});
  }
  bool blocked() const {
    for (const Finding& f : findings)
      if (f.severity == Severity::blocking) return true;
    return false;
  }
};

// "temperature sensor" etc., or nullptr for a family this system does not know.
const char* family_name(std::uint8_t family);
// 16 upper-case hex digits, byte 7 first, as the programs print a RomNumber.
std::string rom_string(const RomNumber& rom);
// Check-code failures per 1,000 exchanges whose reply came back whole, and lost
// exchanges per 1,000 made; nullopt where there is nothing to divide by.
std::optional<double> failures_per_1000(const LineQuality& q);
std::optional<double> lost_per_1000(const LineQuality& q);

// Write the report to standard output.
void print_human(const Report& report);
void print_json(const Report& report);

}  // namespace check
