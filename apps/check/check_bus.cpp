/*
 * Talks to the adapter and the chips behind it and turns what comes back into findings in the
 * shared Report. Control runs from attaching the port, through the bus reset and the chip search,
 * to repeated reads that carry a check code. The later stages need the earlier ones, since the
 * line check works on the chips that the search stored. The error stack is drained around the
 * library calls so that an old code is not taken for a new one. A blocking finding ends the stage
 * that made it.
 */
#include "check/check_bus.h"

#include <array>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/program.h"
#include "devices/temperature.h"
#include "link/adapter.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"
#include "util/error.h"

namespace check {

namespace {

// Empties the error stack; true when one of its codes was `code`.
bool take_errors(ErrorCode code = 0) {
  // The pop stands left of the || so that it still runs once a match was seen; the other way round
  // the loop would stop popping and never end.
  bool seen = false;
  while (error_pending() != 0) seen = error_pop() == code || seen;
  return seen;
}

// A read whose reply carries a check code, the same bytes every time.
struct CheckedRead {
  std::uint8_t family;
  // Bytes past command_length are padding and are not sent, as with the one-byte {0xBE}, whose
  // rest is zero.
  std::array<std::uint8_t, 3> command;
  std::int16_t command_length;
  std::int16_t reply_length;  // read slots, the check code's bytes included
  bool crc16;                 // CRC16 (inverted, over command and reply); else CRC8
  // Looked at only when crc16 is false; true starts the CRC8 at the command's first byte instead
  // of the reply's.
  bool crc8_covers_command;
};

// command_length + reply_length must not exceed SELECT_BLOCK_MAX, because read_once builds both in
// one buffer of that size. The longest rows here need 14 bytes (3 + 11 or 1 + 13).
constexpr CheckedRead CHECKED_READS[] = {
    {0x09, {0xF0, 0x00, 0x00}, 3, 1, false, true},    // EPROM: read memory's CRC8 of the address
    {0x0B, {0xF0, 0x00, 0x00}, 3, 2, true, false},    // EPROM: the same with a CRC16
    {0x10, {0xBE}, 1, 9, false, false},               // temperature sensor: scratchpad
    {0x12, {0xAA, 0x07, 0x00}, 3, 3, true, false},    // dual switch: its status byte
    {0x1D, {0xA5, 0xFF, 0x01}, 3, 11, true, false},   // counter: page 15 with its counter
    {0x20, {0xAA, 0x00, 0x00}, 3, 10, true, false},   // quad A/D: the results page
    {0x26, {0xBE, 0x00}, 2, 9, false, false},         // battery monitor: page 0's scratchpad
    {0x33, {0xAA}, 1, 13, true, false},               // SHA EEPROM: the scratchpad
    {0xB3, {0xAA}, 1, 13, true, false},
};

// nullptr means the family has no such read; check_line uses that both to count the measurable
// chips and to skip the others.
const CheckedRead* checked_read(std::uint8_t family) {
  for (const CheckedRead& r : CHECKED_READS)
    if (r.family == family) return &r;
  return nullptr;
}

enum class Read { good, check_failed, lost };

// Selects the chip, sends the command and takes the reply in a single block, then judges the reply
// by its check code alone; the data itself is not looked at.
Read read_once(PortNumber port, const Chip& chip, const CheckedRead& r) {
  // rom_number uses the array in both directions (ROM_GET fills it), so it gets a copy and the
  // const chip is left alone.
  RomNumber rom = chip.rom;
  rom_number(port, rom, ROM_SET);
  std::array<std::uint8_t, SELECT_BLOCK_MAX> block{};
  // 0xFF in the reply positions makes read slots: the master sends ones and the chip pulls the
  // line low for its zeros. The reply is then found in these same bytes.
  block.fill(0xFF);
  for (std::int16_t i = 0; i < r.command_length; ++i) block[static_cast<std::size_t>(i)] = r.command[static_cast<std::size_t>(i)];
  // For the temperature sensor this is 1 + 9 = 10: block[0] is the command, block[1] to block[9]
  // the scratchpad with its CRC8 last.
  const auto length = static_cast<std::int16_t>(r.command_length + r.reply_length);
  const bool selected = device_select_block(port, block.data(), length) != 0;
  take_errors();
  if (!selected) return Read::lost;
  bool good = false;
  if (r.crc16) {
    // The CRC is kept per port, so it is seeded anew for each exchange. An inverted CRC16 run over
    // the data and its own two bytes ends in a fixed remainder, not in zero, hence CRC16_GOOD.
    crc16_seed(port, 0);
    good = crc16_add_block(port, block.data(), static_cast<std::size_t>(length)) == CRC16_GOOD;
  } else {
    crc8_seed(port, 0);
    std::uint8_t crc = 0;
    // A CRC8 run over data and then its own CRC byte ends at zero. The run covers bytes 0 to 3 for
    // the 0x09 EPROM and bytes 1 to 9 for the temperature sensor.
    for (std::int16_t i = r.crc8_covers_command ? 0 : r.command_length; i < length; ++i)
      crc = crc8_add(port, block[static_cast<std::size_t>(i)]);
    good = crc == 0;
  }
  return good ? Read::good : Read::check_failed;
}

// Read Power Supply: a chip powered from the data line holds the read slots low.
std::optional<bool> parasite_powered(PortNumber port, const RomNumber& rom) {
  constexpr std::uint8_t READ_POWER_SUPPLY = 0xB4;
  // A failed selection or a mixed byte such as 0xF7 is no answer and is tried again, three times
  // in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RomNumber r = rom;
    rom_number(port, r, ROM_SET);
    std::uint8_t block[2] = {READ_POWER_SUPPLY, 0xFF};
    const bool selected = device_select_block(port, block, 2) != 0;
    take_errors();
    if (selected && block[1] == 0x00) return true;
    if (selected && block[1] == 0xFF) return false;
  }
  return std::nullopt;  // never a clear answer
}

// "2 temperature sensors (0x10), 1 counter (0x1D)", in the order first found.
std::string families_text(const std::vector<Chip>& chips) {
  std::string text;
  std::array<bool, 256> done{};
  for (const Chip& chip : chips) {
    const std::uint8_t family = chip.rom[0];
    if (done[family]) continue;
    done[family] = true;
    long count = 0;
    for (const Chip& other : chips) count += other.rom[0] == family ? 1 : 0;
    const char* name = family_name(family);
    std::array<char, 8> code{};
    std::snprintf(code.data(), code.size(), "0x%02X", family);
    if (!text.empty()) text += ", ";
    // A family without a name reads "2 of family (0x42)", so the code in brackets is what
    // identifies it.
    text += std::to_string(count) + " " + (name ? name : "of family") + (name && count > 1 ? "s" : "") + " (" +
            code.data() + ")";
  }
  return text;
}

}  // namespace

