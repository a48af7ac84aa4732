#pragma once
// The start and the end that every program shares: the one-argument rule and its usage
// text, --help and --version, taking the port into use with the error printout, the
// Ctrl-C loop and the release of the port.

#include <cstdint>
#include <span>

#include "util/types.h"

// Printed, as it stands, for a wrong argument count.
inline constexpr const char* PROGRAM_USAGE =
    "Tessel Net name required on command line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";

// A long option beyond the port argument, as "--archive FILE".
struct ProgramOption {
  const char* name;      // without the dashes: "archive"
  const char* argument;  // its argument's name in --help ("FILE"); nullptr: takes none
  const char* help;      // what it does, for --help; may span lines ("\n" + indent)
  // Set while parsing: the argument given, or "" for an option without one; nullptr
  // while the option was not given.
  const char* value = nullptr;
};

struct ProgramInfo {
  const char* name;           // the executable's name, as in "Usage: bus_scan PORT"
  const char* summary;        // what the program does, one or a few lines
  // One line per status, as "  0  after Ctrl-C\n"; nullptr leaves the section out.
  const char* exit_statuses = nullptr;
  // The long options the program takes. With none, the command line is exactly the
  // port name (or --help, or --version), as it always was.
  std::span<ProgramOption> options = {};
};

// Called first by every program: makes standard output line-buffered, answers --help
// and --version (printed to standard output, exit status 0). Otherwise
// returns the port name when exactly one argument was given, else nullptr; the program
// then prints its banner (if it has one) and calls program_usage_exit. A program that
// declares options gets them parsed (anywhere on the line, "--" ends them); an unknown
// option, or one without its argument, is named on standard error and the result is
// nullptr, as for a wrong argument count.
const char* program_port_argument(int argc, char** argv, const ProgramInfo& info);
// Prints PROGRAM_USAGE and ends the program with status.
[[noreturn]] void program_usage_exit(int status);

// port_attach; on failure prints every recorded error newest first ("Error %d: %s\r\n")
// to standard output and returns 0.
std::int16_t program_attach(PortNumber port, const char* name);
// "Port opened: %s\n".
void program_print_opened(const char* name);

// Which signals end a program's main loop. Logging loops also stop on SIGTERM, so a
// service manager ends them cleanly and the port is released.
enum class StopOn { interrupt, interrupt_or_terminate };
// Called once at the end of every pass: 1 when the loop should end. The first call
// installs the handler; before it the signals have their default effect.
std::int16_t program_stop_requested(StopOn signals);

// port_detach, then "Closing port %s.\n".
void program_close(PortNumber port, const char* name);
