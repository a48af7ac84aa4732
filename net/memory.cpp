/*
 * Programs EPROM bytes one at a time and writes scratchpad devices in blocks, for the device held
 * in the port's current_rom, which must be set first. An EPROM byte is sent, checked by CRC, and
 * only then pulsed and read back. A scratchpad write takes two exchanges, one sending the data and
 * one reading it back; a separate copy, given the same page and length, then commits it to memory.
 */
#include "net/memory.h"

#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"
#include "util/error.h"

namespace {

// Match ROM, the number, command, TA1, TA2, E/S and the read-back of the longest transfer.
constexpr std::int16_t HEADER_BYTES = 1 + 8 + 1;
constexpr std::int16_t BLOCK_BYTES = HEADER_BYTES + 3 + SCRATCHPAD_DATA_MAX;

struct TargetAddress {
  std::uint8_t ta1, ta2, es;
};

// Page p is the 32-byte page at p * 32; E/S is the offset of the last byte written.
TargetAddress target_address(std::uint16_t page, std::uint16_t length) {
  const auto address = static_cast<std::uint16_t>(page * SCRATCHPAD_PAGE_SIZE);
  // Shifting page by 3 gives the high address byte, since a page is 2^5 bytes: page 9 is address
  // 288 (0x0120), so ta1 is 0x20 and ta2 is 9 >> 3 = 1.
  return {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(page >> 3),
          static_cast<std::uint8_t>(length - 1)};
}

std::int16_t put_header(PortNumber port, std::uint8_t* block, std::uint8_t command) {
  block[0] = 0x55;  // match ROM
  for (int i = 0; i < 8; ++i) block[1 + i] = current_rom[port][i];
  block[9] = command;
  return HEADER_BYTES;
}

}  // namespace

std::int16_t eprom_burn_byte(PortNumber port, std::uint8_t data, std::uint16_t address,
                             std::uint8_t command, std::int16_t crc16, std::int16_t first) {
  const auto low = static_cast<std::uint8_t>(address & 0xFF);
  const auto high = static_cast<std::uint8_t>(address >> 8);
  if (first) {
    if (!device_select(port)) {
      error_push(ERROR_ACCESS_FAILED);
      return -1;
    }
    if (!bus_send_byte(port, command) || !bus_send_byte(port, low) ||
        !bus_send_byte(port, high)) {
      error_push(ERROR_WRITE_BYTE);
      return -1;
    }
  }
  if (!bus_send_byte(port, data)) {
    error_push(ERROR_WRITE_BYTE);
    return -1;
  }

  // The device's check covers command and address on the first byte of a run; later
  // bytes are checked over the address (seeding the accumulator) and the data.
  bool good;
  if (!crc16) {
    if (first) {
      crc8_seed(port, 0);
      crc8_add(port, command);
      crc8_add(port, low);
      crc8_add(port, high);
    } else {
      // The accumulator holds eight bits, so address 0x0123 seeds it with 0x23; the CRC16 branch
      // below seeds with the whole address.
      crc8_seed(port, low);
    }
    crc8_add(port, data);
    // Feeding a matching CRC byte into its own accumulator leaves 0.
    good = crc8_add(port, static_cast<std::uint8_t>(bus_fetch_byte(port))) == 0;
  } else {
    if (first) {
      crc16_seed(port, 0);
      crc16_add(port, command);
      crc16_add(port, low);
      crc16_add(port, high);
    } else {
      crc16_seed(port, address);
    }
    crc16_add(port, data);
    crc16_add(port, static_cast<std::uint8_t>(bus_fetch_byte(port)));
    good = crc16_add(port, static_cast<std::uint8_t>(bus_fetch_byte(port))) == CRC16_GOOD;
  }
  // The pulse comes after this check, so a byte garbled on the way is not burned.
  if (!good) {
    error_push(ERROR_CRC);
    return -1;
  }

  if (!bus_pulse_program(port)) {
    error_push(ERROR_PROGRAM_PULSE);
    return -1;
  }
  // The mask keeps the result within 0 to 255, so -1 can only mean failure.
  return static_cast<std::int16_t>(bus_fetch_byte(port) & 0xFF);
}

std::int16_t scratchpad_write_verify(PortNumber port, const std::uint8_t* data,
                                     std::uint16_t page, std::uint16_t length) {
  // Checked before block is filled: 37 data bytes need 10 + 3 + 37 = 50 bytes on the read-back,
  // exactly BLOCK_BYTES.
  if (length > SCRATCHPAD_DATA_MAX) {
    error_push(ERROR_BLOCK_TOO_LARGE);
    return 0;
  }
  const TargetAddress target = target_address(page, length);
  std::uint8_t block[BLOCK_BYTES];

  std::int16_t n = put_header(port, block, MEMORY_WRITE_SCRATCHPAD);
  block[n++] = target.ta1;
  block[n++] = target.ta2;
  for (std::uint16_t i = 0; i < length; ++i) block[n++] = data[i];
  if (!bus_exchange_block(port, 1, block, n)) {
    error_push(ERROR_BLOCK_FAILED);
    return 0;
  }

  // The exchange leaves the reply in block, so the header is built afresh.
  n = put_header(port, block, MEMORY_READ_SCRATCHPAD);
  // Sending ones leaves the slots to the device; the 3 extra are for TA1, TA2 and E/S.
  for (std::uint16_t i = 0; i < length + 3; ++i) block[n++] = 0xFF;
  if (!bus_exchange_block(port, 1, block, n)) {
    error_push(ERROR_BLOCK_FAILED);
    return 0;
  }
  // E/S is compared whole: its flag bits must be clear.
  const std::uint8_t* back = block + HEADER_BYTES;
  if (back[0] != target.ta1 || back[1] != target.ta2 || back[2] != target.es) {
    error_push(ERROR_READ_VERIFY);
    return 0;
  }
  for (std::uint16_t i = 0; i < length; ++i) {
    if (back[3 + i] != data[i]) {
      error_push(ERROR_WRITE_VERIFY);
      return 0;
    }
  }
  return 1;
}

std::int16_t scratchpad_copy(PortNumber port, std::uint16_t page, std::uint16_t length) {
  const TargetAddress target = target_address(page, length);
  std::uint8_t block[HEADER_BYTES + 4];
  std::int16_t n = put_header(port, block, MEMORY_COPY_SCRATCHPAD);
  block[n++] = target.ta1;
  block[n++] = target.ta2;
  block[n++] = target.es;  // the authorization: the ending offset
  block[n++] = 0xFF;
  if (!bus_exchange_block(port, 1, block, n)) {
    error_push(ERROR_BLOCK_FAILED);
    return 0;
  }
  const std::uint8_t* back = block + HEADER_BYTES;
  // The last byte went out as 0xFF, so a device that stays silent reads back with its high four
  // bits set and is refused.
  if (back[0] != target.ta1 || back[1] != target.ta2 || back[2] != target.es ||
      (back[3] & 0xF0) != 0) {
    error_push(ERROR_READ_VERIFY);
    return 0;
  }
  return 1;
}
