/*
 * Computes both check codes bit by bit, without tables. The span functions carry the register
 * along in seed, so a message can be checked in pieces by passing one result as the next seed.
 */
#include "sim/crc.h"

namespace sim {

std::uint8_t crc8_step(std::uint8_t crc, std::uint8_t byte) {
  for (int i = 0; i < 8; ++i) {
    // Taken before the shift, which drops the register bit it depends on.
    const bool mix = ((crc ^ byte) & 1) != 0;
    crc >>= 1;
    if (mix) crc ^= 0x8C;  // x^8 + x^5 + x^4 + 1, reflected
    byte >>= 1;
  }
  return crc;
}

std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t seed) {
  for (std::uint8_t b : bytes) seed = crc8_step(seed, b);
  return seed;
}

std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte) {
  for (int i = 0; i < 8; ++i) {
    const bool mix = ((crc ^ byte) & 1) != 0;
    crc >>= 1;
    if (mix) crc ^= 0xA001;  // x^16 + x^15 + x^2 + 1, reflected
    byte >>= 1;
  }
  return crc;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t seed) {
  for (std::uint8_t b : bytes) seed = crc16_step(seed, b);
  return seed;
}

}  // namespace sim
