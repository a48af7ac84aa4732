#include "net/search.h"

#include "link/adapter.h"
#include "link/bus.h"
#include "net/crc.h"
#include "util/error.h"

std::array<RomNumber, PORT_SLOTS> current_rom{};
std::array<std::uint16_t, PORT_SLOTS> branch_point{};
std::array<std::uint8_t, PORT_SLOTS> search_done{};
std::array<std::uint8_t, PORT_SLOTS> search_failed{};

namespace {

constexpr std::int16_t MAP_BYTES = 16;   // two map bits per RomNumber bit
constexpr std::int16_t REPLY_BYTES = 17; // the search command's echo, then the result map
// 0xE1, command, 0xE3, accelerator on, 0xE1, the map, 0xE3, accelerator off.
constexpr std::int16_t BLOCK_MAX_BYTES = 7 + MAP_BYTES;

void go_idle(PortNumber port) {
  search_done[port] = 0;
  branch_point[port] = BRANCH_START;
}

std::int16_t step_failed(PortNumber port) {
  go_idle(port);
  search_failed[port] = 1;
  return 0;
}

// The direction to take at every discrepancy: the previous number's path below the
// last 0-branch taken, the 1 branch there, the 0 branch above it.
void build_directions(PortNumber port, std::uint8_t* map) {
  for (std::int16_t j = 0; j < MAP_BYTES; ++j) map[j] = 0;
  const std::uint16_t last = branch_point[port];
  if (last == BRANCH_NONE) return;
  for (std::uint16_t i = 0; i < 64; ++i) {
    std::int16_t direction = 0;
    if (i + 1 < last)
      direction = bitmap_bit(BITMAP_GET, 0, i, current_rom[port].data());
    else if (i + 1 == last)
      direction = 1;
    bitmap_bit(BITMAP_SET, direction, static_cast<std::uint16_t>(2 * i + 1), map);
  }
}

// Below the branch point the devices on the previous number's path answer with its bits,
// and at the branch point the step asked for the 1 branch, which the last step's reply
// said exists. Where devices agree the adapter follows them, not the direction, so a
// discrepancy flag damaged on the line (or a device that left) would have this step
// find the previous number again or a number out of order.
bool follows_branch(PortNumber port, RomNumber& candidate, std::uint16_t last) {
  if (last == BRANCH_START || last > 63) return true;  // no branch taken: nothing to hold
  const std::uint16_t branch = static_cast<std::uint16_t>(last - 1);
  RomNumber& previous = current_rom[port];
  for (std::uint16_t i = 0; i < branch; ++i) {
    if (bitmap_bit(BITMAP_GET, 0, i, candidate.data()) !=
        bitmap_bit(BITMAP_GET, 0, i, previous.data()))
      return false;
  }
  return bitmap_bit(BITMAP_GET, 0, branch, candidate.data()) == 1;
}

}  // namespace

std::int16_t search_first(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  go_idle(port);
  return search_next(port, do_reset, alarm_only);
}

