#include "net/select.h"

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/search.h"
#include "util/error.h"

std::array<std::uint8_t, PORT_SLOTS> confirm_failed{};

namespace {

// The verify block: the search command, then one triplet per RomNumber bit (two read
// slots and the branch to write), 64 x 3 bits = 24 bytes.
constexpr std::int16_t VERIFY_BYTES = 1 + 24;
// A present device agrees with its own path at least on its CRC byte.
constexpr std::int16_t AGREEING_MIN = 8;

std::int16_t overdrive_failed(PortNumber port) {
  bus_set_speed(port, 0);
  return 0;
}

// Match ROM and the number, as the reply echoes them.
constexpr std::int16_t MATCH_BYTES = 9;
// The reset with its mode switch, then the match and a block as data (every byte
// doubled at worst), or the match and a powered byte.
constexpr std::int16_t SEND_MAX = RESET_COMMAND_MAX + 1 + 2 * BLOCK_MAX + POWERED_BYTE_COMMAND_MAX;
static_assert(1 + MATCH_BYTES + SELECT_BLOCK_MAX <= JOINED_REPLY_MAX);

// Starts an exchange with a reset and the match of current_rom, the block's bytes after
// it as data. Returns the length.
std::int16_t put_selection(PortNumber port, std::uint8_t* send, const std::uint8_t* block,
                           std::int16_t length) {
  std::uint8_t data[BLOCK_MAX];
  data[0] = ROM_MATCH;
  for (int i = 0; i < 8; ++i) data[i + 1] = current_rom[port][i];
  for (std::int16_t i = 0; i < length; ++i) data[MATCH_BYTES + i] = block[i];
  const std::int16_t count = bus_reset_command(port, send);
  return block_put_data(port, send, count, data, static_cast<std::int16_t>(MATCH_BYTES + length));
}

// Judges the reset and the match of such an exchange; echo points at the match's echo.
std::int16_t selected(PortNumber port, std::int16_t result, const std::uint8_t* echo) {
  if (result == JOINED_RESET_FAILED) {
    error_push(ERROR_NO_DEVICES);
    return 0;
  }
  if (result != JOINED_DONE) {
    error_push(ERROR_BLOCK_FAILED);
    return 0;
  }
  // A number echoed differently means another device spoke; that is no error of ours.
  for (int i = 0; i < 8; ++i)
    if (echo[i + 1] != current_rom[port][i]) return 0;
  if (echo[0] != ROM_MATCH) {
    error_push(ERROR_WRITE_VERIFY);
    return 0;
  }
  return 1;
}

}  // namespace

std::int16_t device_select(PortNumber port) { return device_select_block(port, nullptr, 0); }

std::int16_t device_select_block(PortNumber port, std::uint8_t* buffer, std::int16_t length) {
  if (length < 0 || length > SELECT_BLOCK_MAX) {
    error_push(ERROR_BLOCK_TOO_LARGE);
    return 0;
  }
  std::uint8_t send[SEND_MAX];
  const std::int16_t count = put_selection(port, send, buffer, length);
  std::uint8_t reply[1 + BLOCK_MAX];
  const auto expected = static_cast<std::int16_t>(1 + MATCH_BYTES + length);
  const std::int16_t result = bus_reset_exchange(port, send, count, reply, expected);
  if (!selected(port, result, reply + 1)) return 0;
  for (std::int16_t i = 0; i < length; ++i) buffer[i] = reply[1 + MATCH_BYTES + i];
  return 1;
}

