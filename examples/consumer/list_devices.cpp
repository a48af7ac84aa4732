// list_devices: a program of another project built on the installed buslib. It takes
// the adapter on the port named on its command line, lists the number of every device
// on the bus once, and says how many there were.
//
//   list_devices /dev/ttyUSB0

#include <cstdio>
#include <cstring>

#include "link/adapter.h"
#include "net/search.h"
#include "util/console.h"
#include "util/error.h"

namespace {

constexpr PortNumber PORT = 0;

// Prints the library's recorded errors, newest first, to standard error.
void print_errors() {
  while (error_pending()) error_print(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "Usage: list_devices PORT\n"
                 "Lists the number of every device on the bus behind the KT139B on PORT.\n");
    return argc == 2 ? 0 : 2;
  }
  if (!port_attach(PORT, argv[1])) {
    std::fprintf(stderr, "list_devices: cannot use the adapter on %s\n", argv[1]);
    print_errors();
    return 1;
  }

  int count = 0;
  // A reset before every step, all devices: a step that fails ends the list.
  for (auto found = search_first(PORT, 1, 0); found; found = search_next(PORT, 1, 0)) {
    RomNumber rom{};
    rom_number(PORT, rom, ROM_GET);
    std::printf("%3d  ", ++count);
    print_rom_number(rom);
    std::printf("\n");
  }
  std::printf("%d device%s\n", count, count == 1 ? "" : "s");

  // An empty bus is an answer: the first step then records "no devices" above the
  // reset's own code. Anything else the search recorded ended the list early.
  int status = 0;
  if (error_pending()) {
    const ErrorCode newest = error_pop();
    if (count == 0 && newest == ERROR_NO_DEVICES) {
      while (error_pending()) error_pop();
    } else {
      std::fprintf(stderr, "list_devices: the search ended early\nError %d: %s\n", newest,
                   error_message(newest));
      print_errors();
      status = 1;
    }
  }
  port_detach(PORT);
  return status;
}