namespace {

// What one search step came to. A damaged step (a reply short of bytes, or a number
// whose CRC8 or shape is wrong) read nothing into the port's state, so it can simply be
// made again; one off the branch it asked for says the step before took a damaged
// discrepancy flag for a branch.
enum class Step { found, skipped, failed, damaged, off_branch };

// Tries of one step whose reply the line damaged, and of the step before when the next
// one shows that its branch was damaged. Read-only, so a try costs only its exchange.
constexpr int STEP_TRIES = 4;

// The state before the last step that went well, for making that step again.
std::array<RomNumber, PORT_SLOTS> rom_before{};
std::array<std::uint16_t, PORT_SLOTS> branch_before{};

// Family code 0 is no device type: such a number is stepped over, not handed out.
bool skip_candidate(const RomNumber& candidate) { return candidate[0] == 0; }

bool all_zero(const RomNumber& rom) {
  for (const std::uint8_t byte : rom)
    if (byte != 0) return false;
  return true;
}

// What an alarm search reads when no device takes part: every slot a 1.
bool all_ones(const RomNumber& rom) {
  for (const std::uint8_t byte : rom)
    if (byte != 0xFF) return false;
  return true;
}

Step search_step(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  // The reset and the search go out in one write and come back in one read.
  std::uint8_t block[RESET_COMMAND_MAX + BLOCK_MAX_BYTES];
  std::int16_t length = do_reset ? bus_reset_command(port, block) : 0;
  const std::int16_t reply_at = do_reset ? 1 : 0;
  length = adapter_mode_switch(port, MODE_DATA, block, length);
  block[length++] = alarm_only ? ROM_ALARM_SEARCH : ROM_SEARCH;
  block[length++] = ADAPTER_COMMAND_MODE;
  block[length++] = static_cast<std::uint8_t>(ADAPTER_SEARCH_ON | adapter_speed[port]);
  block[length++] = ADAPTER_DATA_MODE;
  // Only odd map bits can be set, so no map byte equals 0xE3 and none needs doubling.
  build_directions(port, block + length);
  length += MAP_BYTES;
  block[length++] = ADAPTER_COMMAND_MODE;
  block[length++] = static_cast<std::uint8_t>(ADAPTER_SEARCH_OFF | adapter_speed[port]);
  adapter_mode[port] = MODE_COMMAND;
  // The accelerator's switch-off goes out after the last map byte and is not answered.
  adapter_silent_tail(port, 2);

  std::uint8_t reply[1 + REPLY_BYTES];
  const auto reply_count = static_cast<std::int16_t>(reply_at + REPLY_BYTES);
  if (do_reset) {
    const std::int16_t result = bus_reset_exchange(port, block, length, reply, reply_count);
    if (result == JOINED_RESET_FAILED) error_push(ERROR_NO_DEVICES);
    if (result == JOINED_REST_SHORT) return Step::damaged;
    if (result != JOINED_DONE) return Step::failed;
  } else if (!adapter_write(port, block, length) || !adapter_read(port, reply, reply_count)) {
    return Step::failed;
  }

  // Byte 0 echoes the search command; the map follows. Z ends as the highest position
  // where devices disagreed and the 0 branch was taken, or BRANCH_NONE.
  std::uint8_t* map = reply + reply_at + 1;
  RomNumber candidate{};
  std::uint16_t z = BRANCH_NONE;
  const auto map_bit = [map](unsigned n) {
    return bitmap_bit(BITMAP_GET, 0, static_cast<std::uint16_t>(n), map);
  };
  for (std::uint16_t i = 0; i < 64; ++i) {
    const std::int16_t bit = map_bit(2u * i + 1);
    const std::int16_t discrepancy = map_bit(2u * i);
    bitmap_bit(BITMAP_SET, bit, i, candidate.data());
    if (discrepancy && !bit) z = static_cast<std::uint16_t>(i + 1);
  }

  crc8_seed(port, 0);
  std::uint8_t crc = 0;
  for (const std::uint8_t byte : candidate) crc = crc8_add(port, byte);
  const std::uint16_t last = branch_point[port];
  // Numbers that agree on their first 56 bits have the same CRC byte, so a 0-branch
  // discrepancy inside the CRC byte is a flag damaged on the line. The all-zero number
  // (whose CRC byte checks) is what a bus held low answers.
  const bool branch_in_crc = z != BRANCH_NONE && z > 56;
  // A bus held low and a search nobody answers give the same number every time: an
  // answer, not damage.
  if (last == 63 || all_zero(candidate) || all_ones(candidate)) {
    error_push(ERROR_SEARCH_FAILED);
    return Step::failed;
  }
  if (crc != 0 || branch_in_crc) {
    error_push(ERROR_SEARCH_FAILED);
    return Step::damaged;
  }
  if (!follows_branch(port, candidate, last)) {
    error_push(ERROR_SEARCH_FAILED);
    return Step::off_branch;
  }

  if (z == last || z == BRANCH_NONE) search_done[port] = 1;
  current_rom[port] = candidate;
  branch_point[port] = z;
  return skip_candidate(candidate) ? Step::skipped : Step::found;
}

// One step, made again (up to STEP_TRIES in all) while the line damaged its reply.
Step step_while_damaged(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  Step step = Step::damaged;
  for (int tries = 0; tries < STEP_TRIES && step == Step::damaged; ++tries)
    step = search_step(port, do_reset, alarm_only);
  return step;
}

// The step before, made again from the state it started from: it must find the same
// number, and its branch point then replaces the damaged one. False when it did not.
bool redo_step_before(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  const RomNumber found = current_rom[port];
  current_rom[port] = rom_before[port];
  branch_point[port] = branch_before[port];
  search_done[port] = 0;
  const Step step = step_while_damaged(port, do_reset, alarm_only);
  return (step == Step::found || step == Step::skipped) && current_rom[port] == found;
}

// step_while_damaged; a step that went well becomes the one a later redo starts from.
Step search_step_retried(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  const RomNumber start_rom = current_rom[port];
  const std::uint16_t start_branch = branch_point[port];
  const Step step = step_while_damaged(port, do_reset, alarm_only);
  if (step == Step::found || step == Step::skipped) {
    rom_before[port] = start_rom;
    branch_before[port] = start_branch;
  }
  return step;
}

}  // namespace

