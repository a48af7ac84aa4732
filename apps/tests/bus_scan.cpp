// bus_scan: lists the RomNumber of every device on the Tessel Net, pass after pass,
// until Ctrl-C.

#include <cstdio>

#include "common/program.h"
#include "net/search.h"
#include "serial/timer.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
// A pass that found nothing (an empty or shorted bus) is over at once; the wait keeps
// the loop off the CPU and the output to a few lines a second.
constexpr std::int32_t IDLE_PASS_MS = 200;

void scan_pass() {
  std::printf("-------------------- Start of search\n");
  int count = 0;
  // A reset before every step, all devices. A failed step ends the pass early; its
  // codes stay on the error stack.
  for (auto found = search_first(PORT, 1, 0); found; found = search_next(PORT, 1, 0)) {
    std::printf("(%d) ", ++count);
    RomNumber rom{};
    rom_number(PORT, rom, ROM_GET);
    print_rom_number(rom);
    std::printf("\n");
  }
  std::printf("-------------------- End of search\n\n");
  if (count == 0) timer_delay(IDLE_PASS_MS);
}

}  // namespace

int main(int argc, char** argv) {
  const ProgramInfo info = {
      "bus_scan",
      "Lists the registration number of every device on the Tessel Net, pass after\n"
      "pass, until Ctrl-C; the pass under way is completed first.",
      "  0  after Ctrl-C or SIGTERM\n"
      "  1  wrong number of arguments, or the port cannot be acquired\n" PROGRAM_COMMON_EXIT_STATUSES};
  const char* port_name = program_port_argument(argc, argv, info);
  if (!port_name) program_usage_exit(1);
  if (!program_attach(PORT, port_name)) return 1;

  program_print_opened(port_name);
  std::printf("\n/---------------------------------------------\n");
  std::printf("  Loop to find all Kivet on Tessel Net.\n\n");

  do {
    scan_pass();
  } while (!program_stop_requested());

  return program_close(PORT, port_name);
}
