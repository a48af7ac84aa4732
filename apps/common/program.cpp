#include "program.h"

#include "journal.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/adapter.h"
#include "serial/timer.h"
#include "util/console.h"
#include "util/error.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.1.0"
#endif

namespace {

constexpr int HELP_OPTION = 1;
constexpr int VERSION_OPTION = 2;
constexpr int FIRST_PROGRAM_OPTION = 256;  // above every short option character

struct HelpLine {
  const char* name;
  const char* argument;
  const char* help;
};

std::size_t option_width(const HelpLine& line) {
  return 2 + std::strlen(line.name) + (line.argument ? 1 + std::strlen(line.argument) : 0);
}

// "  --name ARG  help", the help's further lines indented under its first.
void print_option(const HelpLine& line, std::size_t width) {
  std::printf("  --%s", line.name);
  if (line.argument) std::printf(" %s", line.argument);
  std::printf("%*s", static_cast<int>(width - option_width(line) + 2), "");
  for (const char* c = line.help; *c != '\0'; ++c) {
    std::putchar(*c);
    if (*c == '\n' && c[1] != '\0') std::printf("%*s", static_cast<int>(width + 4), "");
  }
  std::putchar('\n');
}

void print_help(const ProgramInfo& info) {
  std::printf(
      "Usage: %s %sPORT\n"
      "%s\n"
      "\n"
      "PORT is the serial port of the KT139B adapter: COM1 to COM4 (/dev/ttyS0 to\n"
      "/dev/ttyS3) or the path of a serial device, such as /dev/ttyUSB0 or\n"
      "/dev/serial/by-id/...\n"
      "\n",
      info.name, info.options.empty() ? "" : "[OPTION]... ", info.summary);
  const HelpLine help{"help", nullptr, "print this text and exit"};
  const HelpLine version{"version", nullptr, "print the version and exit"};
  std::size_t width = std::max(option_width(help), option_width(version));
  for (const ProgramOption& option : info.options) {
    width = std::max(width, option_width({option.name, option.argument, option.help}));
  }
  for (const ProgramOption& option : info.options) {
    print_option({option.name, option.argument, option.help}, width);
  }
  print_option(help, width);
  print_option(version, width);
  if (info.exit_statuses) std::printf("\nExit status:\n%s", info.exit_statuses);
}

// A descriptor 0, 1 or 2 closed by the caller would be the next one open() returns: the
// port would become standard output and every printed line would go to the adapter.
void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) std::_Exit(PROGRAM_EXIT_OUTPUT_FAILED);
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void print_version(const ProgramInfo& info) {
  std::printf("%s (Tessel Net tools) %s\nLicense MIT\n", info.name, TESSEL_VERSION);
}

// getopt_long over the program's options; the port is the one argument left.
const char* parse_options(int argc, char** argv, const ProgramInfo& info) {
  std::vector<option> table;
  for (std::size_t k = 0; k < info.options.size(); ++k) {
    const ProgramOption& o = info.options[k];
    table.push_back({o.name, o.argument ? required_argument : no_argument, nullptr,
                     FIRST_PROGRAM_OPTION + static_cast<int>(k)});
  }
  table.push_back({"help", no_argument, nullptr, HELP_OPTION});
  table.push_back({"version", no_argument, nullptr, VERSION_OPTION});
  table.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a full restart of getopt's scan, should a caller parse twice
  bool wrong = false;
  for (;;) {
    const int found = getopt_long(argc, argv, "", table.data(), nullptr);
    if (found == -1) break;
    if (found == HELP_OPTION) {
      print_help(info);
      std::exit(0);
    }
    if (found == VERSION_OPTION) {
      print_version(info);
      std::exit(0);
    }
    if (found >= FIRST_PROGRAM_OPTION) {
      ProgramOption& o = info.options[static_cast<std::size_t>(found - FIRST_PROGRAM_OPTION)];
      o.value = o.argument ? optarg : "";
    } else {
      wrong = true;  // getopt has named the option on standard error
    }
  }
  if (wrong || argc - optind != 1) return nullptr;
  return argv[optind];
}

}  // namespace

const char* program_port_argument(int argc, char** argv, const ProgramInfo& info) {
  open_standard_descriptors();
  ctrl_c_install();
  console_output_install();
  journal_install();
  if (!info.options.empty()) return parse_options(argc, argv, info);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(info);
    std::exit(0);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    print_version(info);
    std::exit(0);
  }
  if (argc != 2) return nullptr;
  // A word that starts with '-' is an option this program does not have, not a port
  // name; a port of such a name is still reachable as ./-x.
  if (argv[1][0] == '-') {
    std::fprintf(stderr, "%s: unrecognized option '%s'\n", info.name, argv[1]);
    return nullptr;
  }
  return argv[1];
}

void program_usage_exit(int status) {
  std::printf("%s", PROGRAM_USAGE);
  std::exit(status);
}

std::int16_t program_attach_retrying(PortNumber port, const char* name) {
  for (int attempt = 1;; ++attempt) {
    if (port_attach(port, name)) return 1;
    // The newest code says which step failed; a line that did not open stays refused.
    const ErrorCode newest = error_pop();
    error_push(newest);
    if (newest != ERROR_ADAPTER_NOT_DETECTED || attempt >= PROGRAM_ATTACH_TRIES ||
        ctrl_c_signal() != 0)
      return 0;
    journal_warning("KT139B adapter not detected on %s, trying again (%d of %d)\n", name,
                    attempt + 1, PROGRAM_ATTACH_TRIES);
    // Only the last attempt's codes are printed, as for a single one.
    while (error_pending()) error_pop();
    timer_delay(PROGRAM_ATTACH_PAUSE_MS);
  }
}

std::int16_t program_attach(PortNumber port, const char* name) {
  if (program_attach_retrying(port, name)) return 1;
  while (error_pending()) {
    journal_mark_error(stdout);
    error_print(stdout);
  }
  return 0;
}

void program_print_opened(const char* name) { std::printf("Port opened: %s\n", name); }

std::int16_t program_stop_requested() {
  return ctrl_c_pressed() != 0 || std::ferror(stdout) != 0 ? 1 : 0;
}

void program_release(PortNumber port) {
  // Whole, on its own line: the pass that was under way has ended, maybe within a line.
  if (ctrl_c_signal() != 0 && console_at_line_start() == 0) std::printf("\n");
  if (ctrl_c_signal() == SIGINT) std::printf("<< CTRL-C key abort >>\n");
  if (ctrl_c_signal() == SIGTERM) std::printf("<< SIGTERM received, stopping >>\n");
  port_detach(port);
}

int program_exit_status() {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  return failed ? PROGRAM_EXIT_OUTPUT_FAILED : PROGRAM_EXIT_NORMAL;
}

int program_close(PortNumber port, const char* name) {
  program_release(port);
  std::printf("Closing port %s.\n", name);
  return program_exit_status();
}
