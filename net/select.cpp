#include "net/select.h"

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/search.h"
#include "util/error.h"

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

}  // namespace

std::int16_t device_select(PortNumber port) {
  if (!bus_reset(port)) {
    error_push(ERROR_NO_DEVICES);
    return 0;
  }
  const RomNumber& rom = current_rom[port];
  std::uint8_t block[9];
  block[0] = ROM_MATCH;
  for (int i = 0; i < 8; ++i) block[i + 1] = rom[i];
  if (!bus_exchange_block(port, 0, block, 9)) {
    error_push(ERROR_BLOCK_FAILED);
    return 0;
  }
  // A number echoed differently means another device spoke; that is no error of ours.
  for (int i = 0; i < 8; ++i)
    if (block[i + 1] != rom[i]) return 0;
  if (block[0] != ROM_MATCH) {
    error_push(ERROR_WRITE_VERIFY);
    return 0;
  }
  return 1;
}

std::int16_t device_select_overdrive(PortNumber port) {
  bus_set_level(port, LEVEL_NORMAL);
  bus_set_speed(port, 0);
  if (!bus_reset(port)) {
    error_push(ERROR_NO_DEVICES);
    return overdrive_failed(port);
  }
  // The overdrive match goes out at normal speed; the number follows at overdrive.
  if (!bus_send_byte(port, ROM_OVERDRIVE_MATCH)) {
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

  if (!bus_exchange_block(port, 1, block, VERIFY_BYTES)) {
    error_push(ERROR_BLOCK_FAILED);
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