std::int16_t search_next(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only) {
  // Every skipped number lies further along the search order than the one before it,
  // so this ends. A search that ends on a skipped number leaves the last one handed out.
  const RomNumber handed_out = current_rom[port];
  for (int redos = 0;;) {
    if (search_done[port]) {
      go_idle(port);
      search_failed[port] = 0;
      current_rom[port] = handed_out;
      return 0;
    }
    const Step step = search_step_retried(port, do_reset, alarm_only);
    if (step == Step::found) {
      search_failed[port] = 0;
      return 1;
    }
    if (step == Step::skipped) continue;
    // Off the branch it asked for: the branch point of the step before came from a
    // damaged flag (only a step that went well leaves a branch point to follow). That
    // step is made again for its true branch point, then this one.
    if (step == Step::off_branch && redos++ < STEP_TRIES - 1 &&
        redo_step_before(port, do_reset, alarm_only))
      continue;
    current_rom[port] = handed_out;
    return step_failed(port);
  }
}

void rom_number(PortNumber port, RomNumber& rom, std::int16_t read) {
  if (read)
    rom = current_rom[port];
  else
    current_rom[port] = rom;
}

void search_prime_family(PortNumber port, std::uint8_t family) {
  current_rom[port] = RomNumber{family, 0, 0, 0, 0, 0, 0, 0};
  branch_point[port] = BRANCH_FAMILY;
  search_done[port] = 0;
}

std::int16_t collect_family(PortNumber port, RomNumber* output, std::uint8_t family,
                            std::int16_t max) {
  // Every step writes into the next free slot, so without room for one nothing is done.
  if (max < 1) return 0;
  search_prime_family(port, family);
  std::int16_t count = 0;
  while (search_next(port, 1, 0)) {
    // A device of another family lands in the free slot too; the next match overwrites it.
    rom_number(port, output[count], ROM_GET);
    if (output[count][0] == family) ++count;
    if (count >= max - 1) break;
  }
  return count;
}

std::int16_t bitmap_bit(std::int16_t op, std::int16_t value, std::uint16_t bit,
                        std::uint8_t* bytes) {
  std::uint8_t& byte = bytes[bit / 8];
  const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
  if (op != BITMAP_SET) return (byte & mask) ? 1 : 0;
  if (value)
    byte = static_cast<std::uint8_t>(byte | mask);
  else
    byte = static_cast<std::uint8_t>(byte & ~mask);
  return 1;
}
