#pragma once
// The checks of tessel_check that ask the operating system, not the adapter: the
// port's device file, its permissions and group, the processes that hold or probe it,
// and the converter's kernel driver with its latency timer.
//
// The sysfs and /proc roots come from TESSEL_CHECK_SYSFS and TESSEL_CHECK_PROC when
// set (tests build fake trees there); otherwise /sys and /proc.

#include "check/check_report.h"

namespace check {

// Where the udev rule example is installed (with its install one-liner).
const char* udev_rule_path();
std::string udev_install_command();

// Fills path, link_target and exists; false when the port cannot be used at all
// (missing, or not a name for a path), with the finding recorded.
bool check_port(Report& report);
// Owner, group, mode; whether this process may read and write it; the group's state.
void check_access(Report& report);
// ModemManager, brltty, and any other process of which the port is open.
void check_processes(Report& report);
// The kernel driver behind the port and, for FTDI converters, the latency timer.
void check_driver(Report& report);

}  // namespace check
