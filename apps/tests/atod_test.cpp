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
// The eight control bytes and the two bytes after them.
constexpr std::uint16_t STORE_FIRST = 8;
constexpr std::uint16_t STORE_LAST = 17;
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

// Writes the default settings into each converter, reporting each step; not_written
// marks the converters whose settings did not go in.
void set_up(const RomNumber* list, std::int16_t count, atod_control& control, bool* not_written) {
  std::printf("\n");
  std::printf("Device(s) Found: \n");
  for (std::int16_t i = 0; i < count; ++i) {
    print_rom_number(list[i]);
    std::printf("\n");
    std::array<char, ATOD_MESSAGE_SIZE> message{};
    if (atod_default_control(PORT, list[i], control, message.data(), message.size()))
      std::printf("A/D settings found\n %s\n", message.data());
    else
      std::printf("\n\n\n ERROR, device set up unsuccessful!\n");
    not_written[i] =
        !atod_store_control(PORT, NORMAL_SPEED, list[i], control.data(), STORE_FIRST, STORE_LAST);
    if (!not_written[i])
      std::printf("\nA/D settings written");
    else
      std::printf("\n\n\n ERROR, device not found!\n");
  }
}

// One converter's reading. The port's current_rom is the converter, so a failed step
// asks whether it still answers at all. A converter that failed may have lost its
// power and with it the settings the voltages are worked out with, so they are written
// again, quietly, before its next reading; until that has worked its readings would be
// wrong and count as failed. Returns false when a step failed.
bool read_converter(const RomNumber& rom, const atod_control& control, bool rewrite) {
  std::printf("\n\n");
  print_rom_number(rom);
  const bool settings_in_place =
      !rewrite ||
      atod_store_control(PORT, NORMAL_SPEED, rom, control.data(), STORE_FIRST, STORE_LAST) != 0;
  bool ok = settings_in_place && atod_start_conversion(PORT, NORMAL_SPEED, rom) != 0;
  if (!ok)
    std::printf("\nError doing conversion, verify device present: %d\n",
                device_confirm(PORT, 0));
  atod_volts volts{};
  if (settings_in_place && atod_fetch_volts(PORT, NORMAL_SPEED, rom, volts, control)) {
    for (float v : volts) std::printf("  %1.3f ", static_cast<double>(v));
  } else {
    ok = false;
    std::printf("\nError reading channel, verify device present: %d\n", device_confirm(PORT, 0));
  }
  return ok;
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

  std::array<RomNumber, LIST_ROOM> list{};
  const std::int16_t count = collect_family(PORT, list.data(), ATOD_FAMILY, LIST_ROOM);
  // One image for all converters: every set-up refills it with the same defaults.
  atod_control control{};
  std::array<bool, LIST_ROOM> failed{};
  if (count > 0) set_up(list.data(), count, control, failed.data());

  do {
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
      failed[i] = !read_converter(list[i], control, failed[i]);
    if (count == 0) timer_delay(IDLE_PASS_MS);
  } while (!program_stop_requested());

  return program_close(PORT, port_name);
}
