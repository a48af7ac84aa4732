// atod_test: writes the default control settings into every KT617 quad A/D converter on
// the Tessel Net, then converts and prints the four channel voltages of each, pass after
// pass, until Ctrl-C (or SIGTERM).

#include <array>
#include <cstdio>

#include "common/program.h"
#include "devices/atod.h"
#include "net/search.h"
#include "net/select.h"
#include "serial/timer.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr std::int16_t NORMAL_SPEED = 0;  // no overdrive in any driver call
constexpr std::int16_t LIST_ROOM = 20;
// With no converter a pass does nothing; the wait keeps the idle loop off the CPU.
constexpr std::int32_t IDLE_PASS_MS = 200;

void print_banner() {
  std::printf("\n/---------------------------------------------\n");
  std::printf(
      "  Quadrel - V2.00\n  The following is a test to excersize a\n"
      "  KT617 - Tessel Quad A/D Converter \n\n");
  std::printf("  Press any CTRL-C to stop this program.\n\n");
  std::printf(
      "  Output   [Serial Number(s) ... Channel 'A' Value ... Channel 'B' Value ... \n"
      "                             ... Channel 'C' Value ... Channel 'D' Value] \n\n");
}

// Writes the default settings into converters first..count - 1 of the list, reporting
// each step; not_written marks the converters whose settings did not go in.
void set_up(const RomNumber* list, std::int16_t first, std::int16_t count, atod_control& control,
            bool* not_written) {
  std::printf("\n");
  std::printf("Device(s) Found: \n");
  for (std::int16_t i = first; i < count; ++i) {
    print_rom_number(list[i]);
    std::printf("\n");
    std::array<char, ATOD_MESSAGE_SIZE> message{};
    if (atod_default_control(PORT, list[i], control, message.data(), message.size()))
      std::printf("A/D settings found\n %s\n", message.data());
    else
      std::printf("\n\n\n ERROR, device set up unsuccessful!\n");
    not_written[i] = !atod_write_settings(PORT, NORMAL_SPEED, list[i], control);
    if (!not_written[i])
      std::printf("\nA/D settings written");
    else
      std::printf("\n\n\n ERROR, device not found!\n");
  }
}

// The converters on the bus: found at start and, while that list may be short (nothing
// found, or the search ended on a failed step), searched for again on later passes;
// converters found later are set up then.
struct Converters {
  std::array<RomNumber, LIST_ROOM> list{};
  std::int16_t count = 0;
  bool whole = false;      // the last search ran to its end
  bool said_none = false;  // the message that none was found is out
  // Settings to be written before the next reading: they did not go in, or the chip was
  // read without them (it powered up since).
  std::array<bool, LIST_ROOM> unset{};
};

bool listed(const Converters& c, const RomNumber& rom) {
  for (std::int16_t i = 0; i < c.count; ++i)
    if (c.list[static_cast<std::size_t>(i)] == rom) return true;
  return false;
}

bool search_wanted(const Converters& c) { return !c.whole || c.count == 0; }

void search(Converters& c, atod_control& control) {
  std::array<RomNumber, LIST_ROOM> found{};
  const std::int16_t n = collect_family(PORT, found.data(), ATOD_FAMILY, LIST_ROOM);
  c.whole = search_failed[PORT] == 0;
  const std::int16_t first = c.count;
  // collect_family keeps one entry free; the list keeps the same limit.
  for (std::int16_t i = 0; i < n && c.count < LIST_ROOM - 1; ++i)
    if (!listed(c, found[static_cast<std::size_t>(i)]))
      c.list[static_cast<std::size_t>(c.count++)] = found[static_cast<std::size_t>(i)];
  if (c.count > first) set_up(c.list.data(), first, c.count, control, c.unset.data());
  if (c.count == 0 && !c.said_none) {
    std::printf("KT617 not found on the Tessel Network, searching again.\n");
    c.said_none = true;
  }
}

void print_conversion_error() {
  // The port's current_rom is the converter: is it there at all?
  std::printf("\nError doing conversion, verify device present: %d\n", device_confirm(PORT, 0));
}

// One converter's reading; the driver makes again what the line damaged. A failed
// conversion gives no voltages: the read is still made (it tells whether the chip
// answers), but its results would be an earlier conversion's. A read that finds the chip
// without its settings (it powered up) has them written again and converts and reads
// once more. unset: the settings are to be written first; it says afterwards whether
// they still are.
void read_converter(const RomNumber& rom, const atod_control& control, bool& unset) {
  std::printf("\n\n");
  print_rom_number(rom);
  for (int round = 0; round < 2; ++round) {
    if (unset) {
      if (!atod_write_settings(PORT, NORMAL_SPEED, rom, control)) {
        // Without its settings the chip's results mean nothing: no conversion, no read.
        print_conversion_error();
        return;
      }
      unset = false;
    }
    const bool converted = atod_start_conversion(PORT, NORMAL_SPEED, rom) != 0;
    if (!converted) print_conversion_error();
    atod_volts volts{};
    const bool read = atod_fetch_volts(PORT, NORMAL_SPEED, rom, volts, control) != 0;
    if (read && converted) {
      for (float v : volts) std::printf("  %1.3f ", static_cast<double>(v));
      return;
    }
    if (read) return;
    unset = atod_settings_lost[PORT] != 0;
    if (!unset || !converted) break;
  }
  std::printf("\nError reading channel, verify device present: %d\n", device_confirm(PORT, 0));
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_name = program_port_argument(
      argc, argv,
      {"atod_test",
       "Sets up every KT617 quad A/D converter on the Tessel Net and prints its four\n"
       "voltages, pass after pass, until Ctrl-C; the pass under way is completed first.",
       "  0  after Ctrl-C or SIGTERM\n"
       "  1  wrong number of arguments, or the port cannot be acquired\n"
       PROGRAM_COMMON_EXIT_STATUSES});
  print_banner();
  if (!port_name) program_usage_exit(1);
  if (!program_attach(PORT, port_name)) return 1;
  program_print_opened(port_name);

  // One image for all converters: every set-up refills it with the same defaults.
  atod_control control{};
  Converters converters;
  search(converters, control);

  do {
    if (search_wanted(converters)) search(converters, control);
    for (std::size_t i = 0; i < static_cast<std::size_t>(converters.count); ++i)
      read_converter(converters.list[i], control, converters.unset[i]);
    if (converters.count == 0) timer_delay(IDLE_PASS_MS);
  } while (!program_stop_requested());

  return program_close(PORT, port_name);
}