// Tells a refused open from a silent adapter by the error code left on the stack. report.path must
// be filled in before. After a refused open adapter_detected stays nullopt.
bool check_adapter(Report& report, PortNumber port) {
  take_errors();
  // By its path: a COM name would have the serial layer announce its interrupt.
  const bool attached = program_attach_retrying(port, report.path.c_str()) != 0;
  // The stack is emptied here only after a failed attach; the call below clears what a successful
  // one left behind.
  const bool open_refused = !attached && take_errors(ERROR_OPEN_COM);
  take_errors();
  if (open_refused) {
    // The serial layer has said why on standard error.
    report.add(Severity::blocking, "adapter", "the port could not be opened as a serial line (the reason is above)",
               "ls -l " + report.path);
    return false;
  }
  report.adapter_detected = attached;
  if (attached)
    report.add(Severity::ok, "adapter", "a KT139B adapter answers on the port");
  else
    report.add(Severity::blocking, "adapter",
               "no KT139B adapter answered on the port (nothing plugged into the converter, or another device)",
               "plug the adapter into the converter, then run the check again");
  return attached;
}

// Needs an attached port. Chips are appended to report.chips and its size is compared with
// CHIPS_MAX by equality, so the list should start empty.
void check_bus(Report& report, PortNumber port) {
  // The reset's own reply tells a short (bits 1-0 = 0) from an empty bus (3).
  report.bus = BusState::no_reply;
  // Ends at the first presence. A try without a verdict keeps the state of the one before, so
  // no_reply remains only when none of the three was judged.
  for (int attempt = 0; attempt < 3 && report.bus != BusState::present; ++attempt) {
    std::uint8_t command[RESET_COMMAND_MAX] = {};
    const std::int16_t length = bus_reset_command(port, command);
    std::uint8_t reply = 0;
    const std::int16_t result = bus_reset_exchange(port, command, length, &reply, 1);
    // The reply byte counts only with ERROR_RESET_FAILED. Without that code it may still be the 0
    // set above, which would read as a short.
    const bool judged = take_errors(ERROR_RESET_FAILED);
    if (result == JOINED_DONE)
      report.bus = BusState::present;
    else if (judged)
      report.bus = (reply & 0x03) == 0 ? BusState::shorted : BusState::empty;
  }
  switch (report.bus) {
    case BusState::no_reply:
      report.add(Severity::blocking, "bus", "the adapter did not answer the bus reset",
                 "unplug the converter and plug it in again, then run the check again");
      return;
    case BusState::shorted:
      report.add(Severity::blocking, "bus", "the bus is shorted: the data line is held low",
                 "unplug the bus from the adapter, look for a short between data and ground, and plug it in again");
      return;
    case BusState::empty:
      report.add(Severity::blocking, "bus", "no chip answers the bus reset (nothing on the bus, or a broken wire)",
                 "check the bus cable and its connection to the adapter");
      return;
    default:
      break;
  }

  for (auto found = search_first(port, 1, 0); found != 0; found = search_next(port, 1, 0)) {
    // Tested after a chip was found, so a bus of exactly 64 chips can still count as complete; the
    // 65th makes it incomplete.
    if (report.chips.size() == CHIPS_MAX) {
      report.search_complete = false;
      break;
    }
    Chip chip;
    rom_number(port, chip.rom, ROM_GET);
    report.chips.push_back(chip);
  }
  // A failed exchange ends the loop just as the last chip does; this flag tells the two apart.
  if (search_failed[port] != 0) report.search_complete = false;
  take_errors();
  if (report.chips.empty()) {
    report.add(Severity::blocking, "bus", "chips answer the reset, but the search found none",
               "check the bus cable and its connection to the adapter");
    return;
  }
  if (!report.search_complete)
    report.add(Severity::warning, "bus",
               report.chips.size() == CHIPS_MAX ? "more chips than are listed here"
                                                : "the search ended on a damaged exchange: chips may be missing");

  std::size_t parasites = 0;
  for (Chip& chip : report.chips) {
    // Other families are not asked and keep parasite as nullopt, as does a sensor without a clear
    // answer.
    if (chip.rom[0] != TEMPERATURE_FAMILY) continue;
    chip.parasite = parasite_powered(port, chip.rom);
    if (chip.parasite.value_or(false)) ++parasites;
  }
  report.add(Severity::ok, "bus", std::to_string(report.chips.size()) + " chip" + (report.chips.size() == 1 ? "" : "s") +
                                      " found: " + families_text(report.chips));
  if (parasites > 0)
    report.add(Severity::note, "bus",
               std::to_string(parasites) + " temperature sensor" + (parasites == 1 ? " is" : "s are") +
                   " powered from the data line: each conversion needs the adapter's strong pull-up");
}

