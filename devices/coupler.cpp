#include "devices/coupler.h"

#include <array>

#include "link/block.h"
#include "net/search.h"
#include "net/select.h"

std::array<std::uint8_t, PORT_SLOTS> branch_failed{};

namespace {

constexpr std::uint8_t READ_SLOT = 0xFF;
constexpr std::uint8_t STATUS_CONTROL = 0x00;  // the control byte written with a status read
// A branch with no presence on it reads all ones in the second read slot.
constexpr std::uint8_t EMPTY_BRANCH = 0xFF;
// Read slots after a branch command: the reset stimulus and the presence, then the echo.
constexpr std::int16_t BRANCH_READS = 2;

// The command byte of each op, in op order; 0 marks no command.
constexpr std::array<std::uint8_t, 5> COMMAND_BYTES = {0x66, 0xA5, 0x33, 0x5A, 0xCC};

std::uint8_t command_byte(std::int16_t op) {
  if (op < 0 || op >= static_cast<std::int16_t>(COMMAND_BYTES.size())) return 0;
  return COMMAND_BYTES[static_cast<std::size_t>(op)];
}

// Makes sure the coupler is there before it is sent a command. A match ROM alone would
// not show that: with nobody driving the line its echo is what was sent, and a status
// read would then be "confirmed" by two bytes of all ones. A search along the coupler's
// own number is answered only by the coupler. The coupler is named by its own number,
// not by the port's current_rom: during a branch search that holds the device the
// search goes on from, maybe behind a branch that is off by now; it is put back after.
std::int16_t coupler_answers(PortNumber port, const RomNumber& rom) {
  RomNumber kept{};
  rom_number(port, kept, ROM_GET);
  RomNumber coupler = rom;
  rom_number(port, coupler, ROM_SET);
  const std::int16_t present = device_confirm(port, 0);
  rom_number(port, kept, ROM_SET);
  return present;
}

struct Line {
  std::uint8_t mask;
  const char* set;
  const char* clear;
};

void append(char* text, std::size_t size, std::size_t& length, const char* line) {
  for (const char* c = line; *c != '\0' && length + 1 < size; ++c) text[length++] = *c;
  if (size > 0) text[length] = '\0';
}

}  // namespace

std::int16_t coupler_command(PortNumber port, const RomNumber& rom, std::int16_t op,
                             std::int16_t nread, std::uint8_t* reply, std::int16_t do_reset) {
  if (!coupler_answers(port, rom)) return 0;

  const std::uint8_t command = command_byte(op);
  const bool status_rw = op == COUPLER_STATUS_RW;
  // match ROM, the number, the command [, the control byte], nread + 1 read slots
  const std::int16_t head = static_cast<std::int16_t>(1 + 8 + 1 + (status_rw ? 1 : 0));
  if (command == 0 || nread < 0 || head + nread + 1 > BLOCK_MAX) return 0;
  const std::int16_t length = static_cast<std::int16_t>(head + nread + 1);

  std::array<std::uint8_t, BLOCK_MAX> block{};
  block[0] = ROM_MATCH;
  for (std::size_t i = 0; i < 8; ++i) block[1 + i] = rom[i];
  block[9] = command;
  if (status_rw) block[10] = STATUS_CONTROL;
  for (std::int16_t i = head; i < length; ++i) block[static_cast<std::size_t>(i)] = READ_SLOT;

  if (!bus_exchange_block(port, do_reset, block.data(), length)) return 0;

  reply[0] = block[static_cast<std::size_t>(head - 1)];
  for (std::int16_t i = 1; i <= nread; ++i)
    reply[i] = block[static_cast<std::size_t>(head + i - 1)];

  // The coupler ends by repeating the command byte; a status read repeats the status.
  const std::uint8_t last = block[static_cast<std::size_t>(length - 1)];
  const std::uint8_t expected = status_rw ? block[static_cast<std::size_t>(length - 2)] : command;
  return last == expected ? 1 : 0;
}

