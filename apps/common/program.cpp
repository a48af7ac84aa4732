#include "program.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/adapter.h"
#include "util/console.h"
#include "util/error.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.1.0"
#endif

namespace {

void print_help(const ProgramInfo& info) {
  std::printf(
      "Usage: %s PORT\n"
      "%s\n"
      "\n"
      "PORT is the serial port of the KT139B adapter: COM1 to COM4 (/dev/ttyS0 to\n"
      "/dev/ttyS3) or the path of a serial device, such as /dev/ttyUSB0 or\n"
      "/dev/serial/by-id/...\n"
      "\n"
      "  --help     print this text and exit\n"
      "  --version  print the version and exit\n",
      info.name, info.summary);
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

}  // namespace

const char* program_port_argument(int argc, char** argv, const ProgramInfo& info) {
  open_standard_descriptors();
  ctrl_c_install();
  // A pipe or a log file sees each line when it is complete, as a terminal does.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(info);
    std::exit(0);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (Tessel Net tools) %s\nLicense MIT\n", info.name, TESSEL_VERSION);
    std::exit(0);
  }
  return argc == 2 ? argv[1] : nullptr;
}

void program_usage_exit(int status) {
  std::printf("%s", PROGRAM_USAGE);
  std::exit(status);
}

std::int16_t program_attach(PortNumber port, const char* name) {
  if (port_attach(port, name)) return 1;
  while (error_pending()) error_print(stdout);
  return 0;
}

void program_print_opened(const char* name) { std::printf("Port opened: %s\n", name); }

std::int16_t program_stop_requested() {
  return ctrl_c_pressed() != 0 || std::ferror(stdout) != 0 ? 1 : 0;
}

void program_release(PortNumber port) {
  // Whole, on its own line: the pass that was under way has ended.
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
