// addr_switch_test: runs every KT769 addressable switch on the Tessel Net once through
// switch on, read, switch off, read, one line per step.

#include <array>
#include <cstdio>

#include "common/program.h"
#include "devices/addr_switch.h"
#include "net/search.h"
#include "tests/start_search.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr std::int16_t LIST_ROOM = 15;

void print_device(const RomNumber& rom, const char* text) {
  std::printf("Device ");
  print_rom_number(rom);
  std::printf("%s", text);
}

const char* level_text(std::int16_t level, const char* high, const char* low) {
  return level ? high : low;
}

// level is shared by the whole run: a read that reaches no device leaves the last one.
void exercise(const RomNumber& rom, std::int16_t& level) {
  if (addr_switch_set(PORT, rom, 1))
    print_device(rom, " is active\n");
  else
    std::printf("Error setting device on\n");

  if (addr_switch_read(PORT, rom, level))
    print_device(rom, level_text(level, " is active and is high.\n", " is active and is low.\n"));
  else
    std::printf("Error reading active device\n");

  if (addr_switch_set(PORT, rom, 0))
    print_device(rom, " is not active\n");
  else
    std::printf("Error setting device off\n");

  // Here the device must no longer answer as active. A read that did not reach it at
  // all also answers 0 and leaves the level of an earlier read: that is a failure too.
  constexpr std::int16_t NOT_REACHED = -1;
  std::int16_t sensed = NOT_REACHED;
  const std::int16_t still_active = addr_switch_read(PORT, rom, sensed);
  if (sensed != NOT_REACHED) level = sensed;
  if (!still_active && sensed != NOT_REACHED)
    print_device(rom, level_text(level, " is not active and is high.\n",
                                 " is not active and is low.\n"));
  else
    std::printf("Error reading nonactive device\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_name = program_port_argument(
      argc, argv,
      {"addr_switch_test",
       "Switches every KT769 addressable switch on the Tessel Net on and off once and\n"
       "reads its state and output level after each step.",
       "  0  after the test, also when no KT769 was found, and after Ctrl-C or SIGTERM\n"
       "  1  wrong number of arguments, or the port cannot be acquired\n"
       PROGRAM_COMMON_EXIT_STATUSES});
  if (!port_name) program_usage_exit(1);
  if (!program_attach(PORT, port_name)) return 1;

  std::array<RomNumber, LIST_ROOM> list{};
  const AgreedList found =
      agreed_family(PORT, list.data(), ADDR_SWITCH_FAMILY, LIST_ROOM, SEARCH_AGAIN_MESSAGE);
  const std::int16_t count = found.count;
  std::int16_t level = 0;
  for (std::int16_t i = 0; i < count && !program_stop_requested(); ++i)
    exercise(list[static_cast<std::size_t>(i)], level);
  if (count == 0) std::printf("KT769 not found on the Tessel Network.\n");
  if (!found.agreed) std::printf("%s", LIST_MAYBE_INCOMPLETE);

  return program_close(PORT, port_name);
}