std::int16_t device_select_powered_byte(PortNumber port, std::uint8_t byte) {
  std::uint8_t send[SEND_MAX];
  std::int16_t count = put_selection(port, send, nullptr, 0);
  count = bus_powered_byte_command(port, send, count, byte);
  std::uint8_t reply[1 + MATCH_BYTES + POWERED_BYTE_REPLY];
  const std::int16_t result =
      bus_reset_exchange(port, send, count, reply, static_cast<std::int16_t>(sizeof reply));
  const std::uint8_t* powered = reply + 1 + MATCH_BYTES;
  if (!selected(port, result, reply + 1)) {
    if (result == JOINED_DONE) {
      // The byte went out all the same and armed the pull-up; nobody was to be
      // powered, so it ends here, as if the byte had never been sent.
      if ((powered[0] & 0x81) == 0) {
        adapter_level[port] = LEVEL_STRONG_PULLUP;
        bus_set_level(port, LEVEL_NORMAL);
      } else {
        adapter_configure(port);
      }
    } else if (result == JOINED_REST_SHORT) {
      // A reply byte was lost, yet the adapter took every byte: the pull-up may be
      // armed where the level table cannot tell.
      adapter_configure(port);
    }
    return SELECT_NOT_SELECTED;
  }
  return bus_powered_byte_reply(port, powered, byte) ? SELECT_DONE : SELECT_BYTE_FAILED;
}

std::int16_t device_select_overdrive(PortNumber port) {
  bus_set_level(port, LEVEL_NORMAL);
  bus_set_speed(port, 0);
  // The overdrive match goes out at normal speed, in one exchange with the reset; the
  // number follows at overdrive.
  std::uint8_t send[RESET_COMMAND_MAX + 2];
  const std::uint8_t command = ROM_OVERDRIVE_MATCH;
  std::int16_t count = bus_reset_command(port, send);
  count = block_put_data(port, send, count, &command, 1);
  std::uint8_t reply[2];
  const std::int16_t result = bus_reset_exchange(port, send, count, reply, 2);
  if (result == JOINED_RESET_FAILED) {
    error_push(ERROR_NO_DEVICES);
    return overdrive_failed(port);
  }
  if (result != JOINED_DONE || reply[1] != ROM_OVERDRIVE_MATCH) {
    error_push(ERROR_WRITE_BYTE);
    return overdrive_failed(port);
  }
  // A failed change to overdrive has re-detected the adapter at normal speed (its codes
  // are on the stack); going on would report a selection at a speed not in force.
  if (!bus_set_speed(port, 1)) return overdrive_failed(port);
  RomNumber block = current_rom[port];
  if (!bus_exchange_block(port, 0, block.data(), 8)) {
    error_push(ERROR_BLOCK_FAILED);
    return overdrive_failed(port);
  }
  if (block != current_rom[port]) {
    error_push(ERROR_WRITE_VERIFY);
    return overdrive_failed(port);
  }
  return 1;
}

std::int16_t device_confirm(PortNumber port, std::int16_t alarm_only) {
  std::uint8_t block[VERIFY_BYTES];
  block[0] = alarm_only ? ROM_ALARM_SEARCH : ROM_SEARCH;
  std::uint8_t* triplets = block + 1;
  for (std::int16_t j = 1; j < VERIFY_BYTES; ++j) block[j] = 0xFF;
  std::uint8_t* rom = current_rom[port].data();
  for (std::uint16_t i = 0; i < 64; ++i)
    bitmap_bit(BITMAP_SET, bitmap_bit(BITMAP_GET, 0, i, rom),
               static_cast<std::uint16_t>(3 * i + 2), triplets);

  confirm_failed[port] = 0;
  if (!bus_exchange_block(port, 1, block, VERIFY_BYTES)) {
    error_push(ERROR_BLOCK_FAILED);
    confirm_failed[port] = 1;
    return 0;
  }

  std::int16_t agreeing = 0;
  const auto read_back = [triplets](unsigned n) {
    return bitmap_bit(BITMAP_GET, 0, static_cast<std::uint16_t>(n), triplets);
  };
  for (std::uint16_t i = 0; i < 64; ++i) {
    const std::int16_t a = read_back(3u * i);
    const std::int16_t b = read_back(3u * i + 1);
    const std::int16_t r = bitmap_bit(BITMAP_GET, 0, i, rom);
    if (a && b) {  // nobody is taking part any more
      agreeing = 0;
      break;
    }
    if ((a && !b && r) || (!a && b && !r)) ++agreeing;
  }
  return agreeing >= AGREEING_MIN ? 1 : 0;
}
