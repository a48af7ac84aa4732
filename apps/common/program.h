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

// Exit statuses shared by the programs.
inline constexpr int PROGRAM_EXIT_NORMAL = 0;        // Ctrl-C, SIGTERM, quit, end of input or work
inline constexpr int PROGRAM_EXIT_USAGE_OR_PORT = 1; // wrong arguments, or the port not acquired
inline constexpr int PROGRAM_EXIT_SETUP_FAILED = 2;  // weather_station: setup failed for good
inline constexpr int PROGRAM_EXIT_OUTPUT_FAILED = 3; // standard output could not be written

// The exit status lines every program's --help shows after its own.
#define PROGRAM_COMMON_EXIT_STATUSES \
  "  3  standard output could not be written (a closed pipe, a full disk)\n"

// Called first by every program: makes sure descriptors 0, 1 and 2 are open (on
// /dev/null where one is closed, so the port never becomes standard output), makes
// standard output line-buffered, installs the stop handler for Ctrl-C and SIGTERM, and
// answers --help and --version (printed to standard output, exit status 0). Otherwise
// returns the port name when exactly one argument was given, else nullptr; the program
// then prints its banner (if it has one) and calls program_usage_exit. A program that
// declares options gets them parsed (anywhere on the line, "--" ends them); an unknown
// option, or one without its argument, is named on standard error and the result is
// nullptr, as for a wrong argument count.
const char* program_port_argument(int argc, char** argv, const ProgramInfo& info);
// Prints PROGRAM_USAGE and ends the program with status.
[[noreturn]] void program_usage_exit(int status);

// Detections of the adapter at start before a program gives up, and the pause between
// them: a damaged reply to the first one is no more final than to a later one.
inline constexpr int PROGRAM_ATTACH_TRIES = 4;
inline constexpr std::int32_t PROGRAM_ATTACH_PAUSE_MS = 200;

// port_attach, tried again while the line opens but the adapter is not detected (up to
// PROGRAM_ATTACH_TRIES in all, each retry announced on standard error, none once a stop
// was requested). 1 when attached; 0 with the last attempt's codes on the error stack.
std::int16_t program_attach_retrying(PortNumber port, const char* name);
// program_attach_retrying; on failure prints every recorded error newest first
// ("Error %d: %s\r\n") to standard output and returns 0.
std::int16_t program_attach(PortNumber port, const char* name);
// "Port opened: %s\n".
void program_print_opened(const char* name);

// 1 when the program should end: Ctrl-C or SIGTERM has come, or standard output can no
// longer be written. Called at the end of every pass, and between the steps of the
// programs that run once.
std::int16_t program_stop_requested();

// Prints the stop notice on a line of its own when a signal ended the program
// ("<< CTRL-C key abort >>" for Ctrl-C), then port_detach.
void program_release(PortNumber port);
// The status of a normal end: PROGRAM_EXIT_NORMAL, or PROGRAM_EXIT_OUTPUT_FAILED when
// standard output could not be written.
int program_exit_status();
// program_release, then "Closing port %s.\n"; returns program_exit_status().
int program_close(PortNumber port, const char* name);
