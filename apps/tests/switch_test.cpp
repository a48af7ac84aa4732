// switch_test: lists the KT773 dual switches on the Tessel Net, switches the channels
// of the one picked off and shows its channel state, until the quit number is picked
// or standard input ends.

#include <array>
#include <cstdio>

#include "common/program.h"
#include "devices/switch.h"
#include "net/search.h"
#include "serial/timer.h"
#include "tests/start_search.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr std::int16_t LIST_ROOM = 15;
constexpr std::size_t TEXT_ROOM = 140;
// How much of a refused entry is shown back.
constexpr std::size_t TEXT_SHOWN = 32;
constexpr std::int32_t RETRY_WAIT_MS = 50;
// A failed channel read shows as the state with every bit set.
constexpr std::int16_t READ_FAILED = -1;
constexpr std::int16_t ALL_BITS = 0xFF;

void print_banner() {
  std::printf("\n/---------------------------------------------\n");
  std::printf(
      "  Brantix - V2.00\n  The following is a test to excersize the\n"
      "  different channels on the KT773.\n");
  std::printf("  Press any CTRL-C to stop this program.\n\n");
}

void print_menu(const RomNumber* list, const AgreedList& found) {
  std::printf("\n\n");
  for (std::int16_t i = 0; i < found.count; ++i) {
    std::printf("%d  ", i);
    print_rom_number(list[i]);
    std::printf("\n");
  }
  if (!found.agreed) std::printf("%s", LIST_MAYBE_INCOMPLETE);
  std::printf("%d To quit.\n", found.count);
  std::printf("\n");
  std::printf("Pick a device\n");
}

// Skips white space ahead of the next entry; true when standard input has nothing more.
bool input_exhausted() {
  for (;;) {
    const int ch = std::getchar();
    if (ch == EOF) return true;
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\v' && ch != '\f' && ch != '\r') {
      std::ungetc(ch, stdin);
      return false;
    }
  }
}

// An entry that does not start like a number would be read as the lowest number and
// pick device 0 without the user asking; it is shown back, dropped up to the line's
// end, and the number asked for again. True when an entry was refused.
bool refused_text_entry() {
  const int first = std::getchar();
  if (first == EOF) return false;
  std::ungetc(first, stdin);
  if ((first >= '0' && first <= '9') || first == '+' || first == '-') return false;
  std::array<char, TEXT_SHOWN + 1> shown{};
  std::size_t length = 0;
  for (int ch = std::getchar(); ch != EOF && ch != '\n'; ch = std::getchar())
    if (length < TEXT_SHOWN && ch != '\r') shown[length++] = static_cast<char>(ch);
  std::printf("Value (%s) is not a number\n", shown.data());
  std::printf("Try again:\n");
  return true;
}

void exercise(const RomNumber& rom) {
  RomNumber current = rom;
  rom_number(PORT, current, ROM_SET);
  std::printf("\n");
  const switch_settings both_off{};
  if (!switch_apply(PORT, rom, both_off)) {
    timer_delay(RETRY_WAIT_MS);
    if (switch_apply(PORT, rom, both_off))
      timer_delay(RETRY_WAIT_MS);
    else
      std::printf("Switch not set\n");
  }
  const std::int16_t info = switch_query(PORT, 0);
  // The all-bits state shown for a failed read would pass for the switch's own.
  if (info == READ_FAILED) std::printf("Switch not read\n");
  std::printf("\n");
  print_rom_number(rom);
  std::printf("\n");
  std::array<char, TEXT_ROOM> text{};
  switch_describe(info == READ_FAILED ? ALL_BITS : info, text.data(), text.size());
  std::printf("%s", text.data());
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_name = program_port_argument(
      argc, argv,
      {"switch_test",
       "Lists the KT773 dual switches on the Tessel Net, switches the channels of the\n"
       "one picked off and shows its channel state, until the quit number is picked\n"
       "or standard input ends.",
       "  0  after the quit number, the end of standard input, Ctrl-C or SIGTERM\n"
       "  1  wrong number of arguments, or the port cannot be acquired\n"
       PROGRAM_COMMON_EXIT_STATUSES});
  print_banner();
  if (!port_name) program_usage_exit(1);
  if (!program_attach(PORT, port_name)) return 1;
  program_print_opened(port_name);

  std::array<RomNumber, LIST_ROOM> list{};
  const AgreedList found =
      agreed_family(PORT, list.data(), SWITCH_FAMILY, LIST_ROOM, SEARCH_AGAIN_MESSAGE);
  const std::int16_t count = found.count;
  rom_number(PORT, list[0], ROM_SET);

  while (!program_stop_requested()) {
    print_menu(list.data(), found);
    // End of input ends the program as the quit number does, instead of picking the
    // lowest number again and again.
    bool ended = false;
    std::int16_t pick = 0;
    for (;;) {
      ended = input_exhausted();
      while (!ended && refused_text_entry()) ended = input_exhausted();
      if (ended) break;
      pick = read_number_in_range(0, count);
      // A sign without digits, or text after a number out of range, also ends the
      // entry at the lowest number: asked again as well, device 0 is not picked.
      if (!read_number_refused()) break;
      std::printf("Not a number\n");
      std::printf("Try again:\n");
    }
    if (ended) break;
    if (pick == count) break;
    // The input ended while a number was asked for again (after one out of range): the
    // lowest number stands for the entry that never came. A 0 entered as the input's
    // last byte is a pick like any other.
    if (read_number_missing()) break;
    exercise(list[static_cast<std::size_t>(pick)]);
  }

  return program_close(PORT, port_name);
}