namespace {

// What one step of a branch search came to.
enum class BranchStep { found, ended, failed };

// first: switch the branch on and start the search; else go on with it.
BranchStep branch_step(PortNumber port, const RomNumber& rom, std::int16_t alarm_only,
                       std::int16_t main, bool first) {
  std::array<std::uint8_t, BRANCH_READS + 1> reply{};
  const std::int16_t op = first ? (main ? COUPLER_MAIN_ON : COUPLER_AUX_ON)
                                : (main ? COUPLER_DIRECT_MAIN_ON : COUPLER_AUX_ON);
  // After the branch's last device the search ends without a word on the bus, so a
  // command that failed just before that has cost the list nothing.
  const bool at_end = !first && search_done[port] != 0;
  if (!coupler_command(port, rom, op, BRANCH_READS, reply.data(), 1))
    return at_end ? BranchStep::ended : BranchStep::failed;
  if (first && reply[2] == EMPTY_BRANCH) return BranchStep::ended;
  // No reset of the search's own: the coupler's command has just reset the branch.
  const std::int16_t found =
      first ? search_first(port, 0, alarm_only) : search_next(port, 0, alarm_only);
  if (found) return BranchStep::found;
  return search_failed[port] ? BranchStep::failed : BranchStep::ended;
}

}  // namespace

std::int16_t branch_search_start(PortNumber port, const RomNumber& rom, std::int16_t alarm_only,
                                 std::int16_t main) {
  return branch_step(port, rom, alarm_only, main, true) == BranchStep::found ? 1 : 0;
}

std::int16_t branch_search_continue(PortNumber port, const RomNumber& rom,
                                    std::int16_t alarm_only, std::int16_t main) {
  return branch_step(port, rom, alarm_only, main, false) == BranchStep::found ? 1 : 0;
}

std::int16_t branch_collect(PortNumber port, const RomNumber& rom, RomNumber* output,
                            std::int16_t max, std::int16_t main) {
  branch_failed[port] = 0;
  if (max <= 0) return 0;
  std::int16_t count = 0;
  BranchStep step = branch_step(port, rom, 0, main, true);
  while (step == BranchStep::found) {
    rom_number(port, output[count], ROM_GET);
    ++count;
    if (count >= max) break;
    step = branch_step(port, rom, 0, main, false);
  }
  branch_failed[port] = step == BranchStep::failed ? 1 : 0;
  return count;
}

std::int16_t coupler_status_text(std::uint8_t status, char* text, std::size_t size) {
  // After the two lines of bits 7 and 6: the main event (bit 4), the aux event
  // (bit 5), then bits 3 to 0. The chip keeps main's event in bit 4, so the
  // main line comes first although its bit is the lower one.
  constexpr std::array<Line, 6> LINES = {{
      {0x10, "Negative edge sensed since inactive on Main\n", "No event on Main\n"},
      {0x20, "Negative edge sensed since inactive on Aux.\n", "No event on Aux.\n"},
      {0x08, "Voltage High on Aux. output\n", "Voltage Low on Aux. output\n"},
      {0x04, "Inactive status of Aux. output\n", "Active status of Aux. output\n"},
      {0x02, "Voltage High on Main output\n", "Voltage Low on Main output\n"},
      {0x01, "Inactive status on Main output\n", "Active status on Main output\n"},
  }};
  std::size_t length = 0;
  if (size > 0) text[0] = '\0';
  const bool manual = (status & 0x80) != 0;
  const bool bit6 = (status & 0x40) != 0;
  append(text, size, length, manual ? "Manual mode\n" : "Auto-control mode\n");
  if (manual)
    append(text, size, length, bit6 ? "Output transistor on\n" : "Output transistor off\n");
  else
    append(text, size, length,
           bit6 ? "Output association with Auxillary\n" : "Output association with Main\n");
  for (const Line& line : LINES)
    append(text, size, length, (status & line.mask) != 0 ? line.set : line.clear);
  return static_cast<std::int16_t>(length);
}