void check_line(Report& report, PortNumber port, int seconds) {
  report.line_seconds = seconds;
  // Counted first because the time share depends on it: with 5 seconds asked and 10 such chips,
  // each gets min(5000, 30000 / 10) = 3000 ms; with 6 or fewer, the full 5000.
  std::size_t measurable = 0;
  for (const Chip& chip : report.chips)
    if (checked_read(chip.rom[0])) ++measurable;
  // Leaving here also keeps the share below from dividing by zero.
  if (measurable == 0) {
    if (!report.chips.empty())
      report.add(Severity::note, "line", "no chip on the bus has a read with a check code to measure the line with");
    return;
  }
  using Clock = std::chrono::steady_clock;
  // A long bus is not read for minutes: the chips share LINE_TOTAL_MAX_MS then.
  const auto share = std::chrono::milliseconds(
      std::min(seconds * 1000L, LINE_TOTAL_MAX_MS / static_cast<long>(measurable)));
  long failures = 0, lost = 0, exchanges = 0;
  for (Chip& chip : report.chips) {
    const CheckedRead* r = checked_read(chip.rom[0]);
    if (!r || program_stop_requested() != 0) continue;
    LineQuality q;
    const auto until = Clock::now() + share;
    // The body runs before the time test, so a chip that is reached gets at least one exchange,
    // even with a share of 0.
    do {
      ++q.exchanges;
      const Read result = read_once(port, chip, *r);
      if (result == Read::check_failed) ++q.check_failures;
      if (result == Read::lost) ++q.lost;
    } while (Clock::now() < until && program_stop_requested() == 0);
    failures += q.check_failures;
    lost += q.lost;
    exchanges += q.exchanges;
    chip.line = q;
  }
  const std::string figures = std::to_string(failures) + " check-code failure" + (failures == 1 ? "" : "s") +
                              " and " + std::to_string(lost) + " lost in " + std::to_string(exchanges) +
                              " exchanges";
  if (failures + lost == 0)
    report.add(Severity::ok, "line", "clean: " + figures);
  else
    report.add(Severity::warning, "line", "damaged exchanges: " + figures,
               "shorten or re-seat the bus cable, move it away from mains wiring, and check the ground");
}

}  // namespace check
